// The reader of the Markdown dialect: a text becomes a new document, a block of type "doc"
// whose children are the document's root blocks, with lists, quotes, details and columns
// nested below them. Each line that no multi-line form claims is a block of its own.
// Pure: no input or output, no state; the caller normalises, names and stores the result.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "markdown/inline.h"
#include "model/block.h"

namespace tarnwick::markdown {

// Blocks nested deeper than this below the document are refused with an error (code
// "invalid") rather than built: every later step walks the tree recursively.
inline constexpr int kMaxBlockDepth = 100;

// How a first line "# X" followed by an empty line (or nothing) is read: as a heading
// block, or, when X is the document's title, as the title line an export writes.
enum class TitleLine { kHeading, kTitle };

// The title is `title` when it is not empty, else the first level-one heading's text,
// else "导入的文档". With preserve_id, block-id comments give block ids. A leading byte
// order mark is skipped. Fails only for markup nested deeper than kMaxBlockDepth (blocks)
// or kMaxInlineDepth (inline).
core::Result<model::Block> ParseMarkdownToDoc(std::string_view text, std::string_view title,
                                              bool preserve_id,
                                              TitleLine first_line = TitleLine::kHeading);

// The rest of the first line whose trim begins with "# ", or empty.
std::string extractTitle(std::string_view text);
// The text without its block-id comments (then trimmed) and the first comment's id; the
// text unchanged and an empty id when it holds none.
std::pair<std::string, std::string> extractBlockIDFromContent(std::string_view text);
// Every "[label]: url "title"" line; a later label replaces an earlier one.
linkRefMap collectLinkReferences(const std::vector<std::string_view>& lines);

}  // namespace tarnwick::markdown
