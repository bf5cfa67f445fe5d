// The writer of the Markdown dialect: a document's block tree back to text. It writes
// every form the reader knows, and drops on purpose what the dialect has no form for
// (bold, italic and the other marks keep only their text; block references their text;
// table alignments). Pure, never fails: missing or ill-typed data yields empty parts.
#pragma once

#include <string>
#include <string_view>

#include "model/block.h"

namespace tarnwick::markdown {

// A divider directly below a list item. A dash line after an empty line ends the list for
// the reader, so the item's dividers are written with asterisks, which stay in the item.
inline constexpr std::string_view kItemDivider = "***";

// A backquote fence longer than every backquote run that opens a line of the body (at
// least three), so that a body holding a fence line cannot close the block early.
std::string CodeFence(std::string_view body);
// A link or image address as written between "(" and ")": in angle brackets when it holds
// parentheses or blanks, which would otherwise end it early.
std::string Destination(std::string_view address);
// A block's inline runs as one string; text runs with the characters that would open a
// mark backslash-escaped (AppendLiteralText), a break as "<br>".
std::string contentToText(const model::InlineContent& content);
// One block at `depth` (two blanks of indentation per level) with the children its kind
// writes. With preserve_id, blocks with an id carry a block-id comment.
std::string BlockToMarkdown(const model::Block& block, int depth, bool preserve_id);
// "# " and the title and an empty line when the document has a title, then its blocks.
std::string DocToMarkdown(const model::Block& doc, bool preserve_id);

}  // namespace tarnwick::markdown
