/*
 * Finds blocks of text in two ways and merges the results. Dark text is sought inside each white
 * panel, and light text over the whole image when the page is not mostly white. Both go through
 * the same row scanner, which yields line rectangles, and the same grouping, which stacks lines
 * into blocks. The blocks are then freed of near duplicates, put in reading order, cut to a limit
 * and numbered. An empty result tells the caller to try another layout.
 */
#include "ocr/layout/layout_panels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarnwick::ocr {

namespace {

bool byTopThenLeft(const imageRect& a, const imageRect& b) {
  return a.MinY != b.MinY ? a.MinY < b.MinY : a.MinX < b.MinX;
}

// What separates the two kinds of text line.
struct lineScanRules {
  // least_pixels applies to a single row, the width and height limits to a finished line before it
  // is grown by margin. The greatest height keeps pictures and solid areas from passing as text.
  int least_pixels, least_width, least_height, greatest_height, margin;
};

// One scanned row: enough text pixels, the first one's x and one past the last one's.
struct rowInk {
  bool active = false;
  int minX = 0, maxX = 0, count = 0;
};

// Walks down the area and joins active rows into lines. Up to two inactive rows are bridged, so
// the gap between a dot and its letter does not split a line. The predicate also gets x and y,
// because some tests need more than the pixel's class.
template <class IsText>
std::vector<imageRect> scanTextLines(const pdfOCRLayoutImage& image, const imageRect& requested,
                                     const lineScanRules& rules, IsText&& is_text) {
  std::vector<imageRect> lines;
  const imageRect area = imageRectIntersect(requested, image.bounds());
  if (area.empty()) return lines;
  struct {
    bool open = false;
    int start = 0, last_active = 0, minX = 0, maxX = 0, blank = 0;
  } run;
  auto close = [&] {
    // The line ends after its last active row, so the inactive rows that led to closing are not
    // part of its height.
    const int end = run.last_active + 1;
    const int h = end - run.start;
    if (run.minX < run.maxX && run.start < end && run.maxX - run.minX >= rules.least_width &&
        h >= rules.least_height && h <= rules.greatest_height) {
      lines.push_back(expandImageRect({run.minX, run.start, run.maxX, end}, rules.margin, image.width(),
                                      image.height()));
    }
    run.open = false;
    run.blank = 0;
  };
  for (int y = area.MinY; y < area.MaxY; ++y) {
    rowInk row;
    const std::uint8_t* cls = image.classRow(y);
    for (int x = area.MinX; x < area.MaxX; ++x) {
      if (!is_text(cls[x], x, y)) continue;
      if (row.count == 0) row.minX = x;
      row.maxX = x + 1;
      ++row.count;
    }
    row.active = row.count >= rules.least_pixels && row.minX < row.maxX;
    if (row.active) {
      if (!run.open) {
        run.open = true;
        run.start = y;
        run.minX = row.minX;
        run.maxX = row.maxX;
      } else {
        run.minX = std::min(run.minX, row.minX);
        run.maxX = std::max(run.maxX, row.maxX);
      }
      run.last_active = y;
      run.blank = 0;
    } else if (run.open && ++run.blank >= 3) {
      // With rows 10 to 20 active, text in row 23 would still extend the line, but inactive rows
      // 21, 22 and 23 close it with its end at 21.
      close();
    }
  }
  // A line that reaches the bottom of the area has no three inactive rows after it and must be
  // closed here.
  if (run.open) close();
  return lines;
}

}  // namespace

// On a 1000 x 1400 image a panel must be at least 120 px wide and 36 px high. The count is of
// white pixels, not of the box, and must be 0.6 % to 82 % of the image, which rules out thin
// frames and a page that is white nearly throughout.
bool isPDFOCRUsableWhitePanel(int min_x, int min_y, int max_x, int max_y, long long count, long long image_area,
                              int W, int H) {
  const int w = max_x - min_x, h = max_y - min_y;
  if (w < std::max(80, static_cast<int>(0.12 * W))) return false;
  if (h < std::max(36, static_cast<int>(0.025 * H))) return false;
  const double share = static_cast<double>(count) / std::max(1LL, image_area);
  if (share < 0.006 || share > 0.82) return false;
  // A panel over 94 % of the width could be just a blank strip between other content, so it must
  // also be 12 % of the image height.
  if (w > static_cast<int>(0.94 * W)) return h >= static_cast<int>(0.12 * H);
  return true;
}

