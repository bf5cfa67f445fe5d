/*
 * Converts rectangles between image pixels and page points, builds region and layout records from
 * them, and tags recognised text with the region it belongs to. Tagging runs in three steps:
 * collectPDFOCRLayoutRegions gathers one list of candidates, bestPDFOCRLayoutRegionForBBox scores
 * them against an item's box, and annotatePDFOCRTextItemsWithLayout copies the winner's ids and
 * crop into the item. Nothing is kept between calls. Rectangle helpers may return inverted or
 * empty results, which later steps recognise through empty() or a zero area.
 */
#include "ocr/layout/ocr_regions.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/unicode.h"
#include "outline/layout_kinds.h"

namespace tarnwick::ocr {

namespace {

double boxWidth(const pdfindex::BBox& b) { return std::abs(b[2] - b[0]); }
double boxHeight(const pdfindex::BBox& b) { return std::abs(b[3] - b[1]); }

// Borders count as inside, so a centre lying exactly on the edge shared by two regions is inside
// both.
bool centerInside(const pdfindex::BBox& box, const pdfindex::BBox& region) {
  const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  return cx >= region[0] && cx <= region[2] && cy >= region[1] && cy <= region[3];
}

imageRect normalized(int x0, int y0, int x1, int y1) {
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

}  // namespace

// Both sides are clamped before multiplying, since an inverted rectangle of -3 by -2 would
// otherwise have the area 6. The first factor is widened so that large pictures do not overflow
// int.
long long pdfOCRImageRectArea(const imageRect& r) {
  return static_cast<long long>(std::max(0, r.width())) * std::max(0, r.height());
}

// Rectangles that do not meet give an inverted result, with a minimum beyond its maximum. Test
// empty() before using its width or height.
imageRect imageRectIntersect(const imageRect& a, const imageRect& b) {
  return {std::max(a.MinX, b.MinX), std::max(a.MinY, b.MinY), std::min(a.MaxX, b.MaxX), std::min(a.MaxY, b.MaxY)};
}

// An empty side is skipped instead of merged, because a default rectangle at (0, 0) would drag the
// union to the top-left corner.
imageRect imageRectUnion(const imageRect& a, const imageRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.MinX, b.MinX), std::min(a.MinY, b.MinY), std::max(a.MaxX, b.MaxX), std::max(a.MaxY, b.MaxY)};
}

pdfindex::CropOffset cropOffsetFromImageRect(const imageRect& r) {
  return {r.MinX, r.MinY, r.MaxX - r.MinX, r.MaxY - r.MinY};
}

// Width and height fall back separately: a status of 500 by 0 gives a page of 500 by 792. The
// image size has no such fallback, so a picture without size gives an empty ImageRect.
pdfOCRRegion fullPDFOCRRegion(const pdfindex::PageStatus& status, const pdfrender::CachedPageImage& image) {
  pdfOCRRegion r;
  const double w = status.Width > 0 ? status.Width : 612;
  const double h = status.Height > 0 ? status.Height : 792;
  r.PageRect = {0, 0, w, h};
  r.ImageRect = normalized(0, 0, image.Width, image.Height);
  r.FullPage = true;
  r.RegionID = "region-1";
  r.ColumnID = "column-1";
  r.Kind = "page";
  r.CropOffset = cropOffsetFromImageRect(r.ImageRect);
  return r;
}

// The y axis is flipped, so the image's lower edge MaxY gives the box's bottom. On a 1224 by 1584
// image of a 612 by 792 page, (100, 200)-(300, 400) becomes [50, 592, 150, 692]. Clamping keeps a
// rectangle that sticks out of the image within the page.
pdfindex::BBox pdfOCRImageRectToPageRect(const imageRect& r, double pw, double ph, int iw, int ih) {
  if (pw <= 0 || ph <= 0 || iw <= 0 || ih <= 0 || r.empty()) return {0, 0, 0, 0};
  const double wi = iw, hi = ih;
  auto cx = [&](double v) { return std::clamp(v, 0.0, pw); };
  auto cy = [&](double v) { return std::clamp(v, 0.0, ph); };
  return {cx(r.MinX / wi * pw), cy(ph - r.MaxY / hi * ph), cx(r.MaxX / wi * pw), cy(ph - r.MinY / hi * ph)};
}

