// OCR items into text: clean-up of the core's loose items, removal of overlapping
// duplicates, grouping into lines by their boxes, and joining into plain text in reading
// order; plus the tidying of recognised text that came back as one string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "ocr/ocr_core.h"

namespace tarnwick::ocr {

struct boxRect {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  bool Valid() const { return X1 < X2 && Y1 < Y2; }
};

// Texts trimmed, blank items dropped, a zero confidence taken from a positive score and
// a zero score from a positive confidence. A template, so that the page OCR results,
// which keep their boxes parsed, are cleaned by the same rule.
template <class Item>
std::vector<Item> normalizeOCRItemsOf(std::vector<Item> items) {
  std::vector<Item> out;
  out.reserve(items.size());
  for (auto& item : items) {
    item.Text = std::string(core::TrimSpace(item.Text));
    if (item.Text.empty()) continue;
    if (item.Confidence == 0 && item.Score > 0) item.Confidence = item.Score;
    if (item.Score == 0 && item.Confidence > 0) item.Score = item.Confidence;
    out.push_back(std::move(item));
  }
  return out;
}
std::vector<ocrResultItem> normalizeOCRItems(const std::vector<ocrResultItem>& items);
// The rectangle around a box of [x, y] points; all zero when unreadable.
boxRect parseBoxCoords(const core::Json& box);
// The overlap area divided by the smaller of the two areas.
double iou(const boxRect& a, const boxRect& b);
std::vector<ocrResultItem> filterOverlappingItems(const std::vector<ocrResultItem>& items, double threshold);
// Sets each boxed item's X and Y to its box centre, drops overlapping duplicates, and
// joins the lines (items by one blank, lines by "\n").
std::string joinOCRText(std::vector<ocrResultItem>& items);
std::string normalizeOCRRecognizedText(std::string_view text);

}  // namespace tarnwick::ocr