std::vector<imageRect> detectPDFOCRWhitePanels(const pdfOCRLayoutImage& image) {
  const int W = image.width(), H = image.height();
  if (W <= 0 || H <= 0) return {};
  // The 4-connected components of white pixels, found row by row: each row's runs of
  // white pixels join the components of the runs they touch in the row above
  // (union-find over component labels). A component with no run in the current row is
  // complete: it is judged and its label reused, so the memory follows the width of the
  // page, not its pixels, even on a page of scattered specks.
  struct component {
    int min_x, min_y, max_x, max_y;
    int first_x;  // where a scan of the rows from the top meets it first (with min_y)
    long long count;
    // A label that is its own parent is the root of its component; only the root's bounds and
    // count are kept up to date.
    int parent;
    int seen_row;
  };
  struct span {
    int x0, x1, label;
  };
  struct panel {
    imageRect box;
    int first_y, first_x;
  };
  std::vector<component> labels;
  std::vector<int> free_labels, live, next_live;
  std::vector<span> prev, cur;
  std::vector<panel> found;
  const long long area = static_cast<long long>(W) * H;

  // After finding the root, the second loop points each label on the way straight at it, which
  // keeps later lookups short.
  auto find = [&](int l) {
    int root = l;
    while (labels[static_cast<std::size_t>(root)].parent != root) root = labels[static_cast<std::size_t>(root)].parent;
    while (labels[static_cast<std::size_t>(l)].parent != root) {
      const int next = labels[static_cast<std::size_t>(l)].parent;
      labels[static_cast<std::size_t>(l)].parent = root;
      l = next;
    }
    return root;
  };
  auto unite = [&](int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return a;
    component& x = labels[static_cast<std::size_t>(a)];
    const component& y = labels[static_cast<std::size_t>(b)];
    // Must come before min_y is updated below, since it compares the old top rows to decide whose
    // first_x belongs to the merged component.
    if (y.min_y < x.min_y || (y.min_y == x.min_y && y.first_x < x.first_x)) x.first_x = y.first_x;
    x.min_x = std::min(x.min_x, y.min_x);
    x.min_y = std::min(x.min_y, y.min_y);
    x.max_x = std::max(x.max_x, y.max_x);
    x.max_y = std::max(x.max_y, y.max_y);
    x.count += y.count;
    labels[static_cast<std::size_t>(b)].parent = a;
    return a;
  };
  auto newLabel = [&](int x0, int x1, int y) {
    // The count starts at 0 because the caller adds the run's length, for new and joined
    // components alike.
    const component c{x0, y, x1, y + 1, x0, 0, 0, y};
    int l;
    if (!free_labels.empty()) {
      l = free_labels.back();
      free_labels.pop_back();
      labels[static_cast<std::size_t>(l)] = c;
    } else {
      l = static_cast<int>(labels.size());
      // This can move the label storage, so no reference into it may be held across a call; the
      // row loop takes its reference only afterwards.
      labels.push_back(c);
    }
    labels[static_cast<std::size_t>(l)].parent = l;
    next_live.push_back(l);
    return l;
  };
  auto judge = [&](const component& c) {
    if (isPDFOCRUsableWhitePanel(c.min_x, c.min_y, c.max_x, c.max_y, c.count, area, W, H)) {
      found.push_back({expandImageRect({c.min_x, c.min_y, c.max_x, c.max_y}, 4, W, H), c.min_y, c.first_x});
    }
  };

  for (int y = 0; y < H; ++y) {
    const std::uint8_t* cls = image.classRow(y);
    cur.clear();
    next_live.clear();
    std::size_t p = 0;
    for (int x = 0; x < W;) {
      if (!(cls[x] & kWhitePanelPixel)) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < W && (cls[x] & kWhitePanelPixel)) ++x;
      int label = -1;
      while (p < prev.size() && prev[p].x1 <= x0) ++p;
      // Runs touch only if they share a pixel column: 0 to 5 above and 5 to 9 below meet at a
      // corner and stay apart. p is not moved past the spans visited here, since a wide one may
      // also touch the next run of this row.
      for (std::size_t q = p; q < prev.size() && prev[q].x0 < x; ++q) {
        label = label < 0 ? find(prev[q].label) : unite(label, prev[q].label);
      }
      if (label < 0) label = newLabel(x0, x, y);
      component& c = labels[static_cast<std::size_t>(find(label))];
      c.min_x = std::min(c.min_x, x0);
      c.max_x = std::max(c.max_x, x);
      c.max_y = y + 1;
      c.count += x - x0;
      cur.push_back({x0, x, label});
    }
    // A later run of the row may have merged labels given out earlier, so each span is pointed at
    // its final root. Otherwise the next row could follow a label that has been freed and reused.
    for (span& s : cur) {
      s.label = find(s.label);
      labels[static_cast<std::size_t>(s.label)].seen_row = y;
    }
    // Settle the labels of the row above and those made in this row: merged ones are
    // free again, complete components are judged, the rest stay live.
    next_live.insert(next_live.end(), live.begin(), live.end());
    live.clear();
    // After this loop live holds only roots, and each merged label is freed in the row where it
    // was merged, so no parent link leads to a reused label.
    for (int l : next_live) {
      component& c = labels[static_cast<std::size_t>(l)];
      if (c.parent != l) {
        free_labels.push_back(l);
      } else if (c.seen_row != y) {
        judge(c);
        free_labels.push_back(l);
      } else {
        live.push_back(l);
      }
    }
    std::swap(prev, cur);
  }
  // Components that reach the last row have no later row to complete them, so they are judged
  // here.
  for (int l : live) judge(labels[static_cast<std::size_t>(l)]);

  // By top, then left; equal boxes in the order a scan from the top meets them.
  std::sort(found.begin(), found.end(), [](const panel& a, const panel& b) {
    if (a.box.MinY != b.box.MinY) return a.box.MinY < b.box.MinY;
    if (a.box.MinX != b.box.MinX) return a.box.MinX < b.box.MinX;
    return a.first_y != b.first_y ? a.first_y < b.first_y : a.first_x < b.first_x;
  });
  std::vector<imageRect> panels;
  panels.reserve(found.size());
  for (const panel& f : found) panels.push_back(f.box);
  return panels;
}

