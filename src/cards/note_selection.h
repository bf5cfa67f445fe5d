// A selection of a note's blocks made into card content: its plain text, and the small
// HTML page of the blocks that the capture photographs when the selection holds more
// than text. Everything here works on values the caller owns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/block.h"

namespace tarnwick::cards {

// The selected blocks in selection order, each a copy: ids trimmed, blank and repeated
// ids skipped, ids of no block in the document skipped.
std::vector<model::Block> resolveNoteSelectionBlocks(const model::Block& document, const std::vector<std::string>& ids);

// Paragraphs, headings, quotes and list items: the kinds a text card holds as they are.
bool isCardExtractTextualType(std::string_view type);

// Line ends made "\n", each line's white space runs collapsed to one blank and its ends
// trimmed, the whole trimmed.
std::string normalizeCardExtractPlainText(std::string_view text);
// Each text normalised, the empty ones left out.
std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts);
// The text of inline runs: text and code runs, breaks as line feeds, image alt texts,
// inline formulas, and the children of any other run.
std::string cardExtractInlinePlainText(const model::InlineContent& runs);
// A block's own text, then its children's, each normalised, the non-empty joined by "\n".
std::string blockPlainText(const model::Block& block);
// The non-empty texts of the blocks joined by "\n".
std::string blocksPlainText(const std::vector<model::Block>& blocks);

// The rows of a table block's "table_data": a list of rows (a row a list of cells, or any
// other value as a row of one cell), or a text of tab-separated lines; rows without
// cells dropped.
std::vector<std::vector<std::string>> normalizeCardExtractTableRows(const core::Json& value);
std::vector<std::string> normalizeCardExtractTableRow(const core::Json& value);

// An image block's source as the page should carry it (the workspace's own images as
// inline data, say); nothing keeps the source as it is.
using CardExtractImageSource = std::function<std::optional<std::string>(std::string_view)>;

std::string renderCardExtractTableHTML(const model::Block& block);
std::string renderCardExtractBlockHTML(const model::Block& block, const CardExtractImageSource& image = {});
std::string renderCardExtractChildrenHTML(const std::vector<model::Block>& children,
                                          const CardExtractImageSource& image = {});
// The whole page: the blocks inside "#card-extract-root", 760 CSS pixels wide, under a
// base element for `base_url` (already normalised; none when empty). Its content policy
// lets the page load nothing but inline data and what lies below the base address.
std::string buildCardExtractHTML(const std::vector<model::Block>& blocks, std::string_view base_url,
                                 const CardExtractImageSource& image = {});

}  // namespace tarnwick::cards
