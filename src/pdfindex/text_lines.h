// Text line building: positioned runs of one page (native characters or OCR items) into
// reading-order lines, each carrying its members, ids, layout scope and text block.
// Pure functions; the caller's lists are never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

// Box helpers on boxes as stored (no corner is reordered).
double rectWidth(const BBox& b);
double rectHeight(const BBox& b);
inline double centerX(const BBox& b) { return (b[0] + b[2]) / 2; }
inline double centerY(const BBox& b) { return (b[1] + b[3]) / 2; }
double horizontalGap(const BBox& a, const BBox& b);
double verticalOverlapRatio(const BBox& a, const BBox& b);
double horizontalOverlapRatio(const BBox& a, const BBox& b);
BBox unionBBox(const BBox& a, const BBox& b);
// 0 for none; the middle value, or the mean of the two middle values.
double medianFloat64(std::vector<double> values);

// Han script, kana (U+3040..U+30FF) and Hangul syllables (U+AC00..U+D7AF).
bool isCJK(char32_t c);
// Line breaks and white-space runs as one space, trimmed.
std::string normalizeItemText(std::string_view text);
// normalizeItemText, then no space left next to a CJK character.
std::string normalizeLineText(std::string_view text);
std::vector<char32_t> runesOf(std::string_view text);
std::string textOfRunes(const std::vector<char32_t>& runes, std::size_t from, std::size_t to);

// A gap between two characters' advances wider than this share of the font size is a
// space the document left without a space character.
inline constexpr double kAdvanceSpaceShare = 0.2;
// Runs of several characters always; a native character after an engine space, or whose
// advance starts further than kAdvanceSpaceShare of its font size from the previous
// one's end; other single characters by the gap between their boxes.
bool lineItemsNeedSpace(const TextItem& previous, const TextItem& current);
std::string joinLineItems(const std::vector<TextItem>& items);
bool textItemsSameLayoutScope(const TextItem& a, const TextItem& b);
std::string layoutScopeSortKey(const TextItem& item);
// The band's gap scales with the smaller box height, or with `band_height` when that is
// larger: the two characters' advance height, so that a dot of a contents leader, whose
// glyph is a speck, stays on its line.
bool sameTextLineHorizontalBand(const BBox& a, const BBox& b, double band_height = 0);
bool sameTextLine(double overlap, const BBox& a, const BBox& b, double band_height = 0);

// The page's lines in reading order, with ids "p<page>_<source initial>l<n>" and blocks.
// Only the source "ocr" switches on the column-separator split and local column scopes.
std::vector<TextItem> mergeTextItemsIntoLines(const std::vector<TextItem>& items, int page, std::string_view source);

}  // namespace tarnwick::pdfindex
