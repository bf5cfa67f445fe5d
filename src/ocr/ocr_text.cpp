/*
 * Turns recognised items with boxes into plain text in reading order. joinOCRText drops
 * overlapping duplicates, groups the rest into lines by vertical position, sorts each line from
 * left to right and joins the texts. parseBoxCoords supplies the rectangles for all of these
 * steps, and filterOverlappingItems can also be used alone to merge several readings of one
 * picture. Ties are settled by list position, so the order of the input affects the result.
 */
#include "ocr/ocr_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/stable_sort.h"
#include "core/unicode.h"

namespace tarnwick::ocr {

namespace {

constexpr double kPositionTolerance = 1;  // pixels within which two tops or lefts count as equal
constexpr double kSameLineRatio = 0.35;
constexpr double kCentreSlackPixels = 8;
constexpr double kCentreSlackShare = 0.65;

// An item with its parsed box and its position in the list being grouped. Without a valid box, the
// item's own X and Y stand in for left and top.
struct ocrLineItem {
  ocrResultItem Item;
  boxRect Box;
  int Index = 0;
  bool HasBox = false;
  double Left() const { return HasBox ? Box.X1 : Item.X; }
  double Top() const { return HasBox ? Box.Y1 : Item.Y; }
};

// Top, Bottom and Left grow with each boxed item added, so later items are compared with the whole
// line so far.
struct ocrTextLine {
  std::vector<ocrLineItem> Items;
  double Top = 0, Bottom = 0, Left = 0;
  int Index = 0;
};

// Ascending by a, then b, each within the tolerance, then by index.
bool before(double a1, double a2, double b1, double b2, int i1, int i2) {
  if (std::fabs(a1 - a2) > kPositionTolerance) return a1 < a2;
  if (std::fabs(b1 - b2) > kPositionTolerance) return b1 < b2;
  return i1 < i2;
}

// The score stands in when no positive confidence is given.
double strength(const ocrResultItem& item) { return item.Confidence > 0 ? item.Confidence : item.Score; }

// Shared height as a part of the smaller of the two heights. A line at 100 to 120 and an item at
// 112 to 130 share 8 pixels, and 8 / 18 gives 0.44. The divisor is at least 1, which keeps very
// thin boxes from inflating the ratio.
double ocrLineOverlapRatio(const ocrTextLine& line, const ocrLineItem& item) {
  if (!item.HasBox || !(line.Top < line.Bottom)) return 0;
  const double overlap = std::min(line.Bottom, item.Box.Y2) - std::max(line.Top, item.Box.Y1);
  if (!(overlap > 0)) return 0;
  const double item_height = std::max(0.0, item.Box.Y2 - item.Box.Y1);
  return overlap / std::max(1.0, std::min(line.Bottom - line.Top, item_height));
}

// Enough overlap settles it; otherwise the centres must lie close. This helps small print: a line
// at 100 to 106 and an item at 107 to 113 do not overlap, but their centres are 7 apart, within
// the 8 pixel slack. An item without a box matches no line, and a line begun by one has no height
// and takes no further items.
bool isSameOCRTextLine(const ocrTextLine& line, const ocrLineItem& item, double ratio) {
  if (!item.HasBox || !(line.Top < line.Bottom)) return false;
  if (ratio >= kSameLineRatio) return true;
  const double line_centre = (line.Top + line.Bottom) / 2;
  const double item_centre = (item.Box.Y1 + item.Box.Y2) / 2;
  const double item_height = std::max(0.0, item.Box.Y2 - item.Box.Y1);
  const double slack = std::max(kCentreSlackPixels, kCentreSlackShare * std::min(line.Bottom - line.Top, item_height));
  return std::fabs(line_centre - item_centre) <= slack;
}

std::vector<ocrTextLine> groupOCRItemsIntoLines(const std::vector<ocrResultItem>& items) {
  std::vector<ocrLineItem> placed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (core::TrimSpace(items[i].Text).empty()) continue;
    ocrLineItem li{items[i], parseBoxCoords(items[i].Box), static_cast<int>(i), false};
    li.HasBox = li.Box.Valid();
    placed.push_back(std::move(li));
  }
  core::StableSort(placed, [](const ocrLineItem& a, const ocrLineItem& b) {
    return before(a.Top(), b.Top(), a.Left(), b.Left(), a.Index, b.Index);
  });
  std::vector<ocrTextLine> lines;
  for (auto& item : placed) {
    // The pointer into lines stays valid because the vector grows only when no line was found.
    ocrTextLine* best = nullptr;
    double best_ratio = 0;
    for (auto& line : lines) {
      const double ratio = ocrLineOverlapRatio(line, item);
      if (!isSameOCRTextLine(line, item, ratio)) continue;
      // The test for a null best matters: a line accepted by its centre alone may have ratio 0,
      // which is not greater than the starting value.
      if (!best || ratio > best_ratio) {
        best = &line;
        best_ratio = ratio;
      }
    }
    if (!best) {
      ocrTextLine line;
      // The positions must be read before the item is moved into the line below.
      line.Top = item.Top();
      line.Left = item.Left();
      line.Bottom = item.HasBox ? item.Box.Y2 : item.Item.Y;
      line.Index = item.Index;
      line.Items.push_back(std::move(item));
      lines.push_back(std::move(line));
      continue;
    }
    if (item.HasBox) {
      best->Top = std::min(best->Top, item.Box.Y1);
      best->Bottom = std::max(best->Bottom, item.Box.Y2);
      best->Left = std::min(best->Left, item.Box.X1);
    }
    best->Items.push_back(std::move(item));
  }
  // Adding items may have moved a line's top or left, so the order in which lines were begun may
  // no longer hold.
  core::StableSort(lines, [](const ocrTextLine& a, const ocrTextLine& b) {
    return before(a.Top, b.Top, a.Left, b.Left, a.Index, b.Index);
  });
  return lines;
}

}  // namespace