pdfOCRRegion pdfOCRRegionFromImageRect(const imageRect& r, double pw, double ph,
                                       const pdfrender::CachedPageImage& image) {
  pdfOCRRegion out;
  out.PageRect = pdfOCRImageRectToPageRect(r, pw, ph, image.Width, image.Height);
  out.ImageRect = r;
  out.CropOffset = cropOffsetFromImageRect(r);
  return out;
}

// Numbers come from the position in the list, so call this after sorting and merging; removing
// entries later would leave gaps. Ids already present are kept and not checked for duplicates.
void assignPDFOCRRegionIDs(std::vector<pdfOCRRegion>& regions, std::string_view default_kind) {
  for (std::size_t i = 0; i < regions.size(); ++i) {
    pdfOCRRegion& r = regions[i];
    const std::string n = std::to_string(i + 1);
    if (r.RegionID.empty()) r.RegionID = "region-" + n;
    if (r.ColumnID.empty()) r.ColumnID = "column-" + n;
    if (r.Kind.empty()) r.Kind = std::string(default_kind);
    if (r.CropOffset.Width < 1 || r.CropOffset.Height < 1) r.CropOffset = cropOffsetFromImageRect(r.ImageRect);
  }
}

// The ids and kind come from the arguments, not from the region's own fields. The crop is computed
// from ImageRect, so a different CropOffset on the region has no effect here. A confidence of 0
// leaves the record's own default in place.
pdfindex::LayoutRegion layoutRegionFromOCRRegion(const pdfOCRRegion& region, std::string_view id,
                                                 std::string_view column_id, std::string_view kind,
                                                 double confidence) {
  pdfindex::LayoutRegion out;
  out.ID = std::string(id);
  out.ColumnID = std::string(column_id);
  out.Kind = std::string(kind);
  out.Box = region.PageRect;
  out.ImageRect = cropOffsetFromImageRect(region.ImageRect);
  out.Crop = out.ImageRect;
  if (confidence != 0) out.Confidence = confidence;
  return out;
}

pdfindex::LayoutRegion layoutRegionFromImageRect(const imageRect& r, std::string_view id, std::string_view column_id,
                                                 double pw, double ph, double confidence,
                                                 const pdfrender::CachedPageImage& image, std::string_view kind) {
  return layoutRegionFromOCRRegion(pdfOCRRegionFromImageRect(r, pw, ph, image), id, column_id, kind, confidence);
}

pdfindex::LayoutAnalysis newPDFOCRLayoutAnalysis(std::string_view strategy, double pw, double ph, int iw, int ih) {
  pdfindex::LayoutAnalysis a;
  a.SchemaVersion = 1;
  a.Strategy = std::string(strategy);
  a.PageWidth = pw;
  a.PageHeight = ph;
  a.ImageWidth = iw;
  a.ImageHeight = ih;
  return a;
}

// Edges are clamped one by one, so (3, 3)-(10, 10) grown by 8 in a 100 by 100 image becomes (0,
// 0)-(18, 18). A negative margin can make the edges cross; they are then put back in order instead
// of giving an empty rectangle.
imageRect expandImageRect(const imageRect& r, int margin, int limit_width, int limit_height) {
  const int w = std::max(0, limit_width), h = std::max(0, limit_height);
  return normalized(std::clamp(r.MinX - margin, 0, w), std::clamp(r.MinY - margin, 0, h),
                    std::clamp(r.MaxX + margin, 0, w), std::clamp(r.MaxY + margin, 0, h));
}

// Dividing by the narrower width means that a short line wholly above a wide paragraph scores 1.
double imageHorizontalOverlapRatio(const imageRect& a, const imageRect& b) {
  const int overlap = std::min(a.MaxX, b.MaxX) - std::max(a.MinX, b.MinX);
  if (overlap <= 0) return 0;
  return static_cast<double>(overlap) / std::max(1, std::min(a.width(), b.width()));
}

