/*
 * Works from counts of ink per pixel column and from the longest unbroken ink runs, all within the
 * page's ink rectangle. Tall narrow peaks in the counts become separators, and wide low stretches
 * become candidate gaps between columns. The column search takes those separators as input, so
 * they must be detected before it, while the table search stands apart and needs only long runs in
 * both directions.
 */
#include "ocr/layout/layout_columns.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::ocr {

namespace {

// Both ends are inclusive and 2 px of slack is added on each side, so a separator with X 98 and
// Width 8 covers x from 96 through 108.
bool xInsideLayoutSeparators(int x, const std::vector<pdfindex::LayoutRegion>& separators) {
  return std::any_of(separators.begin(), separators.end(), [&](const pdfindex::LayoutRegion& s) {
    return x >= s.ImageRect.X - 2 && x <= s.ImageRect.X + s.ImageRect.Width + 2;
  });
}

// Bands of consecutive line positions (rows or columns) from per-position flags.
std::vector<imageRect> bandsOf(const std::vector<bool>& line, const imageRect& rect, darkLineDirection dir) {
  // The flags count from the rectangle's edge, while bands hold image coordinates with an
  // exclusive end. With MinY 100, flags set at 5, 6 and 9 give the bands 105 to 107 and 109 to
  // 110.
  std::vector<imageRect> bands;
  const int first = dir == darkLineDirection::kHorizontal ? rect.MinY : rect.MinX;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!line[i]) continue;
    const int p = first + static_cast<int>(i);
    if (dir == darkLineDirection::kHorizontal) {
      if (!bands.empty() && bands.back().MaxY == p) {
        bands.back().MaxY = p + 1;
      } else {
        bands.push_back({rect.MinX, p, rect.MaxX, p + 1});
      }
    } else if (!bands.empty() && bands.back().MaxX == p) {
      bands.back().MaxX = p + 1;
    } else {
      bands.push_back({p, rect.MinY, p + 1, rect.MaxY});
    }
  }
  return bands;
}

}  // namespace

std::vector<int> pdfOCRInkColumnProfile(const pdfOCRLayoutImage& image, const imageRect& requested) {
  const imageRect ink = imageRectIntersect(requested, image.bounds());
  // The length follows the requested rectangle, not its part inside the image, so an index keeps
  // its meaning when the rectangle sticks out. The parts outside stay 0, and an empty request
  // still yields one entry.
  std::vector<int> profile(static_cast<std::size_t>(std::max(1, requested.width())), 0);
  if (ink.empty()) return profile;
  const int offset = ink.MinX - requested.MinX;
  for (int y = ink.MinY; y < ink.MaxY; ++y) {
    const std::uint8_t* cls = image.classRow(y);
    int* out = profile.data() + offset;
    for (int x = ink.MinX; x < ink.MaxX; ++x) out[x - ink.MinX] += (cls[x] & kInkPixel) ? 1 : 0;
  }
  return profile;
}

std::vector<pdfindex::LayoutRegion> detectPDFOCRVerticalSeparators(const pdfOCRLayoutImage& image,
                                                                   const imageRect& ink, double pw, double ph,
                                                                   const pdfrender::CachedPageImage& record) {
  std::vector<pdfindex::LayoutRegion> out;
  if (ink.empty()) return out;
  // An ink height of 1000 needs 620 inked pixels in a column. They are counted in total and need
  // not touch, so a dashed or broken rule can qualify too.
  const int need = static_cast<int>(std::ceil(0.62 * std::max(1, ink.height())));
  const std::vector<int> profile = pdfOCRInkColumnProfile(image, ink);
  std::vector<imageRect> runs;
  for (int x = ink.MinX; x < ink.MaxX; ++x) {
    if (profile[static_cast<std::size_t>(x - ink.MinX)] < need) continue;
    if (!runs.empty() && runs.back().MaxX == x) {
      runs.back().MaxX = x + 1;
    } else {
      runs.push_back({x, ink.MinY, x + 1, ink.MaxY});
    }
  }
  // The number comes from the place among all runs, including those too wide to be kept. If the
  // first run is 12 px wide and the second 3 px, the only result is "separator-2".
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (runs[k].width() > 8) continue;
    out.push_back(layoutRegionFromImageRect(expandImageRect(runs[k], 2, record.Width, record.Height),
                                            "separator-" + std::to_string(k + 1), "", pw, ph, 0.8, record,
                                            "vertical-separator"));
  }
  return out;
}

