/*
 * Builds a page's text lines from positioned runs, with the box, spacing and text helpers feeding
 * mergeTextItemsIntoLines. That function cleans the items, groups neighbours in input order, sorts
 * the groups, writes one line per group and hands the result to assignTextLineBlocks. An item is
 * compared only with the line opened last, so the order of the input decides what can join. Boxes
 * are x1, y1, x2, y2 with y growing upwards.
 */
#include "pdfindex/text_lines.h"

#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "pdfindex/text_blocks.h"

namespace tarnwick::pdfindex {

// A reversed box measures 0 here, which is how the merge comes to drop it.
double rectWidth(const BBox& b) { return std::max(0.0, b[2] - b[0]); }
double rectHeight(const BBox& b) { return std::max(0.0, b[3] - b[1]); }

double horizontalGap(const BBox& a, const BBox& b) {
  if (a[2] < b[0]) return b[0] - a[2];
  if (a[0] > b[2]) return a[0] - b[2];
  return 0;
}

// The share is of the smaller height, so a small mark beside tall text can still score 1. Heights
// 10 and 4 sharing 3 points give 0.75. The floor of 1 prevents division by zero.
double verticalOverlapRatio(const BBox& a, const BBox& b) {
  const double overlap = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (overlap <= 0) return 0;
  return overlap / std::max(1.0, std::min(rectHeight(a), rectHeight(b)));
}

double horizontalOverlapRatio(const BBox& a, const BBox& b) {
  const double overlap = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  if (overlap <= 0) return 0;
  return overlap / std::max(1.0, std::min(rectWidth(a), rectWidth(b)));
}

BBox unionBBox(const BBox& a, const BBox& b) {
  return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
}

double medianFloat64(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool isCJK(char32_t c) {
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF)) return true;
  if (c < 0x2E80) return false;  // no Han character below the CJK radicals
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    out.push_back(core::DecodeRune(s, i, &len));
    i += len;
  }
  return out;
}

// The range is half-open, and an end past the list is clipped.
std::string textOfRunes(const std::vector<char32_t>& runes, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < runes.size(); ++i) core::AppendRune(out, runes[i]);
  return out;
}

std::string normalizeItemText(std::string_view text) {
  // The ASCII white-space runs of the text ("\t\n\f\r " and line breaks) as one space.
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if (space) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return std::string(core::TrimSpace(out));
}

std::string normalizeLineText(std::string_view text) {
  const std::string s = normalizeItemText(text);
  std::string out;
  out.reserve(s.size());
  char32_t prev = 0;
  bool have_prev = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const char32_t r = core::DecodeRune(s, i, &len);
    i += len;
    // prev stays on the CJK character here. In "a 中 b" the first space is popped when 中 arrives
    // and the second is skipped, giving "a中b".
    if (r == ' ' && have_prev && isCJK(prev)) continue;
    if (isCJK(r) && have_prev && prev == ' ' && !out.empty() && out.back() == ' ') out.pop_back();
    core::AppendRune(out, r);
    prev = r;
    have_prev = true;
  }
  return std::string(core::TrimSpace(out));
}

bool lineItemsNeedSpace(const TextItem& p, const TextItem& c) {
  if (core::RuneCount(p.Text) != 1 || core::RuneCount(c.Text) != 1) return true;
  // The limit follows the smaller height: 2.8 points for two characters 10 high, but 1.25 for two
  // that are 4 high, where 0.28 would give 1.12.
  return horizontalGap(p.Box, c.Box) > std::max(1.25, 0.28 * std::max(1.0, std::min(rectHeight(p.Box), rectHeight(c.Box))));
}

std::string joinLineItems(const std::vector<TextItem>& items) {
  std::string out;
  const TextItem* prev = nullptr;
  for (const TextItem& it : items) {
    const std::string t = normalizeItemText(it.Text);
    if (t.empty()) continue;
    if (prev && lineItemsNeedSpace(*prev, it)) out += ' ';
    out += t;
    // Only items with text become prev, so an empty one between two characters does not hide their
    // gap.
    prev = &it;
  }
  return normalizeLineText(out);
}

bool textItemsSameLayoutScope(const TextItem& a, const TextItem& b) {
  const std::string_view ca = core::TrimSpace(a.ColumnID), cb = core::TrimSpace(b.ColumnID);
  // Once either item has a column, columns alone decide: an item without one does not match, and
  // regions are not looked at.
  if (!ca.empty() || !cb.empty()) return ca == cb;
  const std::string_view ra = core::TrimSpace(a.RegionID), rb = core::TrimSpace(b.RegionID);
  return (ra.empty() && rb.empty()) || ra == rb;
}

std::string layoutScopeSortKey(const TextItem& item) {
  const std::string_view r = core::TrimSpace(item.RegionID), c = core::TrimSpace(item.ColumnID);
  if (r.empty() && c.empty()) return {};
  std::string key(r);
  // The zero byte keeps region "a" with column "bc" apart from region "ab" with column "c".
  key += '\0';
  key += c;
  return key;
}

bool sameTextLineHorizontalBand(const BBox& a, const BBox& b) {
  const double gap = horizontalGap(a, b);
  if (gap <= 0) return true;
  // Two boxes 10 high may stand 12.5 points apart; below a height of 4.8 the 6-point floor
  // applies.
  return gap <= std::max(6.0, 1.25 * std::max(1.0, std::min(rectHeight(a), rectHeight(b))));
}

