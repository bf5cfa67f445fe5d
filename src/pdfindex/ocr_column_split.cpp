/*
 * Separates OCR lines that run over two columns, in two independent passes.
 * splitInlineOCRColumnItems first cuts at explicit separators, then compares the remaining lines
 * within their block and cuts the suspicious ones near the middle of their text. Cuts are chosen
 * as character positions and turned into x coordinates through per-character weights, since the
 * lines' own character boxes are not consulted. assignOCRLocalColumnScopes cuts nothing: it looks
 * for gutters shared by the page's OCR lines and writes the gutter and side into the column, block
 * and line IDs.
 */
#include "pdfindex/ocr_column_split.h"

#include <cmath>
#include <limits>
#include <map>

#include "core/unicode.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace {

bool isOCR(const TextItem& it) { return core::TrimSpace(it.Source) == "ocr"; }

std::vector<double> runeWeights(const std::vector<char32_t>& runes, double& total) {
  std::vector<double> w;
  w.reserve(runes.size());
  total = 0;
  for (char32_t r : runes) {
    w.push_back(textIndexRuneWeight(r));
    total += w.back();
  }
  return w;
}

}  // namespace

bool isInlineOCRColumnSeparatorRune(char32_t c, double confidence) {
  if (isExplicitOCRColumnSeparatorRune(c)) return true;
  return confidence > 0 && confidence < 0.9 && (c == U'1' || c == U'I' || c == U'l');
}

bool ocrLineLooksOverpackedForWidth(std::string_view text, double confidence, const BBox& box) {
  if (!(confidence > 0 && confidence < 0.95)) return false;
  const auto runes = runesOf(core::TrimSpace(text));
  if (runes.size() < 24) return false;
  const double h = std::max(1.0, rectHeight(box));
  const double w = rectWidth(box);
  if (w <= 0) return false;
  double sum = 0;
  for (char32_t r : runes) sum += textIndexRuneWeight(r);
  if (sum <= 0) return false;
  // Compares the width available per unit of weight with the line height. At height 10 and a
  // weight sum of 30, a box narrower than 285 is overpacked.
  return w / sum < 0.95 * h;
}

// Looks for a separator close to the middle first, and otherwise cuts where the weight on both
// sides is most nearly equal. The position counts characters of the text passed in, so the caller
// must slice that same text.
InlineCut inlineOCRColumnSplit(std::string_view text, double confidence, const BBox& box) {
  const auto runes = runesOf(text);
  const int n = static_cast<int>(runes.size());
  double total = 0;
  const auto weights = runeWeights(runes, total);
  if (total <= 0) total = n;
  const int half = n / 2;
  for (int k = 0; k <= 8; ++k) {
    // Steps outwards from the middle, left before right: for 20 characters the order is 10, 9, 11,
    // 8, 12 and on to 6 and 14.
    const int p = k == 0 ? half : (k % 2 ? half - (k + 1) / 2 : half + k / 2);
    if (p <= 2 || p >= n - 3) continue;
    if (isInlineOCRColumnSeparatorRune(runes[static_cast<std::size_t>(p)], confidence)) {
      // The half step puts x in the middle of the separator character.
      return {p, p, textIndexRuneBoundaryX(weights, total, p + 0.5, box)};
    }
  }
  int best = 1;
  double best_d = std::numeric_limits<double>::infinity();
  double before = 0;
  for (int c = 1; c < n; ++c) {
    before += weights[static_cast<std::size_t>(c - 1)];
    // Leaves at least four characters on either side, the same minimum the caller checks again
    // after trimming.
    if (c <= 3 || c >= n - 3) continue;
    const double d = std::fabs(before - total / 2);
    // Ties go to the later position: with 19 characters of equal weight, 9 and 10 are both half a
    // character off and 10 wins.
    if (d < best_d || (std::fabs(d - best_d) <= 1e-6 && c > best)) {
      best = c;
      best_d = std::min(d, best_d);
    }
  }
  return {best, -1, textIndexRuneBoundaryX(weights, total, best, box)};
}

