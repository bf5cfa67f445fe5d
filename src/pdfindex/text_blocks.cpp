/*
 * Finds the columns of a page from the boxes of its text lines and groups the lines into blocks.
 * repeatedTextLineGutters derives gutters from horizontal gaps that recur at about the same x.
 * assignTextLineLocalColumnScopes writes a line's side of a gutter into ColumnID, and
 * splitOCRLinesAtExplicitColumnSeparators cuts lines whose text holds a separator character,
 * giving the halves their own ColumnID. Both have to run before assignTextLineBlocks if their
 * scopes are to count, since ColumnID selects the blocks a line is compared with. Boxes are read
 * as left x, low y, right x, high y.
 */
#include "pdfindex/text_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/unicode.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace {

// A cluster of candidates with its centres kept sorted, so that the median every test
// needs is read, not recomputed.
struct GutterCluster {
  std::vector<textLineGutterCandidate> items;
  std::vector<double> sortedX;
  // The cluster must hold a candidate already; the caller adds one before it asks. Centres 100,
  // 102, 103 give 102, and a fourth at 107 gives 102.5.
  double median() const {
    const std::size_t n = sortedX.size();
    return n % 2 ? sortedX[n / 2] : (sortedX[n / 2 - 1] + sortedX[n / 2]) / 2;
  }
  // Inserting at the upper bound keeps sortedX in order, which median relies on; items stays in
  // order of arrival.
  void add(const textLineGutterCandidate& c) {
    items.push_back(c);
    sortedX.insert(std::upper_bound(sortedX.begin(), sortedX.end(), c.centerX), c.centerX);
  }
};

// The suffix is appended outside the buffer, so snprintf's limit of 64 bytes cannot cut it.
std::string fmtScope(const char* fmt, int page, std::string_view s = {}) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, page);
  return std::string(buf) + std::string(s);
}

}  // namespace

// Length is counted after trimming, so a lone character between spaces is left out.
std::vector<TextItem> textLineGutterItemsForMerge(const std::vector<TextItem>& items) {
  std::vector<TextItem> out;
  for (const auto& it : items) {
    if (core::RuneCount(core::TrimSpace(it.Text)) >= 2) out.push_back(it);
  }
  return out;
}

double textLineGutterMedianX(const std::vector<textLineGutterCandidate>& c) {
  std::vector<double> xs;
  for (const auto& x : c) xs.push_back(x.centerX);
  return medianFloat64(std::move(xs));
}
double minTextLineGutterY(const std::vector<textLineGutterCandidate>& c) {
  double m = std::numeric_limits<double>::infinity();
  for (const auto& x : c) m = std::min(m, x.centerY);
  // Without candidates the answer is 0, not the infinity the search starts from.
  return c.empty() ? 0 : m;
}
double maxTextLineGutterY(const std::vector<textLineGutterCandidate>& c) {
  double m = -std::numeric_limits<double>::infinity();
  for (const auto& x : c) m = std::max(m, x.centerY);
  return c.empty() ? 0 : m;
}
std::vector<double> textLineGutterHeights(const std::vector<textLineGutterCandidate>& c) {
  std::vector<double> hs;
  for (const auto& x : c) hs.push_back(x.height);
  return hs;
}

