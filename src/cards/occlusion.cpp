/*
 * Finds coloured places on a PDF page: runs of characters in a wanted text colour, and filled
 * highlight bands in the page's rendered image. Both scans give candidates with boxes in page
 * units, so their results can be put in one list for the dedupe step, which merges overlapping
 * ones and close ones of the same colour, page by page. Colours and tolerance have normalisers of
 * their own; the scans do not call them and use what they are given. The rect helpers underneath
 * expect X1 <= X2 and Y1 <= Y2, and nothing is kept between calls.
 */
#include "cards/occlusion.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/stable_sort.h"
#include "core/unicode.h"

namespace tarnwick::cards {

namespace {

// Returns -1 for a character that is no hex digit, which parseHexRGB tests before using the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Straight-line distance in RGB, from 0 to about 441.7 between black and white. Tolerances are
// measured on this scale, so one of 255 still does not match every pair of colours.
double distance(const rgb& a, const rgb& b) {
  const double dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
  return std::sqrt(dr * dr + dg * dg + db * db);
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::OrderedJson rectJSON(const PDFAnnotationRectX& r) {
  core::OrderedJson j;
  j["x1"] = r.X1;
  j["y1"] = r.Y1;
  j["x2"] = r.X2;
  j["y2"] = r.Y2;
  return j;
}

}  // namespace

core::OrderedJson ToJSON(const pdfSmartOcclusionCandidate& c) {
  core::OrderedJson j;
  j["id"] = c.ID;
  j["detector"] = c.Detector;
  j["pageNumber"] = c.PageNumber;
  // A size of 0 means the page size is not known; the key is then left out rather than written as
  // zero.
  if (c.PageWidth != 0) j["pageWidth"] = c.PageWidth;
  if (c.PageHeight != 0) j["pageHeight"] = c.PageHeight;
  core::OrderedJson rects = core::OrderedJson::array();
  for (const auto& r : c.Rects) rects.push_back(rectJSON(r));
  j["rects"] = std::move(rects);
  j["anchorRect"] = rectJSON(c.AnchorRect);
  j["color"] = c.Color;
  j["text"] = c.Text;
  return j;
}

// Takes six hex digits, or eight of which the last two are dropped unread, with or without a
// leading '#'. "#ff8000cc" gives {255, 128, 0}. Any other length or a character that is no digit
// gives nullopt, which callers treat as "no colour".
std::optional<rgb> parseHexRGB(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  text = core::TrimSpace(text);
  if (text.size() == 8) text = text.substr(0, 6);
  if (text.size() != 6) return std::nullopt;
  rgb out{};
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = hi * 16 + lo;
  }
  return out;
}

// The single text colour is used only when the list is empty, not when its entries all turn out
// unreadable. Entries are lowercased before the duplicate test, so "#FF0000" and "#ff0000" count
// once; the first one's place is kept.
std::vector<std::string> normalizeSmartColors(const std::vector<std::string>& colors, std::string_view text_color) {
  std::vector<std::string> source = colors;
  if (source.empty() && !core::TrimSpace(text_color).empty()) source.emplace_back(text_color);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;  // a long list stays linear
  for (const std::string& raw : source) {
    std::string c = core::ToLower(core::TrimSpace(raw));
    if (!parseHexRGB(c) || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

int normalizeOcclusionTolerance(int64_t tolerance) {
  if (tolerance <= 0) return kDefaultOcclusionTolerance;
  // The clamp is done in 64 bits before the cast, so a huge value becomes 255 instead of being cut
  // to some other int. It also keeps the squared tolerance in the highlight scan small: 255 * 255
  // is 65025.
  return static_cast<int>(std::min<int64_t>(tolerance, 255));
}

namespace {

// With a target, the colour must lie within the tolerance. Without one, any clearly coloured and
// not too dark character passes: {200, 30, 30} has a spread of 170 and matches, the grey {120,
// 120, 130} has 10 and does not, and {60, 0, 0} fails because its highest channel is below 88.
bool parsedColorMatches(const std::optional<rgb>& c, const std::optional<rgb>& target, int tolerance) {
  if (!c) return false;
  if (target) return distance(*c, *target) <= tolerance;
  const int hi = std::max({(*c)[0], (*c)[1], (*c)[2]});
  const int lo = std::min({(*c)[0], (*c)[1], (*c)[2]});
  return hi - lo >= 54 && hi >= 88;
}

}  // namespace

bool smartTextColorMatches(std::string_view char_color, const std::optional<rgb>& target, int tolerance) {
  return parsedColorMatches(parseHexRGB(char_color), target, tolerance);
}

// Returns an index into colors. The strict comparison gives a tie to the earlier colour, so the
// list order matters; nullopt means that no colour is within the tolerance.
std::optional<std::size_t> closestSmartColor(const rgb& pixel, const std::vector<rgb>& colors, int tolerance) {
  std::optional<std::size_t> best;
  double best_d = 0;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    const double d = distance(pixel, colors[i]);
    if (d > tolerance) continue;
    if (!best || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

// Weighted brightness separates pale marker fills from text colours: yellow {255, 255, 0} gives
// 225.9 and passes, pure red gives 76.2 and does not.
bool isSmartHighlightFillColor(const rgb& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2] >= 165; }

// Sorts the corners, so the result has X1 <= X2 and Y1 <= Y2 whichever way the vertical axis of
// the input runs. The area, gap and union helpers rely on that order.
PDFAnnotationRectX pdfTextRectToAnnotationRect(double left, double top, double right, double bottom) {
  return {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

PDFAnnotationRectX pdfAnnotationRectsBounds(const std::vector<PDFAnnotationRectX>& rects) {
  if (rects.empty()) return {};
  // Starts from the first rect, not from a zero one, which would pull the origin into the bounds.
  PDFAnnotationRectX out = rects.front();
  for (const auto& r : rects) out = pdfSmartRectUnion(out, r);
  return out;
}

// Each side is clamped by itself. Rects apart on both axes have an intersection with two negative
// sides, whose product would otherwise count as a positive area.
double pdfSmartRectArea(const PDFAnnotationRectX& r) { return std::max(0.0, r.X2 - r.X1) * std::max(0.0, r.Y2 - r.Y1); }

double pdfSmartRectIntersectionArea(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b) {
  return pdfSmartRectArea({std::max(a.X1, b.X1), std::max(a.Y1, b.Y1), std::min(a.X2, b.X2), std::min(a.Y2, b.Y2)});
}

PDFAnnotationRectX pdfSmartRectUnion(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b) {
  return {std::min(a.X1, b.X1), std::min(a.Y1, b.Y1), std::max(a.X2, b.X2), std::max(a.Y2, b.Y2)};
}

// Measured against the smaller rect, so a small box inside a large one scores 1: 2x2 within 10x10
// is 4 / 4. A rect without area gives 0 and avoids the division.
double pdfSmartRectOverlapRatio(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b) {
  const double smaller = std::min(pdfSmartRectArea(a), pdfSmartRectArea(b));
  if (smaller <= 0) return 0;
  return pdfSmartRectIntersectionArea(a, b) / smaller;
}

// Not symmetric: the share of a that b covers. With a 10x10 and b a 2x2 box inside it the result
// is 0.04; with the two swapped it is 1.
double pdfSmartRectContainedRatio(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b) {
  const double area = pdfSmartRectArea(a);
  if (area <= 0) return 0;
  return pdfSmartRectIntersectionArea(a, b) / area;
}

// Two ways to be neighbours: side by side on one line, or stacked on successive lines. Gaps are
// limited by the taller box's height, so the rule scales with text size: for boxes 12 high, up to
// 19.2 sideways or 14.4 vertically. The overlap on the other axis must reach 35% of the smaller
// box.
bool pdfSmartRectsAreDenseNeighbors(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b) {
  const double wa = a.X2 - a.X1, ha = a.Y2 - a.Y1, wb = b.X2 - b.X1, hb = b.Y2 - b.Y1;
  if (wa <= 0 || ha <= 0 || wb <= 0 || hb <= 0) return false;
  const double min_h = std::min(ha, hb), max_h = std::max(ha, hb), min_w = std::min(wa, wb);
  const double x_gap = std::max(0.0, std::max(a.X1, b.X1) - std::min(a.X2, b.X2));
  const double y_gap = std::max(0.0, std::max(a.Y1, b.Y1) - std::min(a.Y2, b.Y2));
  const double y_overlap = std::max(0.0, std::min(a.Y2, b.Y2) - std::max(a.Y1, b.Y1));
  const double x_overlap = std::max(0.0, std::min(a.X2, b.X2) - std::max(a.X1, b.X1));
  if (y_overlap >= 0.35 * min_h && x_gap <= 1.6 * max_h) return true;
  return x_overlap >= 0.35 * min_w && y_gap <= 1.2 * max_h;
}

// Asks whether next continues the line to the right of prev, so the argument order matters. For
// characters 10 high, the centres may differ by 7.5 and the gap may run from -4.5, a slight
// overlap, to 18. A jump back to the start of a new line gives a large negative gap and fails.
bool smartTextRectsAdjacent(const PDFAnnotationRectX& prev, const PDFAnnotationRectX& next) {
  double a = std::max(prev.Y2 - prev.Y1, next.Y2 - next.Y1);
  // Boxes without height would make every limit zero, so a height of 10 stands in.
  if (a <= 0) a = 10;
  const double centre_gap = std::abs((prev.Y1 + prev.Y2) / 2 - (next.Y1 + next.Y2) / 2);
  if (centre_gap > 0.75 * a) return false;
  const double gap = next.X1 - prev.X2;
  return gap >= -0.45 * a && gap <= 1.8 * a;
}

namespace {

// The colour of each character of the page, parsed once for all the runs over it.
std::vector<std::optional<rgb>> parsedCharColors(const occlusionPageText& text) {
  std::vector<std::optional<rgb>> out;
  out.reserve(text.Chars.size());
  for (const occlusionPageChar& ch : text.Chars) out.push_back(parseHexRGB(ch.Color));
  return out;
}

// Walks the characters in page order and collects matching ones into groups, starting a new group
// when a box does not follow the last one. char_colors must run parallel to text.Chars. An empty
// colour and an unreadable one both leave no target, which selects the clearly-coloured rule in
// parsedColorMatches.
std::vector<pdfSmartOcclusionCandidate> textColorRun(int page, const occlusionPageText& text,
                                                     const std::vector<std::optional<rgb>>& char_colors,
                                                     std::string_view color, int tolerance) {
  const std::optional<rgb> target = color.empty() ? std::nullopt : parseHexRGB(color);
  struct group {
    std::vector<PDFAnnotationRectX> rects;
    std::string text;
    std::string color;
  };
  std::vector<group> groups;
  bool open = false;
  // A blank between two characters of a group stays in its text as one space (the words of
  // a coloured phrase are not run together); blanks take no box.
  bool blank = false;
  for (std::size_t i = 0; i < text.Chars.size(); ++i) {
    const occlusionPageChar& ch = text.Chars[i];
    if (core::TrimSpace(ch.Text).empty()) {
      blank = blank || !ch.Text.empty();
      continue;
    }
    // A character of another colour is passed over without closing the group; whether the next
    // match joins is decided only by its distance from the last matching box.
    if (!parsedColorMatches(char_colors[i], target, tolerance)) continue;
    const PDFAnnotationRectX box = pdfTextRectToAnnotationRect(ch.Left, ch.Top, ch.Right, ch.Bottom);
    if (!open || !smartTextRectsAdjacent(groups.back().rects.back(), box)) {
      // The group carries its first character's own colour, not the colour asked for, which may
      // differ from it within the tolerance.
      groups.push_back({{}, {}, trimmed(ch.Color)});
      open = true;
    } else if (blank) {
      groups.back().text += ' ';
    }
    // Cleared for a new group as well, so a blank before its first character does not reach its
    // text.
    blank = false;
    groups.back().rects.push_back(box);
    groups.back().text += ch.Text;
  }
  std::vector<pdfSmartOcclusionCandidate> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pdfSmartOcclusionCandidate c;
    c.ID = fmt::format("pdf-smart-{}-{}", page, i + 1);
    c.Detector = "text_color";
    c.PageNumber = page;
    c.PageWidth = text.Width;
    c.PageHeight = text.Height;
    c.Rects = std::move(groups[i].rects);
    // Taken from c.Rects, because the group's own list has just been moved from.
    c.AnchorRect = pdfAnnotationRectsBounds(c.Rects);
    c.Color = std::move(groups[i].color);
    c.Text = trimmed(groups[i].text);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<pdfSmartOcclusionCandidate> scanPDFTextColorOcclusions(int page, const occlusionPageText& text,
                                                                   std::string_view color, int tolerance) {
  return textColorRun(page, text, parsedCharColors(text), color, tolerance);
}

// The character colours are parsed once and shared by all the passes. Results follow the order of
// colors, and a character within tolerance of two of them is found in both passes. An empty list
// means one pass without a target.
std::vector<pdfSmartOcclusionCandidate> scanPDFTextColorOcclusionsForColors(int page, const occlusionPageText& text,
                                                                            const std::vector<std::string>& colors,
                                                                            int tolerance) {
  const std::vector<std::optional<rgb>> char_colors = parsedCharColors(text);
  if (colors.empty()) return textColorRun(page, text, char_colors, "", tolerance);
  std::vector<pdfSmartOcclusionCandidate> out;
  for (const std::string& c : colors) {
    auto found = textColorRun(page, text, char_colors, c, tolerance);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

std::vector<pdfSmartOcclusionCandidate> scanPDFHighlightBlockOcclusions(int page, const occlusionPageText& text,
                                                                        const occlusionImage& image,
                                                                        const std::vector<std::string>& colors,
                                                                        int tolerance) {
  const int W = image.Width, H = image.Height;
  const double PW = text.Width, PH = text.Height;
  // Sizes are later used as divisors and the pixels are read by plain offsets, so both are checked
  // here. The needed byte count is computed in size_t, since width * height * 3 can exceed an int.
  if (W <= 0 || H <= 0 || PW <= 0 || PH <= 0 ||
      image.RGB.size() < static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 3) {
    return {};
  }
  // The two lists run in parallel: a label i from the search below stands for fills[i] and is
  // reported as fill_names[i], in the caller's spelling.
  std::vector<std::string> fill_names;
  std::vector<rgb> fills;
  for (const std::string& c : colors) {
    const auto parsed = parseHexRGB(c);
    if (parsed && isSmartHighlightFillColor(*parsed)) {
      fill_names.push_back(c);
      fills.push_back(*parsed);
    }
  }
  if (fills.empty()) return {};

  // Cells of 3x3 pixels, each labelled by its top-left pixel's nearest fill colour. Squared
  // whole-number distances order and bound exactly as the distances do. A page has far
  // fewer colours than cells (most of it is paper), so each colour's label is remembered
  // and the search over the fill colours runs about once per colour, however many there are.
  const int cols = std::max(1, (W + 2) / 3), rows = std::max(1, (H + 2) / 3);
  const int limit = tolerance * tolerance;
  const int nfills = static_cast<int>(fills.size());
  auto nearest = [&](const uint8_t* p) {
    int best = -1, best_d = 0;
    for (int i = 0; i < nfills; ++i) {
      const int dr = p[0] - fills[i][0], dg = p[1] - fills[i][1], db = p[2] - fills[i][2];
      const int d = dr * dr + dg * dg + db * db;
      if (d <= limit && (best < 0 || d < best_d)) best = i, best_d = d;
    }
    return best;
  };
  struct remembered {
    uint32_t colour = UINT32_MAX;  // no colour of 24 bits
    int label = -1;
  };
  constexpr int kRememberBits = 12;
  std::vector<remembered> memo(std::size_t{1} << kRememberBits);
  std::vector<int> label(static_cast<std::size_t>(cols) * rows, -1);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = image.RGB.data() + static_cast<std::size_t>(std::min(3 * r, H - 1)) * W * 3;
    int* out_row = label.data() + static_cast<std::size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      const uint8_t* p = row + static_cast<std::size_t>(std::min(3 * c, W - 1)) * 3;
      const uint32_t colour = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      // The product's top 12 bits choose one of 4096 slots. Colours that share a slot overwrite
      // each other, and the stored colour is compared before the label is used, so a clash costs a
      // repeated search but cannot give a wrong label.
      remembered& m = memo[(colour * 2654435761u) >> (32 - kRememberBits)];
      if (m.colour != colour) m = {colour, nearest(p)};
      out_row[c] = m.label;
    }
  }

  // Regions: breadth-first over the 4 neighbours of one label; a visited cell's label
  // is cleared, so it neither starts nor joins another region.
  std::vector<pdfSmartOcclusionCandidate> out;
  std::vector<int> queue;
  for (int start = 0; start < static_cast<int>(label.size()); ++start) {
    if (label[start] < 0) continue;
    const int want = label[start];
    // The bounds start inside out, so the first cell taken from the queue sets all four.
    int n = 0, c0 = cols, c1 = -1, r0 = rows, r1 = -1;
    label[start] = -1;
    queue.assign(1, start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int at = queue[head];
      const int r = at / cols, c = at % cols;
      ++n;
      c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
      // Clears the label on entry to the queue, not on leaving it; a cell reached from two sides
      // would otherwise be queued and counted twice.
      auto visit = [&](int k) {
        if (label[k] == want) {
          label[k] = -1;
          queue.push_back(k);
        }
      };
      // The column tests matter because cells lie in one flat array: without them, the left
      // neighbour of a row's first cell would be the last cell of the row above.
      if (c > 0) visit(at - 1);
      if (c + 1 < cols) visit(at + 1);
      if (r > 0) visit(at - cols);
      if (r + 1 < rows) visit(at + cols);
    }
    const int left = 3 * c0, top = 3 * r0;
    // The last cell may reach past the image: at width 10, column 3 would end at pixel 12 and is
    // cut back to 10.
    const int right = std::min(W, 3 * c1 + 3), bottom = std::min(H, 3 * r1 + 3);
    const double w = static_cast<double>(right - left) / W * PW;
    const double h = static_cast<double>(bottom - top) / H * PH;
    const int box_cells = std::max(1, (c1 - c0 + 1) * (r1 - r0 + 1));
    if (n < 12 || right - left <= 8 || bottom - top <= 4) continue;
    // Drops thin or ragged shapes that fill little of their box: 12 cells in a box of 10 by 5 give
    // 0.24 and stay, in one of 10 by 6 they give 0.2 and go.
    if (static_cast<double>(n) / box_cells < 0.22) continue;
    // Keeps band shapes only. On a page of 600 by 800, the width must be 9 to 552, the height 3.2
    // to 64, and the width at least 1.25 times the height.
    if (w < 0.015 * PW || w > 0.92 * PW || h < 0.004 * PH || h > 0.08 * PH || w < 1.25 * h) continue;
    pdfSmartOcclusionCandidate cand;
    cand.ID = fmt::format("pdf-smart-block-{}-{}", page, out.size() + 1);
    cand.Detector = "highlight_block";
    cand.PageNumber = page;
    cand.PageWidth = PW;
    cand.PageHeight = PH;
    // Image rows count down from the top while page y grows upwards, so bottom becomes Y1 and top
    // becomes Y2. With H 1000 and PH 800, rows 300 to 330 give Y1 = 800 - 264 = 536 and Y2 = 800 -
    // 240 = 560.
    const PDFAnnotationRectX box{static_cast<double>(left) / W * PW, PH - static_cast<double>(bottom) / H * PH,
                                 static_cast<double>(right) / W * PW, PH - static_cast<double>(top) / H * PH};
    cand.Rects = {box};
    cand.AnchorRect = box;
    cand.Color = fill_names[static_cast<std::size_t>(want)];
    out.push_back(std::move(cand));
  }
  return out;
}

// The size limit comes first and overrules the rest: two candidates whose union would cover more
// than 22% of the page stay apart, however much they overlap. On 600 by 800 that is 105600 square
// units. With no page size known the limit is not applied. Beyond overlap, only candidates of the
// same non-empty colour merge by being near.
bool shouldMergePDFSmartOcclusion(const pdfSmartOcclusionCandidate& a, const pdfSmartOcclusionCandidate& b) {
  if (a.PageNumber != b.PageNumber) return false;
  const double page_area = std::max(a.PageWidth * a.PageHeight, b.PageWidth * b.PageHeight);
  if (page_area > 0 && pdfSmartRectArea(pdfSmartRectUnion(a.AnchorRect, b.AnchorRect)) > 0.22 * page_area) {
    return false;
  }
  if (pdfSmartRectOverlapRatio(a.AnchorRect, b.AnchorRect) >= 0.55 ||
      pdfSmartRectContainedRatio(a.AnchorRect, b.AnchorRect) >= 0.82 ||
      pdfSmartRectContainedRatio(b.AnchorRect, a.AnchorRect) >= 0.82) {
    return true;
  }
  const std::string ca = core::ToLower(core::TrimSpace(a.Color)), cb = core::ToLower(core::TrimSpace(b.Color));
  return !ca.empty() && ca == cb && pdfSmartRectsAreDenseNeighbors(a.AnchorRect, b.AnchorRect);
}

// The first argument leads: its id, page number and, unless empty, its colour survive, and its
// text comes first. The separate rects are given up for the one union box.
pdfSmartOcclusionCandidate mergePDFSmartOcclusion(const pdfSmartOcclusionCandidate& a,
                                                  const pdfSmartOcclusionCandidate& b) {
  pdfSmartOcclusionCandidate out = a;
  out.AnchorRect = pdfSmartRectUnion(a.AnchorRect, b.AnchorRect);
  out.Rects = {out.AnchorRect};
  out.PageWidth = std::max(a.PageWidth, b.PageWidth);
  out.PageHeight = std::max(a.PageHeight, b.PageHeight);
  if (out.Color.empty()) out.Color = b.Color;
  if (!b.Text.empty() && a.Text.find(b.Text) == std::string::npos) {
    // Joined by one blank; a band without text of its own takes the phrase as it is.
    const std::string first = trimmed(a.Text), second = trimmed(b.Text);
    out.Text = first.empty() ? second : second.empty() ? first : first + " " + second;
  }
  // Names already contained are not added again, so "highlight_block+text_color" merged with
  // another "text_color" stays as it is. Trimming '+' covers a first candidate without a detector
  // name.
  if (!b.Detector.empty() && a.Detector.find(b.Detector) == std::string::npos) {
    std::string joined = a.Detector + "+" + b.Detector;
    std::size_t s = 0, e = joined.size();
    while (s < e && joined[s] == '+') ++s;
    while (e > s && joined[e - 1] == '+') --e;
    out.Detector = joined.substr(s, e - s);
  }
  return out;
}

// Greedy: each candidate merges into the first kept one that accepts it, or is kept itself. Large
// areas come first within a page, so small pieces are folded into the bigger box, which keeps its
// id. A kept box grows with each merge, and later candidates are tested against the grown box.
std::vector<pdfSmartOcclusionCandidate> dedupePDFSmartOcclusions(std::vector<pdfSmartOcclusionCandidate> candidates) {
  core::StableSort(candidates, [](const pdfSmartOcclusionCandidate& a, const pdfSmartOcclusionCandidate& b) {
    if (a.PageNumber != b.PageNumber) return a.PageNumber < b.PageNumber;
    const double aa = pdfSmartRectArea(a.AnchorRect), ab = pdfSmartRectArea(b.AnchorRect);
    if (std::abs(aa - ab) > 0.01) return aa > ab;
    if (a.AnchorRect.Y2 != b.AnchorRect.Y2) return a.AnchorRect.Y2 > b.AnchorRect.Y2;
    return a.AnchorRect.X1 < b.AnchorRect.X1;
  });
  std::vector<pdfSmartOcclusionCandidate> kept;
  for (auto& c : candidates) {
    // A box without area covers nothing and would only add its text to a neighbour, so it is
    // dropped before the comparison.
    if (pdfSmartRectArea(c.AnchorRect) <= 0) continue;
    bool merged = false;
    for (auto& k : kept) {
      if (shouldMergePDFSmartOcclusion(k, c)) {
        k = mergePDFSmartOcclusion(k, c);
        merged = true;
        break;
      }
    }
    if (!merged) kept.push_back(std::move(c));
  }
  // Sorted anew because the first order went by size and merging has moved the boxes. The result
  // runs by page, then from the top down (higher Y2 first), then from left to right.
  core::StableSort(kept, [](const pdfSmartOcclusionCandidate& a, const pdfSmartOcclusionCandidate& b) {
    if (a.PageNumber != b.PageNumber) return a.PageNumber < b.PageNumber;
    if (a.AnchorRect.Y2 != b.AnchorRect.Y2) return a.AnchorRect.Y2 > b.AnchorRect.Y2;
    return a.AnchorRect.X1 < b.AnchorRect.X1;
  });
  return kept;
}

}  // namespace tarnwick::cards