std::vector<ocrResultItem> normalizeOCRItems(const std::vector<ocrResultItem>& items) {
  return normalizeOCRItemsOf(items);
}

// Gives the upright rectangle around the points: (10,5), (50,7), (49,20), (9,18) become X1 9, Y1
// 5, X2 50, Y2 20. The types are checked before any number is read, so a malformed box gives an
// empty rectangle and not an exception.
boxRect parseBoxCoords(const core::Json& box) {
  if (!box.is_array() || box.size() < 2) return {};
  for (const auto& point : box) {
    if (!point.is_array()) return {};
    for (const auto& v : point) {
      if (!v.is_number()) return {};
    }
  }
  if (box[0].size() < 2) return {};
  boxRect r{box[0][0].get<double>(), box[0][1].get<double>(), box[0][0].get<double>(), box[0][1].get<double>()};
  for (const auto& point : box) {
    // Only the first point must have two coordinates; a shorter later one is skipped.
    if (point.size() < 2) continue;
    const double x = point[0].get<double>(), y = point[1].get<double>();
    r.X1 = std::min(r.X1, x);
    r.Y1 = std::min(r.Y1, y);
    r.X2 = std::max(r.X2, x);
    r.Y2 = std::max(r.Y2, y);
  }
  return r;
}

// Divides by the area of the smaller box, not by the union, so a small box wholly inside a large
// one scores 1 however much the sizes differ. A positive overlap means that both areas are
// positive, so the division cannot be by zero.
double iou(const boxRect& a, const boxRect& b) {
  const double w = std::max(0.0, std::min(a.X2, b.X2) - std::max(a.X1, b.X1));
  const double h = std::max(0.0, std::min(a.Y2, b.Y2) - std::max(a.Y1, b.Y1));
  if (!(w * h > 0)) return 0;
  const double smaller = std::min((a.X2 - a.X1) * (a.Y2 - a.Y1), (b.X2 - b.X1) * (b.Y2 - b.Y1));
  return w * h / smaller;
}