// Returns an unsplit result whenever the line is too short, its box is empty or a half would be
// left with fewer than four characters; the caller then keeps the line whole.
LineSplit splitInlineOCRColumnItem(std::string_view block_key, const TextItem& line) {
  const auto runes = runesOf(normalizeLineText(line.Text));
  const int n = static_cast<int>(runes.size());
  if (n < 18) return {};
  const BBox box = normalizeBBox(line.Box);
  if (rectWidth(box) <= 0 || rectHeight(box) <= 0) return {};
  const InlineCut cut = inlineOCRColumnSplit(textOfRunes(runes, 0, runes.size()), line.Confidence, box);
  if (cut.position <= 0 || cut.position >= n) return {};
  const auto pos = static_cast<std::size_t>(cut.position);
  std::string left(core::TrimSpace(textOfRunes(runes, 0, pos)));
  // A separator at the cut is dropped and belongs to neither half; without one, the right half
  // starts at the cut itself.
  std::string right(core::TrimSpace(textOfRunes(runes, cut.separator == cut.position ? pos + 1 : pos, runes.size())));
  if (core::RuneCount(left) < 4 || core::RuneCount(right) < 4) return {};
  // A box 400 wide and 12 high gets a gap of min(14, 4.2) = 4.2, so a cut at x 200 ends the left
  // half at 197.9 and starts the right at 202.1. The 0.01 limits below keep a cut near an edge
  // from turning a half inside out.
  const double gap = std::min(0.035 * rectWidth(box), std::max(2.0, 0.35 * rectHeight(box)));
  const BBox lbox{box[0], box[1], std::max(box[0] + 0.01, cut.x - gap / 2), box[3]};
  const BBox rbox{std::min(box[2] - 0.01, cut.x + gap / 2), box[1], box[2], box[3]};
  if (rectWidth(lbox) <= 0 || rectWidth(rbox) <= 0) return {};
  // Each half copies the line, then drops the word ID and character boxes, which describe the
  // uncut line. A column ID already set is kept, while the block ID always changes, so the halves
  // land in different blocks.
  auto half = [&](const char* suffix, std::string text, const BBox& b) {
    TextItem h = line;
    h.ID = textItemSplitID(line.ID, suffix);
    h.LineID = textItemSplitID(line.LineID, suffix);
    h.WordID.clear();
    h.BlockID = std::string(block_key) + "_" + suffix;
    if (core::TrimSpace(h.ColumnID).empty()) h.ColumnID = h.BlockID;
    h.Text = std::move(text);
    h.Box = b;
    h.Chars.clear();
    return h;
  };
  return {half("c1", std::move(left), lbox), half("c2", std::move(right), rbox), true};
}