double pdfOCRWhitePixelRatio(const pdfOCRLayoutImage& image) {
  if (image.empty()) return 0;
  long long white = 0;
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* cls = image.classRow(y);
    // The masked value itself is added, so the sum counts pixels only as long as kWhitePanelPixel
    // equals 1.
    for (int x = 0; x < image.width(); ++x) white += cls[x] & kWhitePanelPixel;
  }
  return static_cast<double>(white) / (static_cast<double>(image.width()) * image.height());
}

std::vector<imageRect> detectPDFOCRNeutralTextLineRects(const pdfOCRLayoutImage& image, const imageRect& area) {
  const imageRect a = imageRectIntersect(area, image.bounds());
  // For a panel of 500 x 300 this means at least 4 dark pixels in a row, and lines at least 22 px
  // wide and 2 to 54 px high. The fixed minimums take over on small panels.
  const lineScanRules rules{std::max(3, roundHalfAwayFromZero(0.008 * a.width())), std::max(22, roundHalfAwayFromZero(0.035 * a.width())),
                            2, std::max(26, roundHalfAwayFromZero(0.18 * a.height())), 2};
  return scanTextLines(image, a, rules,
                       [](std::uint8_t cls, int, int) { return (cls & kNeutralDarkText) != 0; });
}

std::vector<imageRect> detectPDFOCRLightTextLineRects(const pdfOCRLayoutImage& image, const imageRect& area) {
  const imageRect a = imageRectIntersect(area, image.bounds());
  const lineScanRules rules{std::max(4, roundHalfAwayFromZero(0.006 * a.width())), std::max(28, roundHalfAwayFromZero(0.025 * a.width())),
                            3, std::max(32, roundHalfAwayFromZero(0.08 * a.height())), 3};
  std::vector<std::uint8_t> ground;
  int ground_row = -1;
  return scanTextLines(image, a, rules, [&](std::uint8_t cls, int x, int y) {
    if (!(cls & kLightTextCandidate)) return false;
    // The counts cover a whole row, so they are computed once, at its first candidate pixel, and
    // rows without candidates cost nothing. This relies on the scanner finishing one row before it
    // starts the next.
    if (ground_row != y) {
      image.lightTextGroundCounts(y, ground);
      ground_row = y;
    }
    return ground[static_cast<std::size_t>(x)] >= 2 && image.isPDFOCRLightTextPixel(x, y);
  });
}

// L is the block's latest line, B the whole block and N the line to be added. N must follow L
// closely, then share a left or right edge with L or B, or else overlap the block well enough, as
// a centred line does.
bool pdfOCRLineFitsTextBlock(const imageRect& L, const imageRect& B, const imageRect& N) {
  const double h = std::max(1, std::min(L.height(), N.height()));
  const double gap = N.MinY - L.MaxY;
  if (gap < -0.75 * h || gap > std::max(12.0, 2.2 * h)) return false;
  const int left = std::min(std::abs(L.MinX - N.MinX), std::abs(B.MinX - N.MinX));
  const int right = std::min(std::abs(L.MaxX - N.MaxX), std::abs(B.MaxX - N.MaxX));
  const double tolerance = std::max(18.0, 1.8 * h);
  if (left <= tolerance || right <= tolerance) return true;
  return imageHorizontalOverlapRatio(B, N) >= 0.42;
}

