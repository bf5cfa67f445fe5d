// Column gutters, OCR column separators and text blocks: what keeps text of side-by-side
// columns apart. Pure functions; the caller's lists are never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

// A vertical white channel that recurs between side-by-side text.
struct textLineGutter {
  double centerX = 0;
  double y1 = 0, y2 = 0;  // lower and upper end
  bool operator==(const textLineGutter&) const = default;
};

struct textLineGutterCandidate {
  double centerX = 0, centerY = 0, height = 0;
};

std::vector<textLineGutter> repeatedTextLineGutters(const std::vector<TextItem>& items);
// The items whose trimmed text has at least two characters.
std::vector<TextItem> textLineGutterItemsForMerge(const std::vector<TextItem>& items);
double textLineGutterMedianX(const std::vector<textLineGutterCandidate>& c);
double minTextLineGutterY(const std::vector<textLineGutterCandidate>& c);
double maxTextLineGutterY(const std::vector<textLineGutterCandidate>& c);
std::vector<double> textLineGutterHeights(const std::vector<textLineGutterCandidate>& c);
bool textLinesCrossGutter(const std::vector<textLineGutter>& gutters, const BBox& a, const BBox& b);

struct GutterSide {
  int index = -1;
  int side = 0;  // 1 left of the gutter, 2 right
  bool found = false;
  double distance = 0;
};
GutterSide textLineGutterSideForBBox(const std::vector<textLineGutter>& gutters, const BBox& box);

// The column id without a derived "__local…" or "__split…" suffix.
std::string baseTextLineColumnScope(std::string_view column_id);
std::string textItemSplitID(std::string_view id, std::string_view suffix);
bool isExplicitOCRColumnSeparatorRune(char32_t c);

struct LineSplit {
  TextItem left, right;
  bool split = false;
};
LineSplit splitExplicitOCRColumnSeparatorLine(const TextItem& line, int page, std::string_view source);
std::vector<TextItem> splitOCRLinesAtExplicitColumnSeparators(const std::vector<TextItem>& lines, int page,
                                                              std::string_view source);
std::vector<TextItem> assignTextLineLocalColumnScopes(const std::vector<TextItem>& lines, int page);
// The lines with BlockID "p<page>_<source initial>b<n>" filled in.
std::vector<TextItem> assignTextLineBlocks(std::vector<TextItem> lines, int page, std::string_view source);
bool textLineFitsBlock(const std::vector<textLineGutter>& gutters, std::string_view source, const BBox& last,
                       const BBox& bounds, const BBox& line);
double textLineBlockScore(const BBox& last, const BBox& bounds, const BBox& line);

}  // namespace tarnwick::pdfindex
