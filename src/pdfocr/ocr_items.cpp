/*
 * Turns what an OCR engine read on a page image into positioned text items for the page. Items
 * come in as JSON or as the core's own record, and both ways send the box through one point reader
 * that gives either a full list or no box. The conversion then reduces each box to an upright
 * rectangle, cuts separator bars off text and box while still in pixels, and only then scales to
 * page points and flips the y axis. Items that end up without text or area are dropped on the way.
 * The functions share no state.
 */
#include "pdfocr/ocr_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/hash.h"
#include "core/unicode.h"
#include "ocr/ocr_text.h"
#include "pdfindex/json_fields.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfocr {

namespace {

using pdfindex::JSONFields;

// Trimming and weighting both use this set, so a bar that is cut off is also measured as a bar.
bool isSeparator(char32_t c) {
  return c == U'|' || c == U'\uFF5C' || c == U'\u4E28' || c == U'\u2503' || c == U'\u2502';
}

// One malformed point discards the whole list, while values after the first two of a point are
// ignored. An empty array gives an empty list, which the conversion skips just like a missing box.
std::optional<std::vector<std::array<double, 2>>> readPoints(const core::Json& box) {
  if (!box.is_array()) return std::nullopt;
  std::vector<std::array<double, 2>> points;
  for (const auto& p : box) {
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
    points.push_back({p[0].get<double>(), p[1].get<double>()});
  }
  return points;
}

}  // namespace

core::Result<ocrResultItem> OCRResultItemFromJSON(const core::Json& j) {
  JSONFields f(j);
  ocrResultItem it;
  f.get("text", it.Text);
  f.get("confidence", it.Confidence);
  f.get("score", it.Score);
  f.get("x", it.X);
  f.get("y", it.Y);
  if (const core::Json* box = f.find("box")) it.Box = readPoints(*box);
  if (!f.ok()) return core::Fail(f.error());
  return it;
}

ocrResultItem ocrResultItemFromCore(const ocr::ocrResultItem& item) {
  ocrResultItem out;
  out.Text = item.Text;
  out.Confidence = item.Confidence;
  out.Score = item.Score;
  out.Box = readPoints(item.Box);
  out.X = item.X;
  out.Y = item.Y;
  return out;
}

std::vector<ocrResultItem> normalizeOCRItems(std::vector<ocrResultItem> items) {
  return ocr::normalizeOCRItemsOf(std::move(items));
}

std::vector<pdfindex::TextItem> pdfOCRTextItemsFromResult(int page, int image_width, int image_height,
                                                          const pdfindex::PageStatus& status,
                                                          const std::vector<ocrResultItem>& items) {
  // With offset 0 the ids of a whole-page reading start at "p<page>_o1".
  return pdfOCRTextItemsFromResultInRegion(page, image_width, image_height, 0, status, items,
                                           ocr::fullPDFOCRRegion(status, {.Width = image_width, .Height = image_height}));
}