// Each line goes to the fitting block with the smallest gap, or starts a new one. Taking the lines
// from the top lets side-by-side columns grow as separate blocks at the same time.
std::vector<imageRect> groupPDFOCRTextLineRects(std::vector<imageRect> lines, const imageRect& bound) {
  std::vector<imageRect> out;
  if (lines.empty()) return out;
  std::stable_sort(lines.begin(), lines.end(), byTopThenLeft);
  struct block {
    imageRect rect, last;
  };
  std::vector<block> blocks;
  for (const imageRect& line : lines) {
    block* chosen = nullptr;
    int chosen_gap = 0;
    for (block& b : blocks) {
      if (!pdfOCRLineFitsTextBlock(b.last, b.rect, line)) continue;
      const int gap = std::max(0, line.MinY - b.last.MaxY);
      if (!chosen || gap < chosen_gap) {
        chosen = &b;
        chosen_gap = gap;
      }
    }
    if (!chosen) {
      blocks.push_back({line, line});
    } else {
      chosen->rect = imageRectUnion(chosen->rect, line);
      // The next gap is measured from this line, not from the bottom of the block's rectangle.
      chosen->last = line;
    }
  }
  for (const block& b : blocks) {
    if (b.rect.width() < 24 || b.rect.height() < 6) continue;
    out.push_back(expandImageRect(imageRectIntersect(b.rect, bound), 8, bound.MaxX, bound.MaxY));
  }
  return out;
}

double imageRectOverlapRatio(const imageRect& a, const imageRect& b) {
  const imageRect i = imageRectIntersect(a, b);
  if (i.empty()) return 0;
  const long long m = std::min(pdfOCRImageRectArea(a), pdfOCRImageRectArea(b));
  if (m <= 0) return 0;
  // Dividing by the smaller area makes a box that lies wholly inside another score 1, however
  // large the outer one is.
  return static_cast<double>(pdfOCRImageRectArea(i)) / static_cast<double>(m);
}

std::vector<imageRect> dedupePDFOCRTextRects(std::vector<imageRect> rects) {
  if (rects.size() < 2) return rects;
  // Larger rectangles come first, so a small one is dropped for the large one that covers it and
  // never the other way round.
  std::stable_sort(rects.begin(), rects.end(), [](const imageRect& a, const imageRect& b) {
    const long long aa = pdfOCRImageRectArea(a), ab = pdfOCRImageRectArea(b);
    if (aa != ab) return aa > ab;
    return byTopThenLeft(a, b);
  });
  std::vector<imageRect> kept;
  for (const imageRect& r : rects) {
    if (r.empty()) continue;
    const bool overlaps = std::any_of(kept.begin(), kept.end(),
                                      [&](const imageRect& k) { return imageRectOverlapRatio(r, k) >= 0.72; });
    if (!overlaps) kept.push_back(r);
  }
  return kept;
}

std::vector<pdfOCRRegion> detectPDFOCRPanelTextRegions(const pdfOCRLayoutImage& image,
                                                       const pdfrender::CachedPageImage& record, double page_width,
                                                       double page_height) {
  std::vector<pdfOCRRegion> out;
  const std::vector<imageRect> panels = detectPDFOCRWhitePanels(image);
  std::vector<imageRect> blocks;
  for (const imageRect& panel : panels) {
    for (const imageRect& b : groupPDFOCRTextLineRects(detectPDFOCRNeutralTextLineRects(image, panel), panel)) {
      blocks.push_back(b);
    }
  }
  // On a page at least 72 % white, light text on a dark ground is unlikely to matter, so the scan
  // of the full image is skipped.
  if (pdfOCRWhitePixelRatio(image) < 0.72) {
    const imageRect all = image.bounds();
    for (const imageRect& b : groupPDFOCRTextLineRects(detectPDFOCRLightTextLineRects(image, all), all)) {
      // A light block with 45 % or more of the smaller area shared with a panel is left to the
      // dark text search done there.
      const bool on_panel = std::any_of(panels.begin(), panels.end(),
                                        [&](const imageRect& p) { return imageRectOverlapRatio(b, p) >= 0.45; });
      if (!on_panel) blocks.push_back(b);
    }
  }
  if (blocks.empty()) return out;
  blocks = dedupePDFOCRTextRects(std::move(blocks));
  // The duplicate check leaves the blocks ordered by area. Sorting again before the cut means that
  // the topmost blocks are kept and that the numbers follow the page downwards.
  std::stable_sort(blocks.begin(), blocks.end(), byTopThenLeft);
  if (blocks.size() > kMaxPanelTextBlocks) blocks.resize(kMaxPanelTextBlocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    pdfOCRRegion r = pdfOCRRegionFromImageRect(blocks[i], page_width, page_height, record);
    r.RegionID = "region-" + std::to_string(i + 1);
    r.ColumnID = "text-block-" + std::to_string(i + 1);
    r.Kind = "text-block";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarnwick::ocr
