// The first detector of the page layout: white panels (large areas of near-white pixels
// that neither fill the page nor are tiny) with the dark text lines inside them, and, on
// pages that are mostly not white, pale lettering on darker or coloured ground. Returns
// the text blocks found, at most 48, as regions "region-i" / "text-block-i".
#pragma once

#include <vector>

#include "ocr/layout/layout_pixels.h"
#include "ocr/layout/ocr_regions.h"

namespace tarnwick::ocr {

inline constexpr std::size_t kMaxPanelTextBlocks = 48;

std::vector<pdfOCRRegion> detectPDFOCRPanelTextRegions(const pdfOCRLayoutImage& image,
                                                       const pdfrender::CachedPageImage& record, double page_width,
                                                       double page_height);

// Boxes of the usable white components, grown by 4 px, sorted by min y then min x.
std::vector<imageRect> detectPDFOCRWhitePanels(const pdfOCRLayoutImage& image);
bool isPDFOCRUsableWhitePanel(int min_x, int min_y, int max_x, int max_y, long long count, long long image_area,
                              int image_width, int image_height);
double pdfOCRWhitePixelRatio(const pdfOCRLayoutImage& image);

// Runs of rows holding enough text pixels (gaps of one or two blank rows bridged), as
// line rectangles top to bottom.
std::vector<imageRect> detectPDFOCRNeutralTextLineRects(const pdfOCRLayoutImage& image, const imageRect& area);
std::vector<imageRect> detectPDFOCRLightTextLineRects(const pdfOCRLayoutImage& image, const imageRect& area);

// Lines grouped into blocks by vertical gap and edge alignment, cut to the bound and
// grown by 8 px within it.
std::vector<imageRect> groupPDFOCRTextLineRects(std::vector<imageRect> lines, const imageRect& bound);
bool pdfOCRLineFitsTextBlock(const imageRect& last_line, const imageRect& block, const imageRect& line);

// The intersection's area over the smaller area; 0 when either is empty.
double imageRectOverlapRatio(const imageRect& a, const imageRect& b);
// Larger rectangles first; one overlapping a kept one at 0.72 or more is dropped.
std::vector<imageRect> dedupePDFOCRTextRects(std::vector<imageRect> rects);

}  // namespace tarnwick::ocr