std::vector<pdfindex::TextItem> pdfOCRTextItemsFromResultInRegion(int page, int image_width, int image_height,
                                                                  int offset, const pdfindex::PageStatus& status,
                                                                  const std::vector<ocrResultItem>& items,
                                                                  const pdfOCRRegion& region) {
  auto [px0, py0, px1, py1] = region.PageRect;
  // An empty or inverted page rectangle is replaced by the whole page, each side falling back on
  // its own: width 0 and height 500 give 612 by 500 points.
  if (px0 >= px1 || py0 >= py1) {
    px0 = 0;
    py0 = 0;
    px1 = status.Width > 0 ? status.Width : 612;
    py1 = status.Height > 0 ? status.Height : 792;
  }
  std::vector<pdfindex::TextItem> out;
  if (image_width <= 0 || image_height <= 0) return out;
  const double w = image_width, h = image_height;
  std::string region_id(core::TrimSpace(region.RegionID));
  // A blank column takes the region's id, so with both blank the block id below becomes
  // "region-1_region-1".
  if (region_id.empty()) region_id = "region-1";
  std::string column_id(core::TrimSpace(region.ColumnID));
  if (column_id.empty()) column_id = region_id;
  pdfindex::CropOffset crop = region.CropOffset;
  // A crop under one pixel on either side counts as unset and is derived from the image rectangle.
  if (crop.Width < 1 || crop.Height < 1) crop = ocr::cropOffsetFromImageRect(region.ImageRect);
  for (std::size_t j = 0; j < items.size(); ++j) {
    const ocrResultItem& it = items[j];
    const std::string_view text = core::TrimSpace(it.Text);
    if (text.empty() || !it.Box || it.Box->empty()) continue;
    // The points may come in any order or describe a tilted box; their extremes give the upright
    // rectangle around them.
    double X0 = (*it.Box)[0][0], Y0 = (*it.Box)[0][1], X1 = X0, Y1 = Y0;
    for (const auto& p : *it.Box) {
      X0 = std::min(X0, p[0]);
      Y0 = std::min(Y0, p[1]);
      X1 = std::max(X1, p[0]);
      Y1 = std::max(Y1, p[1]);
    }
    if (!(X1 > X0) || !(Y1 > Y0)) continue;
    const TrimmedOCRText t = trimOCRStructuralSeparators(text, X0, Y0, X1, Y1);
    if (t.Text.empty() || !(t.X1 > t.X0) || !(t.Y1 > t.Y0)) continue;
    // Image y grows downwards and page y upwards, so the box's lower edge Y1 gives the bottom. On
    // a 1000 by 2000 pixel image of a 500 by 1000 point page, the box (100, 200)-(300, 240)
    // becomes left 50, right 150, bottom 880, top 900.
    const double left = px0 + t.X0 / w * (px1 - px0);
    const double right = px0 + t.X1 / w * (px1 - px0);
    const double bottom = py1 - t.Y1 / h * (py1 - py0);
    const double top = py1 - t.Y0 / h * (py1 - py0);
    if (!(left < right) || !(bottom < top)) continue;
    pdfindex::TextItem item;
    item.ID = fmt::format("p{}_o{}", page, offset + static_cast<int>(j) + 1);
    item.Page = page;
    item.Text = t.Text;
    item.Box = {left, bottom, right, top};
    // The score stands in here too, so items that were not normalised first still carry a value.
    item.Confidence = it.Confidence > 0 ? it.Confidence : it.Score;
    item.Source = "ocr";
    item.WordID = item.ID;
    item.BlockID = region_id + "_" + column_id;
    item.DPI = 180;
    item.Rotation = 0;
    item.RegionID = region_id;
    item.ColumnID = column_id;
    item.Crop = crop;
    out.push_back(std::move(item));
  }
  return out;
}

// Widths relative to an ordinary character, so that cutting a thin bar takes less off the box than
// an even share per character would.
double ocrRuneVisualWeight(char32_t c) {
  if (c == 0) return 0;
  if (isSeparator(c)) return 0.28;
  if (c == U' ' || c == U'\t') return 0.35;
  return 1;
}

// For "|AB|" on x from 0 to 256 the weights add up to 2.56, each bar takes 0.28 / 2.56 of the
// width, and the box of "AB" runs from 28 to 228.
TrimmedOCRText trimOCRStructuralSeparators(std::string_view text, double x0, double y0, double x1, double y1) {
  const std::vector<char32_t> runes = pdfindex::runesOf(core::TrimSpace(text));
  if (runes.empty() || x1 <= x0 || y1 <= y0) return {"", x0, y0, x1, y1};
  std::size_t a = 0;
  while (a < runes.size() && isSeparator(runes[a])) ++a;
  // The count from the end stops where the leading run ended, so a text of bars alone is not
  // counted twice; its text comes out empty and the conversion drops it.
  std::size_t b = 0;
  while (b < runes.size() - a && isSeparator(runes[runes.size() - 1 - b])) ++b;
  if (a == 0 && b == 0) return {std::string(core::TrimSpace(text)), x0, y0, x1, y1};
  std::vector<double> weights;
  weights.reserve(runes.size());
  double total = 0;
  for (char32_t r : runes) {
    weights.push_back(ocrRuneVisualWeight(r));
    total += weights.back();
  }
  if (total <= 0) {
    std::fill(weights.begin(), weights.end(), 1.0);
    total = static_cast<double>(runes.size());
  }
  double lead = 0, trail = 0;
  for (std::size_t i = 0; i < a; ++i) lead += weights[i];
  for (std::size_t i = 0; i < b; ++i) trail += weights[runes.size() - 1 - i];
  const double nx0 = x0 + lead / total * (x1 - x0);
  const double nx1 = x1 - trail / total * (x1 - x0);
  TrimmedOCRText out{"", x0, y0, x1, y1};
  // The old box is kept when the cuts would leave no width.
  if (nx1 > nx0) {
    out.X0 = nx0;
    out.X1 = nx1;
  }
  // Blanks between a bar and the text go here, but their width stays in the box.
  out.Text = std::string(core::TrimSpace(pdfindex::textOfRunes(runes, a, runes.size() - b)));
  return out;
}

std::string hashFileForOCR(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream data;
  data << in.rdbuf();
  if (!in && !in.eof()) return "";
  const std::string bytes = data.str();
  // Without this test all empty files would share one valid-looking hash.
  if (bytes.empty()) return "";
  return core::SHA256Hex(bytes);
}

}  // namespace tarnwick::pdfocr
