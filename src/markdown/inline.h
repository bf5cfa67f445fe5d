// Inline content of one block: the dialect's inline syntax is first rewritten into an HTML
// fragment by a fixed sequence of substitutions, then the fragment is parsed as HTML5 (in
// the context of a body element) and mapped to inline runs.
//
// Everything captured from the text is escaped before it enters the fragment, and link
// and image addresses are kept only when they are safe to render (IsSafeDocumentURL), so an
// imported file cannot plant script in a document.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "markdown/safe_url.h"
#include "model/block.h"

namespace tarnwick::markdown {

// One link reference definition: "[label]: url "title"".
struct linkRef {
  std::string url;
  std::string title;
};
// Lower-cased label to definition.
using linkRefMap = std::map<std::string, linkRef, std::less<>>;

// Inline markup nested deeper than this is refused rather than walked.
inline constexpr int kMaxInlineDepth = 100;
// A block text longer than this keeps its text as written, without inline runs: every
// mark becomes a run many times its size, so a huge text dense with marks would cost
// time and memory far beyond its own size.
inline constexpr std::size_t kMaxMarkedText = 256u << 10;

// Stage one: the text as an HTML fragment. An empty text is returned unchanged. The text
// must be valid UTF-8.
std::string preserveInlineMarkdown(std::string_view text, const linkRefMap& refs);

// Stage two: the runs of a fragment, possibly none. Fails only when the markup nests
// deeper than kMaxInlineDepth (code "invalid").
core::Result<model::InlineContent> inlineContentFromPreservedHTML(std::string_view fragment);

// Both stages for a block's text. Characters that an escape or a capture made literal
// come back as written when the text holds no markup at all. A text over kMaxMarkedText
// is one text run.
core::Result<model::InlineContent> InlineContentFromText(std::string_view text,
                                                         const linkRefMap& refs);

// Appends `text` so that the reader reads it back as this very text: a backslash before
// each character that would open or close a mark, a code span, a link or a formula ("\",
// "`", "*", "_", "[", "]", "~", "^", "$", and "=" next to another "="). `out` is what
// precedes the text, so that an "=" right after one already written is escaped too.
void AppendLiteralText(std::string& out, std::string_view text);

// A table cell's text as the fragment it keeps: preserveInlineMarkdown, then
// sanitizeInlineHTML.
core::Result<std::string> TableCellHTML(std::string_view text, const linkRefMap& refs);

// A fragment kept as a string (a table cell): the same fragment with only the elements
// and attributes the runs know, safe addresses, and text escaped. A fragment without
// markup is returned unchanged. Fails like stage two for deeply nested markup.
core::Result<std::string> sanitizeInlineHTML(std::string_view fragment);

}  // namespace tarnwick::markdown
