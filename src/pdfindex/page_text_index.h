// Building a page text index: from a page's merged items (native lines, OCR lines or
// both) or straight from the engine's live page text. Pure: nothing is read or stored,
// the inputs stay unchanged and nothing fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"
#include "pdfium/records.h"

namespace tarnwick::pdfindex {

PageTextIndex PageTextIndexFromPageItems(const PageItems& items, const PageStatus& status);
// The index of the engine's characters alone, with the status derived for it; the page
// size comes from the page text, else the given size, else 612 × 792.
std::pair<PageTextIndex, PageStatus> RuntimePageTextIndexFromPageText(int page, const pdfium::PageText* text,
                                                                       double width, double height);
// Both trimmed; joined with "\n" when neither is empty.
std::string joinBlockText(std::string_view a, std::string_view b);

// --- the builders behind the two above ---

// Characters of a line from its members, with generated spaces where two members need
// one: where the line's text has one while the members spell that text, else by
// lineItemsNeedSpace.
std::vector<TextIndexChar> splitLineItemsIntoTextIndexChars(int page, const std::string& block_id,
                                                            const std::string& line_id, int item_pos,
                                                            const BBox& line_box, const std::vector<TextItem>& members,
                                                            std::string_view line_text = {});
// The text's characters spread over the box by their weights; the last ends at x2.
std::vector<TextIndexChar> splitLineIntoTextIndexChars(int page, const std::string& block_id,
                                                       const std::string& line_id, int item_pos,
                                                       std::string_view text, double confidence, const BBox& box);
// The words of one line, numbered after `words_before`; each character gets its word's id.
std::vector<TextIndexWord> buildTextIndexWords(int page, const std::string& block_id, const std::string& line_id,
                                               std::vector<TextIndexChar>& chars, std::size_t words_before);
// The id whose code-point count first rose strictly above every other's; "" for none.
std::string dominantTextIndexCharLayoutID(const std::vector<const TextIndexChar*>& chars, bool column);
bool shouldSplitTextIndexWord(char32_t a, char32_t b);
// 0 letter (Unicode letters, "_" and "-"), 1 digit, 2 other.
int textIndexRuneClass(char32_t c);

}  // namespace tarnwick::pdfindex