bool sameTextLine(double overlap, const BBox& a, const BBox& b) {
  if (!sameTextLineHorizontalBand(a, b)) return false;
  const double ha = rectHeight(a), hb = rectHeight(b);
  if (horizontalGap(a, b) > 0) {
    const double min_h = std::max(1.0, std::min(ha, hb));
    const double max_h = std::max(ha, hb);
    // Large text does not join much smaller text beside it: heights 24 and 10 fail, at a ratio of
    // 2.4. Boxes that overlap or touch horizontally skip this test.
    if (max_h > 18 && max_h / min_h > 2) return false;
  }
  if (overlap >= 0.42) return true;
  // This rescues small boxes: two that are 3 high with centres 2.4 apart overlap by only 0.2, yet
  // pass the 2.5-point floor.
  return std::fabs(centerY(a) - centerY(b)) <= std::max(2.5, 0.55 * std::min(ha, hb));
}

namespace {

// A line being gathered. It has at least one item from its creation, and box is the union of all
// its items' boxes.
struct WorkLine {
  std::vector<TextItem> items;
  BBox box{};
  std::string key;  // layoutScopeSortKey of the first member
};

}  // namespace

std::vector<TextItem> mergeTextItemsIntoLines(const std::vector<TextItem>& input, int page, std::string_view source) {
  std::vector<TextItem> items;
  items.reserve(input.size());
  for (const TextItem& it : input) {
    // A flow break is kept whatever its text or box, since its only effect below is to close the
    // current line.
    if (it.FlowBreak) {
      items.push_back(it);
      continue;
    }
    TextItem c = it;
    c.Text = normalizeItemText(c.Text);
    if (c.Text.empty() || rectWidth(c.Box) == 0 || rectHeight(c.Box) == 0) continue;
    items.push_back(std::move(c));
  }
  // Gutters are worked out from the whole page before any grouping, because each join below is
  // checked against them.
  const auto gutters = repeatedTextLineGutters(textLineGutterItemsForMerge(items));

  std::vector<WorkLine> lines;
  bool broken = false;
  for (TextItem& it : items) {
    if (it.FlowBreak) {
      broken = true;
      continue;
    }
    if (!broken && !lines.empty()) {
      WorkLine& last = lines.back();
      if (textItemsSameLayoutScope(last.items.front(), it) &&
          sameTextLine(verticalOverlapRatio(last.box, it.Box), last.box, it.Box) &&
          !textLinesCrossGutter(gutters, last.box, it.Box)) {
        last.box = unionBBox(last.box, it.Box);
        last.items.push_back(std::move(it));
        continue;
      }
    }
    WorkLine l;
    l.box = it.Box;
    l.key = layoutScopeSortKey(it);
    l.items.push_back(std::move(it));
    lines.push_back(std::move(l));
    broken = false;
  }

  // The 2-point tolerance on top edges makes this no strict weak order: the tolerant sort.
  core::StableSort(lines, [](const WorkLine& a, const WorkLine& b) {
    if (a.key != b.key) return a.key < b.key;
    // Tops 700 and 699 count as level, so the left edge decides; otherwise the higher line comes
    // first.
    if (std::fabs(a.box[3] - b.box[3]) > 2) return a.box[3] > b.box[3];
    return a.box[0] < b.box[0];
  });

  std::vector<TextItem> out;
  out.reserve(lines.size());
  const std::string initial = source.empty() ? std::string() : std::string(1, source[0]);
  int number = 0;
  for (WorkLine& l : lines) {
    // Counted before the empty-text skip, so ids may have gaps but still follow the sorted order.
    ++number;
    std::stable_sort(l.items.begin(), l.items.end(),
                     [](const TextItem& a, const TextItem& b) { return a.Box[0] < b.Box[0]; });
    std::string text = joinLineItems(l.items);
    if (text.empty()) continue;
    // Taken after the sort by left edge, so region, column and crop come from the leftmost member.
    const TextItem& first = l.items.front();
    TextItem line;
    line.ID = "p" + std::to_string(page) + "_" + initial + "l" + std::to_string(number);
    line.Page = page;
    line.Text = std::move(text);
    line.Box = l.box;
    double sum = 0;
    for (const auto& m : l.items) sum += m.Confidence;
    line.Confidence = sum / static_cast<double>(l.items.size());
    line.Source = std::string(source);
    line.LineID = line.ID;
    line.RegionID = std::string(core::TrimSpace(first.RegionID));
    line.ColumnID = std::string(core::TrimSpace(first.ColumnID));
    line.Crop = first.Crop;
    line.Chars.reserve(l.items.size());
    // Members are moved out last, as first and the confidence mean still read them above. Their
    // own Chars are cleared to keep the nesting one level deep.
    for (auto& m : l.items) {
      m.Chars.clear();
      line.Chars.push_back(std::move(m));
    }
    out.push_back(std::move(line));
  }
  // The split comes before the column scopes so that these are assigned to the resulting pieces,
  // and blocks are formed last from the final lines.
  if (source == "ocr") {
    out = splitOCRLinesAtExplicitColumnSeparators(out, page, source);
    out = assignTextLineLocalColumnScopes(out, page);
  }
  return assignTextLineBlocks(std::move(out), page, source);
}

}  // namespace tarnwick::pdfindex
