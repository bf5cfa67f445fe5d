// The Markdown reader: turns Markdown text into the root blocks of a document.
//
// This is the least reader the replace route needs: blank-line chunks, ATX headings and
// fenced code. The full dialect (lists, quotes, tables, inline marks) arrives with the
// Markdown subsystem.
#pragma once

#include <string_view>
#include <vector>

#include "model/block.h"

namespace tarnwick::markdown {

// One block per chunk, in order: "heading" (subtype "h1".."h6") for a chunk that starts
// with 1-6 "#" and a blank, "code" for a fenced block (kept whole across blank lines),
// "paragraph" for everything else. Each block carries its chunk's source in Markdown, its
// text as content and a fresh id; empty text gives no blocks.
std::vector<model::Block> ParseMarkdownBlocks(std::string_view text);

}  // namespace tarnwick::markdown
