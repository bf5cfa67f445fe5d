// OCR engine items (boxes in the pixels of a page image) turned into text items of the
// text index (PDF points, origin at the page's bottom left), with vertical-bar separators
// trimmed off both ends of a text and its box narrowed by their share.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "ocr/layout/ocr_regions.h"
#include "ocr/ocr_core.h"
#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::pdfocr {

// One item of the OCR core's result.
struct ocrResultItem {
  std::string Text;
  double Confidence = 0;
  double Score = 0;
  // The box's points [x, y] in image pixels; none when "box" is not a list of points.
  std::optional<std::vector<std::array<double, 2>>> Box;
  double X = 0, Y = 0;
};
// {"text", "confidence", "score", "box", "x", "y"}; a "box" that is not a list of points
// reads as no box (the item is skipped later), other wrong types fail.
core::Result<ocrResultItem> OCRResultItemFromJSON(const core::Json& j);

// An item of the OCR core's reading (its box kept as printed) in this form.
ocrResultItem ocrResultItemFromCore(const ocr::ocrResultItem& item);

// Texts trimmed, blank items dropped, a zero confidence taken from the score and a zero
// score from the confidence.
std::vector<ocrResultItem> normalizeOCRItems(std::vector<ocrResultItem> items);

// Where an image lies on its page (the OCR layout's region record).
using ocr::pdfOCRRegion;

std::vector<pdfindex::TextItem> pdfOCRTextItemsFromResult(int page, int image_width, int image_height,
                                                          const pdfindex::PageStatus& status,
                                                          const std::vector<ocrResultItem>& items);
// Item ids "p<page>_o<offset + position + 1>", positions counting skipped items too.
std::vector<pdfindex::TextItem> pdfOCRTextItemsFromResultInRegion(int page, int image_width, int image_height,
                                                                  int offset, const pdfindex::PageStatus& status,
                                                                  const std::vector<ocrResultItem>& items,
                                                                  const pdfOCRRegion& region);

struct TrimmedOCRText {
  std::string Text;
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};
// The text without the separators "|｜丨┃│" at either end, its box narrowed on x by their
// weight; an empty text when nothing else is left.
TrimmedOCRText trimOCRStructuralSeparators(std::string_view text, double x0, double y0, double x1, double y1);
double ocrRuneVisualWeight(char32_t c);

// SHA-256 of the file as 64 lower-case hex digits; "" when it cannot be read or is empty.
std::string hashFileForOCR(const std::filesystem::path& path);

}  // namespace tarnwick::pdfocr