// Takes pairs of lines that overlap in height and have a moderate gap between them, clusters the
// gaps by centre x, and makes a gutter of a cluster with at least two pairs. The result depends on
// the order of the items, because a cluster's median moves as candidates join.
std::vector<textLineGutter> repeatedTextLineGutters(const std::vector<TextItem>& items) {
  std::vector<BBox> boxes;
  boxes.reserve(items.size());
  for (const auto& it : items) boxes.push_back(normalizeBBox(it.Box));
  std::vector<GutterCluster> clusters;
  std::multimap<double, std::size_t> by_median;  // each cluster's current median
  std::vector<std::multimap<double, std::size_t>::iterator> slots;  // per cluster, its entry
  // Only pairs that share a vertical band can qualify. They are found by a sweep in y
  // order, then put back in the order of the nested pair walk (i < j), which decides how
  // candidates cluster.
  std::vector<std::size_t> by_y(boxes.size());
  for (std::size_t k = 0; k < by_y.size(); ++k) by_y[k] = k;
  std::sort(by_y.begin(), by_y.end(), [&](std::size_t x, std::size_t y) {
    // Equal y falls back to the index, which makes the order total and repeatable.
    return boxes[x][1] != boxes[y][1] ? boxes[x][1] < boxes[y][1] : x < y;
  });
  struct Found {
    std::size_t i, j;
    textLineGutterCandidate c;
  };
  std::vector<Found> found;
  for (std::size_t a = 0; a < by_y.size(); ++a) {
    const BBox& A = boxes[by_y[a]];
    // In y order, the first box that starts at or beyond the end of A ends the scan, since the
    // later ones start no earlier.
    for (std::size_t b = a + 1; b < by_y.size() && boxes[by_y[b]][1] < A[3]; ++b) {
      const std::size_t i = std::min(by_y[a], by_y[b]), j = std::max(by_y[a], by_y[b]);
      const bool i_left = boxes[i][0] <= boxes[j][0];
      const BBox& L = i_left ? boxes[i] : boxes[j];
      const BBox& R = i_left ? boxes[j] : boxes[i];
      const double overlap = std::min(L[3], R[3]) - std::max(L[1], R[1]);
      if (overlap <= 0) continue;
      const double gap = R[0] - L[2];
      if (gap < 3) continue;  // below every lower limit
      const double min_h = std::min(std::max(0.0, L[3] - L[1]), std::max(0.0, R[3] - R[1]));
      const double h = std::max(1.0, min_h);
      if (overlap / h < 0.45) continue;  // verticalOverlapRatio
      // The allowed gap grows with the lower line's height: for h = 12 it runs from 4.2 to 60, for
      // h = 8 from 3 to 48.
      if (gap < std::max(3.0, 0.35 * h) || gap > std::max(48.0, 5 * h)) continue;
      // The candidate sits in the middle of the gap and of the shared band: a left line ending at
      // x 290 and a right one starting at 310 give a centre x of 300.
      found.push_back({i, j, {(L[2] + R[0]) / 2, (std::max(L[1], R[1]) + std::min(L[3], R[3])) / 2, h}});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& x, const Found& y) { return x.i != y.i ? x.i < y.i : x.j < y.j; });
  for (const Found& f : found) {
    {
      const textLineGutterCandidate& c = f.c;
      // The first cluster opened whose median lies within 4 points: clusters near x are
      // found through an index of their medians, the earliest of them wins.
      std::size_t chosen = clusters.size();
      // The window is half a point wider than the limit, and the exact test inside decides. The
      // walk goes by median, so it must see the whole window to find the lowest cluster index.
      for (auto it = by_median.lower_bound(c.centerX - 4.5); it != by_median.end() && it->first <= c.centerX + 4.5;
           ++it) {
        if (it->second < chosen && std::fabs(it->first - c.centerX) <= 4) chosen = it->second;
      }
      if (chosen == clusters.size()) {
        clusters.emplace_back();
        slots.emplace_back();
      } else {
        // A multimap key cannot change in place, so the entry is removed here and added again
        // below with the new median. Iterators kept in slots for other clusters stay valid
        // throughout.
        by_median.erase(slots[chosen]);
      }
      GutterCluster& cl = clusters[chosen];
      cl.add(c);
      slots[chosen] = by_median.emplace(cl.median(), chosen);
    }
  }
  std::vector<textLineGutter> out;
  for (const auto& cl : clusters) {
    // A gap between just one pair of lines is no evidence of a column.
    if (cl.items.size() < 2) continue;
    // The gutter reaches past its outermost candidates: heights of 12 at y 100 and 400 give a pad
    // of 24 and a range from 76 to 424.
    const double pad = std::max(12.0, 2 * medianFloat64(textLineGutterHeights(cl.items)));
    out.push_back({cl.median(), minTextLineGutterY(cl.items) - pad, maxTextLineGutterY(cl.items) + pad});
  }
  return out;
}