// Goes through the list once, comparing each kept item with later ones. Of a pair above the
// threshold the weaker is dropped, and on equal strength the later. Survivors keep their list
// order.
std::vector<ocrResultItem> filterOverlappingItems(const std::vector<ocrResultItem>& items, double threshold) {
  if (items.empty()) return items;
  const std::size_t n = items.size();
  std::vector<bool> kept(n, true);
  std::vector<boxRect> boxes;
  boxes.reserve(n);
  double height_sum = 0;
  std::size_t valid = 0;
  for (const auto& item : items) {
    boxes.push_back(parseBoxCoords(item.Box));
    if (boxes.back().Valid()) {
      height_sum += boxes.back().Y2 - boxes.back().Y1;
      ++valid;
    }
  }
  // Only boxes that share some height can overlap. Valid boxes go into horizontal bands
  // about one box high, so each item is compared with the items of its own bands, in
  // list order as the full pairwise scan would (pairs that cannot overlap never drop
  // anything). A negative threshold lets non-overlapping pairs count, so it scans all.
  const double band = valid ? std::max(1.0, height_sum / static_cast<double>(valid)) : 1.0;
  const bool banded = threshold >= 0 && valid > 0;
  std::vector<std::pair<long long, std::size_t>> entries;  // (band, index), valid boxes only
  if (banded) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!boxes[i].Valid()) continue;
      // With a band of 20, a box from 30 to 50 is entered in bands 1 and 2.
      const auto lo = static_cast<long long>(std::floor(boxes[i].Y1 / band));
      const auto hi = static_cast<long long>(std::floor(boxes[i].Y2 / band));
      // A box many bands high (a page-wide frame) is compared with everything below it.
      if (hi - lo > 64) {
        // The smallest possible key sorts these entries to the front, where they are collected
        // below.
        entries.emplace_back(std::numeric_limits<long long>::min(), i);
        continue;
      }
      for (long long b = lo; b <= hi; ++b) entries.emplace_back(b, i);
    }
    std::sort(entries.begin(), entries.end());
  }
  std::vector<std::size_t> tall;  // indices of the boxes compared with everything
  for (const auto& [b, i] : entries) {
    if (b != std::numeric_limits<long long>::min()) break;
    tall.push_back(i);
  }
  std::vector<std::size_t> candidates;
  for (std::size_t j = 0; j < n; ++j) {
    if (!kept[j]) continue;
    candidates.clear();
    if (!banded) {
      for (std::size_t k = j + 1; k < n; ++k) candidates.push_back(k);
    } else if (boxes[j].Valid()) {
      // Entries with equal keys are sorted by index, so tall is ascending, as the binary search
      // requires.
      const bool j_tall = std::binary_search(tall.begin(), tall.end(), j);
      if (j_tall) {
        for (std::size_t k = j + 1; k < n; ++k) candidates.push_back(k);
      } else {
        const auto lo = static_cast<long long>(std::floor(boxes[j].Y1 / band));
        const auto hi = static_cast<long long>(std::floor(boxes[j].Y2 / band));
        // Index 0 makes this the first entry of band lo.
        auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(lo, std::size_t{0}));
        for (; it != entries.end() && it->first <= hi; ++it) {
          // Pairs with an earlier item were already handled when that item was j.
          if (it->second > j) candidates.push_back(it->second);
        }
        for (std::size_t k : tall) {
          if (k > j) candidates.push_back(k);
        }
        // Back to list order, because which items survive depends on the order of comparison. A
        // box sharing several bands with j is found once for each, hence the removal of repeats.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      }
    }
    for (std::size_t k : candidates) {
      if (!kept[k] || !(iou(boxes[j], boxes[k]) > threshold)) continue;
      if (strength(items[j]) >= strength(items[k])) {
        kept[k] = false;
      } else {
        // A dropped item must not go on to remove others, so its comparisons end here.
        kept[j] = false;
        break;
      }
    }
  }
  std::vector<ocrResultItem> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i]) out.push_back(items[i]);
  }
  return out;
}

// Also changes the caller's items: X and Y become the centre of the box, even for items that the
// filter then leaves out of the text. A box that parses to four zeros leaves them as they were.
std::string joinOCRText(std::vector<ocrResultItem>& items) {
  for (auto& item : items) {
    const boxRect r = parseBoxCoords(item.Box);
    if (r.X1 != 0 || r.Y1 != 0 || r.X2 != 0 || r.Y2 != 0) {
      item.X = (r.X1 + r.X2) / 2;
      item.Y = (r.Y1 + r.Y2) / 2;
    }
  }
  std::vector<std::string> texts;
  for (auto& line : groupOCRItemsIntoLines(filterOverlappingItems(items, 0.5))) {
    // Grouping leaves a line's items in order of their tops, so slightly slanted text would read
    // out of order without this sort. Lefts within a pixel fall back to list order.
    core::StableSort(line.Items, [](const ocrLineItem& a, const ocrLineItem& b) {
      if (std::fabs(a.Left() - b.Left()) > kPositionTolerance) return a.Left() < b.Left();
      return a.Index < b.Index;
    });
    std::string text;
    for (const auto& item : line.Items) {
      const std::string_view t = core::TrimSpace(item.Item.Text);
      if (t.empty()) continue;
      if (!text.empty()) text += ' ';
      text += t;
    }
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
  return out;
}

std::string normalizeOCRRecognizedText(std::string_view text) {
  std::string s(core::TrimSpace(text));
  std::string unified;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A CR LF pair and a lone CR each become one line break, so the counting below sees one kind.
    if (s[i] == '\r') {
      unified += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      unified += s[i];
    }
  }
  // Each line without its leading and trailing blanks and tabs; runs of three or more
  // line breaks become two.
  std::string out;
  std::size_t breaks = 0;
  std::size_t pos = 0;
  while (pos <= unified.size()) {
    std::size_t nl = unified.find('\n', pos);
    if (nl == std::string::npos) nl = unified.size();
    std::string_view line = std::string_view(unified).substr(pos, nl - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Counts the break before each line except the first. Blank lines add to the count without
    // writing anything, so "a", three empty lines and "b" reach "b" with 4 breaks, of which 2 are
    // written.
    if (pos > 0) ++breaks;
    if (!line.empty()) {
      out.append(std::min<std::size_t>(breaks, 2), '\n');
      breaks = 0;
      out += line;
    }
    pos = nl + 1;
  }
  return std::string(core::TrimSpace(out));
}

}  // namespace tarnwick::ocr