int longestPDFOCRDarkRunInRow(const pdfOCRLayoutImage& image, int x_from, int x_to, int y) {
  if (y < 0 || y >= image.height()) return 0;
  const std::uint8_t* cls = image.classRow(y);
  int best = 0, run = 0;
  for (int x = std::max(0, x_from); x < std::min(x_to, image.width()); ++x) {
    run = (cls[x] & kInkPixel) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

int longestPDFOCRDarkRunInColumn(const pdfOCRLayoutImage& image, int x, int y_from, int y_to) {
  if (x < 0 || x >= image.width()) return 0;
  int best = 0, run = 0;
  for (int y = std::max(0, y_from); y < std::min(y_to, image.height()); ++y) {
    run = image.isPDFOCRInkPixel(x, y) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::vector<imageRect> detectPDFOCRDarkLineBands(const pdfOCRLayoutImage& image, const imageRect& requested,
                                                 darkLineDirection dir, int least_run) {
  const imageRect rect = imageRectIntersect(requested, image.bounds());
  if (rect.empty()) return {};
  if (dir == darkLineDirection::kHorizontal) {
    std::vector<bool> line(static_cast<std::size_t>(rect.height()));
    for (int y = rect.MinY; y < rect.MaxY; ++y) {
      line[static_cast<std::size_t>(y - rect.MinY)] =
          longestPDFOCRDarkRunInRow(image, rect.MinX, rect.MaxX, y) >= least_run;
    }
    return bandsOf(line, rect, dir);
  }
  // The runs down every pixel column at once, row by row, so the image is read in the
  // order it lies in memory.
  const std::size_t w = static_cast<std::size_t>(rect.width());
  // For each pixel column, run holds the ink streak ending at the current row and best the longest
  // so far. A row without ink resets only run.
  std::vector<int> run(w, 0), best(w, 0);
  for (int y = rect.MinY; y < rect.MaxY; ++y) {
    const std::uint8_t* cls = image.classRow(y) + rect.MinX;
    for (std::size_t i = 0; i < w; ++i) {
      run[i] = (cls[i] & kInkPixel) ? run[i] + 1 : 0;
      best[i] = std::max(best[i], run[i]);
    }
  }
  std::vector<bool> line(w);
  for (std::size_t i = 0; i < w; ++i) line[i] = best[i] >= least_run;
  return bandsOf(line, rect, dir);
}

std::vector<pdfindex::LayoutRegion> detectPDFOCRTables(const pdfOCRLayoutImage& image, const imageRect& ink,
                                                       double pw, double ph,
                                                       const pdfrender::CachedPageImage& record) {
  std::vector<pdfindex::LayoutRegion> out;
  if (ink.empty()) return out;
  // The least run scales with the ink but never drops below 12 px, so small ink areas do not turn
  // letter strokes into rules. An ink width of 1000 asks for 220 px, while an ink height of 40
  // would give 9 and is raised to 12.
  const int row_run = std::max(12, roundHalfAwayFromZero(0.22 * ink.width()));
  const int column_run = std::max(12, roundHalfAwayFromZero(0.22 * ink.height()));
  const auto rows = detectPDFOCRDarkLineBands(image, ink, darkLineDirection::kHorizontal, row_run);
  const auto columns = detectPDFOCRDarkLineBands(image, ink, darkLineDirection::kVertical, column_run);
  if (rows.size() < 2 || columns.size() < 2) return out;
  // Bands come in rising order, so the first and last are the outermost rules. Those between them
  // count only towards the least of two.
  const int x0 = std::min(columns.front().MinX, columns.back().MaxX);
  const int x1 = std::max(columns.front().MinX, columns.back().MaxX);
  const int y0 = std::min(rows.front().MinY, rows.back().MaxY);
  const int y1 = std::max(rows.front().MinY, rows.back().MaxY);
  // Two rules close together, such as a double underline, do not enclose a table, so the outer
  // distance each way must reach the least run as well.
  if (x1 - x0 < row_run || y1 - y0 < column_run) return out;
  out.push_back(layoutRegionFromImageRect(expandImageRect({x0, y0, x1, y1}, 10, record.Width, record.Height),
                                          "table-1", "", pw, ph, 0.76, record, "table"));
  return out;
}

// Counts the positions with more than t ink pixels on each side, not the amount of ink. For a
// profile of 1000, each side needs 180 such positions, which keeps a wide margin beside a thin
// strip from passing as a column gap.
bool hasInkOnBothSides(const std::vector<int>& profile, int s, int e, int t) {
  const int n = static_cast<int>(profile.size());
  const int need = roundHalfAwayFromZero(0.18 * n);
  int left = 0, right = 0;
  for (int i = 0; i < std::min(s, n); ++i) left += profile[static_cast<std::size_t>(i)] > t;
  for (int i = std::max(0, e); i < n; ++i) right += profile[static_cast<std::size_t>(i)] > t;
  return left >= need && right >= need;
}

// Compares midpoints, not edges. With n = 1000 they must lie 120 px apart, so a gap from 560 to
// 600 (middle 580) is refused beside one from 480 to 520 (middle 500).
bool gapTooCloseToSelectedPDFOCRGap(int x1, int x2, const std::vector<pdfOCRColumnGap>& selected, int n) {
  const double least = std::max(24.0, 0.12 * n);
  const int mid = (x1 + x2) / 2;
  return std::any_of(selected.begin(), selected.end(),
                     [&](const pdfOCRColumnGap& g) { return std::abs(mid - (g.x1 + g.x2) / 2) < least; });
}

std::vector<pdfOCRColumnGap> detectPDFOCRColumnGaps(const std::vector<int>& profile, int height, int offset,
                                                    const std::vector<pdfindex::LayoutRegion>& separators) {
  std::vector<pdfOCRColumnGap> gaps;
  const int n = static_cast<int>(profile.size());
  // A position may hold a little ink and still be blank, so specks or a single line crossing the
  // gap do not hide it: 12 pixels at a height of 1000, and at least 1 on low images.
  int t = roundHalfAwayFromZero(0.012 * height);
  if (t <= 0) t = 1;
  const int least = std::max(18, roundHalfAwayFromZero(0.028 * n));
  // A rule standing in the gap is full of ink. Counting it as blank keeps the space on both sides
  // together as one gap instead of two that may each be too narrow.
  auto blank = [&](int i) {
    return profile[static_cast<std::size_t>(i)] <= t || xInsideLayoutSeparators(offset + i, separators);
  };
  for (int i = 0; i < n;) {
    if (!blank(i)) {
      ++i;
      continue;
    }
    const int s = i;
    while (i < n && blank(i)) ++i;
    const int e = i;
    const double centre = (s + e) * 0.5 / std::max(1, n);
    // The middle of the gap must lie strictly between 22 % and 78 % of the ink width, so indents
    // and ragged line ends near the edges are not taken for gaps.
    if (e - s >= least && centre > 0.22 && centre < 0.78 && hasInkOnBothSides(profile, s, e, t)) {
      gaps.push_back({offset + s, offset + e, static_cast<double>(e - s)});
    }
  }
  return gaps;
}

std::vector<imageRect> detectPDFOCRColumnRects(const pdfOCRLayoutImage& image, const imageRect& ink,
                                               const std::vector<pdfindex::LayoutRegion>& separators, int W, int H) {
  const int n = std::max(1, ink.width());
  const std::vector<int> profile = pdfOCRInkColumnProfile(image, ink);
  std::vector<pdfOCRColumnGap> gaps = detectPDFOCRColumnGaps(profile, std::max(1, ink.height()), ink.MinX, separators);
  const std::vector<imageRect> whole = {expandImageRect(ink, 10, W, H)};
  if (gaps.empty()) return whole;
  // Widest first, so that of two gaps too close together the wider is kept, and the limit on gaps
  // drops the narrowest. Equal widths stay in order from the left.
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const pdfOCRColumnGap& a, const pdfOCRColumnGap& b) { return a.score > b.score; });
  std::vector<pdfOCRColumnGap> selected;
  for (const pdfOCRColumnGap& g : gaps) {
    if (gapTooCloseToSelectedPDFOCRGap(g.x1, g.x2, selected, n)) continue;
    selected.push_back(g);
    if (selected.size() == kMaxColumnGaps) break;
  }
  // Back to left-to-right order, since the bounds built next must rise for each neighbouring pair
  // to form a column.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const pdfOCRColumnGap& a, const pdfOCRColumnGap& b) { return a.x1 < b.x1; });
  std::vector<int> bounds = {ink.MinX};
  // Cutting in the middle of each gap leaves no space between neighbours. Ink from 100 to 1100
  // with a gap from 580 to 620 gives the bounds 100, 600 and 1100, hence two columns of 500 px
  // before they are grown.
  for (const pdfOCRColumnGap& g : selected) bounds.push_back((g.x1 + g.x2) / 2);
  bounds.push_back(ink.MaxX);
  std::vector<imageRect> columns;
  const int least = static_cast<int>(0.18 * n);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    // Cuts may lie as near as 12 % of the ink width, so a strip between two of them can fall short
    // of this 18 %. It is left out, not joined to a neighbour.
    if (bounds[i + 1] - bounds[i] < least) continue;
    columns.push_back(expandImageRect({bounds[i], ink.MinY, bounds[i + 1], ink.MaxY}, 10, W, H));
  }
  // A single remaining strip would cover only part of the ink, so the whole rectangle is returned
  // instead.
  return columns.size() > 1 ? columns : whole;
}

}  // namespace tarnwick::ocr