// Both centres must lie in the gutter's y range and strictly on opposite sides; a centre exactly
// on the gutter does not cross it.
bool textLinesCrossGutter(const std::vector<textLineGutter>& gutters, const BBox& a, const BBox& b) {
  const double ay = centerY(a), by = centerY(b), ax = centerX(a), bx = centerX(b);
  for (const auto& g : gutters) {
    if (ay < g.y1 || ay > g.y2 || by < g.y1 || by > g.y2) continue;
    if ((ax < g.centerX && bx > g.centerX) || (ax > g.centerX && bx < g.centerX)) return true;
  }
  return false;
}

// Side 1 is left of the gutter and 2 is right. A box that comes within the margin of a gutter or
// spans it gets no side from that gutter, as with a heading across both columns. Among several
// gutters the nearest edge wins, the earlier one on a tie.
GutterSide textLineGutterSideForBBox(const std::vector<textLineGutter>& gutters, const BBox& box) {
  const double cy = centerY(box);
  const double margin = std::max(1.5, 0.18 * rectHeight(box));
  GutterSide best;
  for (std::size_t i = 0; i < gutters.size(); ++i) {
    const auto& g = gutters[i];
    if (cy < g.y1 || cy > g.y2) continue;
    int side = 0;
    double d = 0;
    if (box[2] <= g.centerX - margin) {
      side = 1;
      d = g.centerX - box[2];
    } else if (box[0] >= g.centerX + margin) {
      side = 2;
      d = box[0] - g.centerX;
    } else {
      continue;
    }
    if (!best.found || d < best.distance) best = {static_cast<int>(i), side, true, d};
  }
  return best;
}

std::string baseTextLineColumnScope(std::string_view column_id) {
  std::string_view s = core::TrimSpace(column_id);
  // npos is the largest value, so min gives the earlier marker, or npos when there is neither.
  // "c2__local1_c2" becomes "c2", which keeps repeated scoping from piling up suffixes.
  const std::size_t cut = std::min(s.find("__local"), s.find("__split"));
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  return std::string(core::TrimSpace(s));
}

std::string textItemSplitID(std::string_view id, std::string_view suffix) {
  const std::string_view t = core::TrimSpace(id);
  if (t.empty()) return std::string(suffix);
  return std::string(t) + "_" + std::string(suffix);
}

bool isExplicitOCRColumnSeparatorRune(char32_t c) {
  return c == U'|' || c == U'\uFF5C' || c == U'\u4E28' || c == U'\u2503' || c == U'\u2502';
}

// Cuts the line at the separator nearest the middle of its text and shares its box between the
// halves. The result stays unsplit for text under 10 characters, a box without width or height, or
// no separator with at least two characters on both sides after trimming.
LineSplit splitExplicitOCRColumnSeparatorLine(const TextItem& line, int page, std::string_view source) {
  const auto runes = runesOf(normalizeLineText(line.Text));
  const std::size_t n = runes.size();
  if (n < 10) return {};
  const BBox box = normalizeBBox(line.Box);
  if (rectWidth(box) == 0 || rectHeight(box) == 0) return {};
  std::ptrdiff_t best = -1;
  double best_d = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!isExplicitOCRColumnSeparatorRune(runes[i])) continue;
    if (core::RuneCount(core::TrimSpace(textOfRunes(runes, 0, i))) < 2) continue;
    if (core::RuneCount(core::TrimSpace(textOfRunes(runes, i + 1, n))) < 2) continue;
    // In 21 characters the middle is index 10, so separators at 4 and 12 score 6 and 2 and the cut
    // falls at 12. On a tie the earlier one stays.
    const double d = std::fabs(static_cast<double>(i) - (static_cast<double>(n) - 1) / 2);
    if (best < 0 || d < best_d) {
      best = static_cast<std::ptrdiff_t>(i);
      best_d = d;
    }
  }
  if (best < 0) return {};
  const auto at = static_cast<std::size_t>(best);
  std::vector<double> weights;
  double total = 0;
  for (char32_t r : runes) {
    weights.push_back(textIndexRuneWeight(r));
    total += weights.back();
  }
  // Adding 0.5 aims at the middle of the separator itself, with characters counted by their
  // weights and not as equally wide.
  const double x = textIndexRuneBoundaryX(weights, total, static_cast<double>(at) + 0.5, box);
  const double gap = std::min(0.035 * rectWidth(box), std::max(2.0, 0.35 * rectHeight(box)));
  // The 0.01 limits keep a half from turning inside out when the cut falls close to the line's
  // edge.
  const BBox lbox{box[0], box[1], std::max(box[0] + 0.01, x - gap / 2), box[3]};
  const BBox rbox{std::min(box[2] - 0.01, x + gap / 2), box[1], box[2], box[3]};
  if (rectWidth(lbox) == 0 || rectWidth(rbox) == 0) return {};
  const std::string base =
      firstNonEmptyString({line.ColumnID, line.RegionID, fmtScope("p%d_", page, source)});
  auto half = [&](const char* suffix, std::string text, const BBox& b) {
    TextItem h = line;
    h.ID = textItemSplitID(line.ID, suffix);
    h.LineID = textItemSplitID(line.LineID, suffix);
    h.Text = std::move(text);
    h.Box = b;
    // Word, block and character data describe the uncut line and would be wrong for a half; the
    // remaining fields are inherited.
    h.WordID.clear();
    h.BlockID.clear();
    h.Chars.clear();
    h.ColumnID = base + "__" + suffix;
    return h;
  };
  LineSplit s;
  s.left = half("split_c1", std::string(core::TrimSpace(textOfRunes(runes, 0, at))), lbox);
  s.right = half("split_c2", std::string(core::TrimSpace(textOfRunes(runes, at + 1, n))), rbox);
  s.split = true;
  return s;
}