std::vector<pdfindex::LayoutRegion> collectPDFOCRLayoutRegions(const pdfindex::LayoutAnalysis* analysis) {
  std::vector<pdfindex::LayoutRegion> out;
  if (!analysis) return out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&analysis->Regions, &analysis->TextBlocks, &analysis->Columns, &analysis->Tables}) {
    for (const pdfindex::LayoutRegion& r : *list) {
      const std::string_view id = core::TrimSpace(r.ID);
      if (id.empty() || boxWidth(r.Box) <= 0 || boxHeight(r.Box) <= 0) continue;
      std::string key(id);
      key += '|';
      key += core::TrimSpace(r.ColumnID);
      key += '|';
      key += core::TrimSpace(r.Kind);
      // The first list holding a key wins, so an analysis whose TextBlocks repeat its Regions
      // offers each region once. The key uses trimmed text, but the copy pushed keeps its strings
      // untrimmed.
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back(r);
    }
  }
  return out;
}

// Not symmetric: the share is of box a, so a word wholly within a large region scores 1 while the
// reverse scores near 0. The floor of 1 lowers tiny boxes: one of area 0.5 lying fully inside
// scores 0.5.
double pdfOCRBBoxOverlapRatio(const pdfindex::BBox& a, const pdfindex::BBox& b) {
  const double l = std::max(a[0], b[0]), bottom = std::max(a[1], b[1]);
  const double r = std::min(a[2], b[2]), top = std::min(a[3], b[3]);
  if (l >= r || bottom >= top) return 0;
  return (r - l) * (top - bottom) / std::max(1.0, boxWidth(a) * boxHeight(a));
}

// The groups are tested in order and the first match decides. The largest bonus stays below the
// 0.15 for a centre inside, so the kind mainly separates regions that fit about equally well.
double pdfOCRLayoutKindScoreBonus(std::string_view kind) {
  const std::string k = outline::normalizeAutoOutlineLayoutKind(kind);
  if (outline::autoOutlineLayoutKindIsMajorTitle(k)) return 0.06;
  if (outline::autoOutlineLayoutKindIsSectionTitle(k)) return 0.05;
  if (outline::autoOutlineLayoutKindIsSuppressed(k)) return 0.04;
  return 0;
}

const pdfindex::LayoutRegion* bestPDFOCRLayoutRegionForBBox(const std::vector<pdfindex::LayoutRegion>& regions,
                                                            const pdfindex::BBox& box) {
  if (boxWidth(box) <= 0 || boxHeight(box) <= 0) return nullptr;
  const pdfindex::LayoutRegion* best = nullptr;
  double best_score = 0;
  for (const pdfindex::LayoutRegion& r : regions) {
    // A heading region covering 0.30 of the box and holding its centre scores 0.30 + 0.15 + 0.05 =
    // 0.50 and beats a plain one covering 0.45 without the centre.
    double score = pdfOCRBBoxOverlapRatio(box, r.Box);
    if (centerInside(box, r.Box)) score += 0.15;
    score += pdfOCRLayoutKindScoreBonus(r.Kind);
    if (score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  if (!best) return nullptr;
  // A kind bonus alone can make a distant region the best one, so the winner must also pass this
  // test without the bonus.
  if (pdfOCRBBoxOverlapRatio(box, best->Box) >= 0.35 || centerInside(box, best->Box)) return best;
  return nullptr;
}

std::vector<pdfindex::TextItem> annotatePDFOCRTextItemsWithLayout(const std::vector<pdfindex::TextItem>& items,
                                                                 const pdfindex::LayoutAnalysis* analysis) {
  if (items.empty() || !analysis) return items;
  const std::vector<pdfindex::LayoutRegion> regions = collectPDFOCRLayoutRegions(analysis);
  if (regions.empty()) return items;
  std::vector<pdfindex::TextItem> out = items;
  for (pdfindex::TextItem& item : out) {
    // The pointer leads into the local list of regions, which must not change while the loop runs.
    const pdfindex::LayoutRegion* region = bestPDFOCRLayoutRegionForBBox(regions, item.Box);
    if (!region) continue;
    const std::string region_id(core::TrimSpace(region->ID));
    const std::string column = pdfindex::firstNonEmptyString({region->ColumnID, region_id});
    item.RegionID = region_id;
    item.ColumnID = column;
    item.BlockID = region_id + "_" + column;
    // A region without a usable crop lends its image rectangle instead; if that is under 1 px too,
    // the item keeps the crop it had.
    const pdfindex::CropOffset& crop =
        region->Crop.Width >= 1 && region->Crop.Height >= 1 ? region->Crop : region->ImageRect;
    if (crop.Width >= 1 && crop.Height >= 1) item.Crop = crop;
  }
  return out;
}

}  // namespace tarnwick::ocr
