// The geometry every page layout analysis shares, and the tagging of recognised text
// items with the layout region they fall into.
//
// Two coordinate spaces meet here. Image space: whole pixels of the rendered page image,
// origin top-left, y down, max edges exclusive. Page space: PDF points, origin
// bottom-left, y up, boxes [x0, y0, x1, y1] = [left, bottom, right, top].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"
#include "pdfrender/service.h"

namespace tarnwick::ocr {

// An image rectangle; empty when MinX >= MaxX or MinY >= MaxY.
struct imageRect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool empty() const { return MinX >= MaxX || MinY >= MaxY; }
  int width() const { return MaxX - MinX; }
  int height() const { return MaxY - MinY; }
  bool operator==(const imageRect&) const = default;
};
// max(0, width) × max(0, height).
long long pdfOCRImageRectArea(const imageRect& r);
imageRect imageRectIntersect(const imageRect& a, const imageRect& b);
imageRect imageRectUnion(const imageRect& a, const imageRect& b);

// One area of a page image together with the same area as a box on the PDF page. Lives
// in memory only.
struct pdfOCRRegion {
  pdfindex::BBox PageRect{};
  imageRect ImageRect;
  bool FullPage = false;
  std::string RegionID;
  std::string ColumnID;
  std::string Kind;
  pdfindex::CropOffset CropOffset;
};

pdfindex::CropOffset cropOffsetFromImageRect(const imageRect& r);

// The whole page (612 × 792 points when the status has no positive size) over the whole
// image: "region-1", "column-1", kind "page".
pdfOCRRegion fullPDFOCRRegion(const pdfindex::PageStatus& status, const pdfrender::CachedPageImage& image);
// The region of an image rectangle, without ids.
pdfOCRRegion pdfOCRRegionFromImageRect(const imageRect& r, double page_width, double page_height,
                                       const pdfrender::CachedPageImage& image);
// [0, 0, 0, 0] for an empty rectangle or a size that is not positive.
pdfindex::BBox pdfOCRImageRectToPageRect(const imageRect& r, double page_width, double page_height, int image_width,
                                         int image_height);

// Fills blank ids ("region-%d", "column-%d" by list position from 1), a blank kind with
// `default_kind`, and a crop offset under 1 px from the image rectangle.
void assignPDFOCRRegionIDs(std::vector<pdfOCRRegion>& regions, std::string_view default_kind);

pdfindex::LayoutRegion layoutRegionFromOCRRegion(const pdfOCRRegion& region, std::string_view id,
                                                 std::string_view column_id, std::string_view kind,
                                                 double confidence);
pdfindex::LayoutRegion layoutRegionFromImageRect(const imageRect& r, std::string_view id, std::string_view column_id,
                                                 double page_width, double page_height, double confidence,
                                                 const pdfrender::CachedPageImage& image, std::string_view kind);

// A new analysis record (schema 1) of this strategy and these page and image sizes.
pdfindex::LayoutAnalysis newPDFOCRLayoutAnalysis(std::string_view strategy, double page_width, double page_height,
                                                 int image_width, int image_height);

// Grown by `margin` on every side, clamped to [0, W] × [0, H].
imageRect expandImageRect(const imageRect& r, int margin, int limit_width, int limit_height);
// The horizontal overlap over the narrower width (at least 1); 0 when none.
double imageHorizontalOverlapRatio(const imageRect& a, const imageRect& b);

// The regions a text item may be tagged with: Regions, TextBlocks, Columns, Tables in
// that order, without blank ids, boxes without area and repeated id|column|kind keys.
std::vector<pdfindex::LayoutRegion> collectPDFOCRLayoutRegions(const pdfindex::LayoutAnalysis* analysis);
// The intersection's area over box a's area (at least 1).
double pdfOCRBBoxOverlapRatio(const pdfindex::BBox& a, const pdfindex::BBox& b);
// 0.06 title kinds, 0.05 heading kinds, 0.04 suppressed kinds, else 0.
double pdfOCRLayoutKindScoreBonus(std::string_view kind);
// The region scoring best (overlap + 0.15 for a centre inside + kind bonus; the first of
// equal scores), when it overlaps the box by 0.35 or holds its centre; else nullptr.
const pdfindex::LayoutRegion* bestPDFOCRLayoutRegionForBBox(const std::vector<pdfindex::LayoutRegion>& regions,
                                                            const pdfindex::BBox& box);
// A copy of the items with RegionID, ColumnID, BlockID ("<region>_<column>") and the
// crop of the region each falls into; items outside every region keep their values.
std::vector<pdfindex::TextItem> annotatePDFOCRTextItemsWithLayout(const std::vector<pdfindex::TextItem>& items,
                                                                 const pdfindex::LayoutAnalysis* analysis);

}  // namespace tarnwick::ocr