// Halves take the place of their line, left before right, and are not examined again, so a line is
// cut at most once.
std::vector<TextItem> splitOCRLinesAtExplicitColumnSeparators(const std::vector<TextItem>& lines, int page,
                                                              std::string_view source) {
  std::vector<TextItem> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    auto s = splitExplicitOCRColumnSeparatorLine(l, page, source);
    if (s.split) {
      out.push_back(std::move(s.left));
      out.push_back(std::move(s.right));
    } else {
      out.push_back(l);
    }
  }
  return out;
}

// Lines without a clear side keep their ColumnID. On page 3, a line without column or region to
// the right of the first gutter becomes "page-3__local1_c2".
std::vector<TextItem> assignTextLineLocalColumnScopes(const std::vector<TextItem>& lines, int page) {
  const auto gutters = repeatedTextLineGutters(lines);
  if (gutters.empty()) return lines;
  std::vector<TextItem> out = lines;
  for (auto& l : out) {
    const BBox box = normalizeBBox(l.Box);
    if (rectWidth(box) <= 0 || rectHeight(box) <= 0) continue;
    const GutterSide side = textLineGutterSideForBBox(gutters, box);
    if (!side.found) continue;
    const std::string base =
        firstNonEmptyString({baseTextLineColumnScope(l.ColumnID), l.RegionID, fmtScope("page-%d", page)});
    l.ColumnID = base + "__local" + std::to_string(side.index + 1) + "_c" + std::to_string(side.side);
  }
  return out;
}

// Decides by geometry whether a line may join a block, looking at the block's latest line and its
// overall bounds. Lines on one row are judged by their horizontal gap, others by their vertical
// one.
bool textLineFitsBlock(const std::vector<textLineGutter>& gutters, std::string_view source, const BBox& last0,
                       const BBox& bounds0, const BBox& line0) {
  const BBox L = normalizeBBox(last0), B = normalizeBBox(bounds0), N = normalizeBBox(line0);
  if (textLinesCrossGutter(gutters, L, N)) return false;
  const double hl = rectHeight(L), hn = rectHeight(N), wl = rectWidth(L), wn = rectWidth(N);
  const double min_h = std::max(1.0, std::min(hl, hn)), max_h = std::max(hl, hn);
  const double min_w = std::max(1.0, std::min(wl, wn)), max_w = std::max(wl, wn);
  const double align = std::max(8.0, 1.35 * min_h);
  // Agreement of either the left or the right edges is enough, so indented or right-aligned text
  // still matches; for a height of 10 the tolerance is 13.5.
  const bool aligned = std::min(std::fabs(L[0] - N[0]), std::fabs(B[0] - N[0])) <= align ||
                       std::min(std::fabs(L[2] - N[2]), std::fabs(B[2] - N[2])) <= align;
  const bool same_row = verticalOverlapRatio(L, N) >= 0.35 || std::fabs(centerY(L) - centerY(N)) <= 0.65 * min_h;
  if (same_row) {
    if (max_h / min_h > 2) return false;
    const double g = horizontalGap(L, N);
    // With heights of 10, pieces of one row may be up to 20 apart.
    if (g > std::max(12.0, 2 * min_h)) return false;
    if (g > 0) return true;
    if (max_w / min_w <= 2.2) return true;
    return aligned;
  }
  // Works whichever of the two lines comes first. Boxes that overlap give a negative distance,
  // which passes the limit below.
  const double vgap = L[1] - N[3] >= 0 ? L[1] - N[3] : N[1] - L[3];
  const double limit = source == "ocr" ? std::max(10.0, 1.35 * min_h) : std::max(18.0, 6 * min_h);
  if (vgap > limit) return false;
  if (max_w / min_w > 2.2) return aligned;
  return aligned || horizontalOverlapRatio(B, N) >= 0.55;
}

