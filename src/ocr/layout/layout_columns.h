// The detectors that run on a page's ink rectangle when it has no panel text: thin
// vertical rules, one ruled table, and columns split at blank vertical gaps or rules.
// Pixels are judged only as ink (grey <= 213) or not.
#pragma once

#include <vector>

#include "ocr/layout/layout_pixels.h"
#include "ocr/layout/ocr_regions.h"

namespace tarnwick::ocr {

// A blank vertical gap between columns, in image x; score = its width.
struct pdfOCRColumnGap {
  int x1 = 0;
  int x2 = 0;
  double score = 0;
};

inline constexpr int kMaxColumnGaps = 3;

// The ink pixels of each pixel column of the ink rectangle, index 0 at its min x.
std::vector<int> pdfOCRInkColumnProfile(const pdfOCRLayoutImage& image, const imageRect& ink);

// Runs of pixel columns inked over 62 % of the ink height, numbered from the left; those
// at most 8 px wide, grown by 2 px, are the separators "separator-k".
std::vector<pdfindex::LayoutRegion> detectPDFOCRVerticalSeparators(const pdfOCRLayoutImage& image,
                                                                   const imageRect& ink, double page_width,
                                                                   double page_height,
                                                                   const pdfrender::CachedPageImage& record);
// "table-1" over the first to last long rule each way, when there are two of each.
std::vector<pdfindex::LayoutRegion> detectPDFOCRTables(const pdfOCRLayoutImage& image, const imageRect& ink,
                                                       double page_width, double page_height,
                                                       const pdfrender::CachedPageImage& record);
// The column rectangles, left to right; one (the ink grown by 10 px) without a split.
std::vector<imageRect> detectPDFOCRColumnRects(const pdfOCRLayoutImage& image, const imageRect& ink,
                                               const std::vector<pdfindex::LayoutRegion>& separators,
                                               int image_width, int image_height);
std::vector<pdfOCRColumnGap> detectPDFOCRColumnGaps(const std::vector<int>& profile, int height, int offset,
                                                    const std::vector<pdfindex::LayoutRegion>& separators);
bool hasInkOnBothSides(const std::vector<int>& profile, int start, int end, int blank_threshold);
bool gapTooCloseToSelectedPDFOCRGap(int x1, int x2, const std::vector<pdfOCRColumnGap>& selected, int profile_length);

enum class darkLineDirection { kHorizontal, kVertical };
// Consecutive rows (or pixel columns) whose longest unbroken ink run reaches `least_run`,
// each band spanning the rectangle's full width (or height).
std::vector<imageRect> detectPDFOCRDarkLineBands(const pdfOCRLayoutImage& image, const imageRect& rect,
                                                 darkLineDirection direction, int least_run);
int longestPDFOCRDarkRunInRow(const pdfOCRLayoutImage& image, int x_from, int x_to, int y);
int longestPDFOCRDarkRunInColumn(const pdfOCRLayoutImage& image, int x, int y_from, int y_to);

}  // namespace tarnwick::ocr