std::vector<TextItem> splitInlineOCRColumnItems(const std::vector<TextItem>& items, int page, double page_width) {
  if (items.empty()) return items;
  std::vector<TextItem> list;
  list.reserve(items.size());
  for (const auto& it : items) {
    if (isOCR(it)) {
      auto s = splitExplicitOCRColumnSeparatorLine(it, page, "ocr");
      if (s.split) {
        list.push_back(std::move(s.left));
        list.push_back(std::move(s.right));
        continue;
      }
    }
    list.push_back(it);
  }
  struct Entry {
    // An index into list, which therefore must not change order or size until the output is built.
    std::size_t pos;
    double width;
  };
  std::map<std::string, std::vector<Entry>> blocks;
  std::vector<std::string> order;  // block keys in the order first seen
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TextItem& it = list[i];
    if (!isOCR(it) || normalizeLineText(it.Text).empty()) continue;
    const BBox b = normalizeBBox(it.Box);
    if (rectWidth(b) <= 0 || rectHeight(b) <= 0) continue;
    std::string key = firstNonEmptyString({it.BlockID, "p" + std::to_string(page) + "_b1"});
    auto [at, fresh] = blocks.try_emplace(key);
    if (fresh) order.push_back(key);
    at->second.push_back({i, rectWidth(b)});
  }
  const double pw = page_width > 0 ? page_width : 612;
  std::map<std::size_t, LineSplit> halves;
  for (const auto& key : order) {
    const auto& entries = blocks[key];
    std::vector<double> widths;
    for (const auto& e : entries) widths.push_back(e.width);
    const double median = medianFloat64(widths);
    if (median <= 0) continue;
    // For a median of 200 on a page 612 wide the limit is max(310, 171.36) = 310; for a median of
    // 80 it is the page share, 171.36, so a block of short lines does not make a moderately long
    // one look wide.
    const double wide = std::max(1.55 * median, 0.28 * pw);
    std::vector<std::size_t> candidates;
    for (const auto& e : entries) {
      const TextItem& it = list[e.pos];
      const std::string text = normalizeLineText(it.Text);
      if (core::RuneCount(text) < 18) continue;
      const BBox b = normalizeBBox(it.Box);
      const bool is_wide = e.width >= wide && e.width >= 14 * std::max(1.0, rectHeight(b));
      if (is_wide || ocrLineLooksOverpackedForWidth(text, it.Confidence, b)) candidates.push_back(e.pos);
    }
    // A lone candidate is left whole: one long line in a block is not enough evidence of a second
    // column.
    if (candidates.size() < 2) continue;
    for (std::size_t pos : candidates) {
      auto s = splitInlineOCRColumnItem(key, list[pos]);
      if (s.split) halves.emplace(pos, std::move(s));
    }
  }
  if (halves.empty()) return list;
  // Halves take the place of their line, left before right, so the reading order of the others is
  // kept.
  std::vector<TextItem> out;
  out.reserve(list.size() + halves.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto it = halves.find(i); it != halves.end()) {
      out.push_back(std::move(it->second.left));
      out.push_back(std::move(it->second.right));
    } else {
      out.push_back(std::move(list[i]));
    }
  }
  return out;
}

std::vector<TextItem> assignOCRLocalColumnScopes(const std::vector<TextItem>& items, int page) {
  if (items.empty()) return items;
  std::vector<TextItem> lines;
  for (const auto& it : items) {
    if (!isOCR(it)) continue;
    // These copies carry only text and box and serve the gutter search; the items returned keep
    // their original text and boxes.
    TextItem l;
    l.Text = normalizeLineText(it.Text);
    l.Box = normalizeBBox(it.Box);
    if (l.Text.empty() || rectWidth(l.Box) <= 0 || rectHeight(l.Box) <= 0) continue;
    lines.push_back(std::move(l));
  }
  const auto gutters = repeatedTextLineGutters(lines);
  if (gutters.empty()) return items;
  std::vector<TextItem> out = items;
  for (auto& it : out) {
    if (!isOCR(it)) continue;
    const BBox b = normalizeBBox(it.Box);
    if (rectWidth(b) <= 0 || rectHeight(b) <= 0) continue;
    const GutterSide side = textLineGutterSideForBBox(gutters, b);
    // A line that cannot be placed on one side of a gutter keeps its IDs.
    if (!side.found) continue;
    // Gutter index 0 and side 2 give "1_c2"; on page 3, an item without column or region gets the
    // column "page-3__local1_c2".
    const std::string tag = std::to_string(side.index + 1) + "_c" + std::to_string(side.side);
    const std::string column =
        firstNonEmptyString({baseTextLineColumnScope(it.ColumnID), it.RegionID, "page-" + std::to_string(page)});
    // Without a block of its own the item takes the column as its base, so lines on different
    // sides of a gutter still get different blocks.
    const std::string block = firstNonEmptyString({baseTextLineColumnScope(it.BlockID), column});
    it.ColumnID = column + "__local" + tag;
    it.BlockID = block + "__local" + tag;
    if (!it.LineID.empty()) it.LineID = textItemSplitID(it.LineID, "local" + tag);
  }
  return out;
}

}  // namespace tarnwick::pdfindex