// Lower is better. Vertical distance counts in full and sideways differences little: left edges 10
// apart, centres 14 apart and no gap score 2 + 14 = 16.
double textLineBlockScore(const BBox& last0, const BBox& bounds0, const BBox& line0) {
  const BBox L = normalizeBBox(last0), B = normalizeBBox(bounds0), N = normalizeBBox(line0);
  return 0.2 * std::min(std::fabs(L[0] - N[0]), std::fabs(B[0] - N[0])) + std::fabs(centerY(L) - centerY(N)) +
         0.1 * horizontalGap(L, N);
}

// Gives a line to the best-scoring block of its scope that accepts it, or opens a new one. Lines
// are taken in the order given, and that order shapes the blocks, since a block's latest line
// steers what it accepts next.
std::vector<TextItem> assignTextLineBlocks(std::vector<TextItem> lines, int page, std::string_view source) {
  struct Block {
    std::string id;
    BBox bounds{}, last{};
  };
  const auto gutters = repeatedTextLineGutters(lines);
  // Page 3 with source "ocr" numbers its blocks "p3_ob1", "p3_ob2" and so on across all scopes; an
  // empty source gives "p3_b1".
  const std::string prefix = "p" + std::to_string(page) + "_" + (source.empty() ? "" : std::string(1, source[0])) + "b";
  std::vector<Block> blocks;
  // Blocks by layout scope, in creation order: a line is only ever compared with blocks of
  // its own scope (textItemsSameLayoutScope: the column when either has one, else the
  // region), so the others need not be looked at.
  std::unordered_map<std::string, std::vector<std::size_t>> by_scope;
  for (auto& l : lines) {
    const std::string_view region = core::TrimSpace(l.RegionID), column = core::TrimSpace(l.ColumnID);
    // The leading letter keeps a region and a column of the same name apart.
    std::string key = column.empty() ? "r" + std::string(region) : "c" + std::string(column);
    std::vector<std::size_t>& scoped = by_scope[key];
    Block* best = nullptr;
    double best_score = 0;
    for (std::size_t bi : scoped) {
      Block& b = blocks[bi];
      if (!textLineFitsBlock(gutters, source, b.last, b.bounds, l.Box)) continue;
      const double score = textLineBlockScore(b.last, b.bounds, l.Box);
      // The strict comparison leaves a tie with the block created earlier.
      if (!best || score < best_score) {
        best = &b;
        best_score = score;
      }
    }
    if (!best) {
      Block b;
      b.id = prefix + std::to_string(blocks.size() + 1);
      b.bounds = l.Box;
      blocks.push_back(std::move(b));
      // Scopes store indexes, not pointers, because growing blocks may move its elements; for the
      // same reason best is set after the push.
      scoped.push_back(blocks.size() - 1);
      best = &blocks.back();
    }
    l.BlockID = best->id;
    best->bounds = unionBBox(best->bounds, l.Box);
    // This is the line added most recently, not the one furthest down the page.
    best->last = l.Box;
  }
  return lines;
}

}  // namespace tarnwick::pdfindex
