/*
 * Picks one reading of the page by trying detectors in a fixed order, and the first that succeeds
 * sets the strategy name. Panel text wins outright; otherwise the ink rectangle is measured, then
 * searched for separators, a table and columns. When nothing splits the page, a single region
 * around the ink is returned, or the whole page if the ink is too slight to trust.
 */
#include "ocr/layout/layout_analysis.h"

#include <cstdlib>

#include "ocr/layout/layout_columns.h"
#include "ocr/layout/layout_panels.h"

namespace tarnwick::ocr {

namespace {

// Below this share of the image the ink is a speck, not text.
constexpr double kLeastInkShare = 0.00035;

}  // namespace

std::string pdfOCRColumnID(int j) { return "column-" + std::to_string(j); }

imageRect detectPDFOCRTextInkBounds(const pdfOCRLayoutImage& image) {
  int min_x = image.width(), min_y = image.height(), max_x = 0, max_y = 0;
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* cls = image.classRow(y);
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
      if (cls[x] & kInkPixel) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last + 1);
    min_y = std::min(min_y, y);
    // Rows are visited from the top, so the latest inked row is also the lowest and needs no
    // comparison.
    max_y = y + 1;
  }
  // Without ink the starting values stand, with the minimum at the image size and the maximum at
  // 0, which this test catches.
  if (max_x <= min_x || max_y <= min_y) return {};
  return {min_x, min_y, max_x, max_y};
}

pdfindex::LayoutAnalysis analyzePDFOCRLayout(const pdfOCRLayoutImage* image, const pdfrender::CachedPageImage& record,
                                             const pdfindex::PageStatus& status) {
  const pdfOCRRegion page = fullPDFOCRRegion(status, record);
  const double pw = page.PageRect[2], ph = page.PageRect[3];
  int iw = record.Width, ih = record.Height;
  if (iw <= 0 || ih <= 0) {
    iw = std::abs(page.ImageRect.width());
    ih = std::abs(page.ImageRect.height());
  }
  pdfindex::LayoutAnalysis out = newPDFOCRLayoutAnalysis("full-page", pw, ph, iw, ih);
  auto wholePage = [&] {
    out.Regions = {layoutRegionFromOCRRegion(page, "region-1", "column-1", "page", 1)};
    return out;
  };
  if (!image || image->empty() || pw <= 0 || ph <= 0 || iw < 1 || ih < 1) return wholePage();

  const std::vector<pdfOCRRegion> panels = detectPDFOCRPanelTextRegions(*image, record, pw, ph);
  if (!panels.empty()) {
    out.Strategy = "layout-panels";
    for (const pdfOCRRegion& p : panels) {
      out.Regions.push_back(layoutRegionFromOCRRegion(p, p.RegionID, p.ColumnID, "text-block", 0.88));
    }
    // Returning here leaves separators, tables and columns empty, since those detectors have not
    // run yet.
    out.TextBlocks = out.Regions;
    return out;
  }

  const imageRect ink = detectPDFOCRTextInkBounds(*image);
  // The share is that of the ink's bounding rectangle, not of its pixels. On a 1000 x 1400 image
  // the limit is 490 square pixels, so a 20 x 20 mark gives the whole page.
  if (ink.empty() || static_cast<double>(pdfOCRImageRectArea(ink)) /
                             std::max(1.0, static_cast<double>(iw) * ih) <
                         kLeastInkShare) {
    return wholePage();
  }
  const imageRect block = expandImageRect(ink, 10, iw, ih);
  out.TextBlocks = {layoutRegionFromImageRect(block, "text-block-1", "", pw, ph, 0.7, record, "text-block")};
  out.VerticalSeparators = detectPDFOCRVerticalSeparators(*image, ink, pw, ph, record);
  out.Tables = detectPDFOCRTables(*image, ink, pw, ph, record);
  // The separators must be found first, because the column search treats their pixel columns as
  // blank.
  const std::vector<imageRect> columns = detectPDFOCRColumnRects(*image, ink, out.VerticalSeparators, iw, ih);
  if (columns.size() > 1) {
    out.Strategy = "layout-columns";
    for (std::size_t j = 0; j < columns.size(); ++j) {
      out.Regions.push_back(layoutRegionFromImageRect(columns[j], "region-1", pdfOCRColumnID(static_cast<int>(j + 1)),
                                                      pw, ph, 0.86, record, "column"));
    }
    out.Columns = out.Regions;
    return out;
  }
  out.Regions = {layoutRegionFromImageRect(block, "region-1", "column-1", pw, ph, 0.75, record, "page")};
  return out;
}

}  // namespace tarnwick::ocr
