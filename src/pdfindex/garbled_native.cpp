/*
 * Drops native lines that look garbled when an OCR line can stand in for them. The usable OCR
 * lines are gathered once, then every native line is tested against them: first on its own, by
 * character boxes or by stray marks in CJK text, and only then by place and wording. Both tests
 * must hold, so a garbled line without an OCR counterpart stays. OCR lines are not removed, and
 * the order of the list is kept.
 */
#include "pdfindex/garbled_native.h"

#include <algorithm>

#include "core/unicode.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace {

bool isArtifactRune(char32_t c) {
  switch (c) {
    case 0xFFFD: case 0x25A1: case 0x25A0: case 0x22: case 0x27: case 0x201C:
    case 0x201D: case 0x2018: case 0x2019: case 0x60: case 0xB4:
      return true;
    default:
      return false;
  }
}

bool usableOCRLine(const TextItem& l) {
  return textItemSource(l) == "ocr" && !core::TrimSpace(l.Text).empty() && rectWidth(l.Box) > 0 &&
         rectHeight(l.Box) > 0;
}

}  // namespace

std::string textItemSource(const TextItem& item) { return core::TrimLower(item.Source); }

std::vector<TextItem> preferOCRLinesOverGarbledNative(const std::vector<TextItem>& lines) {
  if (lines.size() < 2) return lines;
  std::vector<const TextItem*> ocr;
  for (const auto& l : lines) {
    if (usableOCRLine(l)) ocr.push_back(&l);
  }
  if (ocr.empty()) return lines;
  std::vector<TextItem> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    if (textItemSource(l) == "native" && ocrLineSupersedesGarbledNative(ocr, l)) continue;
    out.push_back(l);
  }
  return out;
}

bool ocrLineSupersedesGarbledNative(const std::vector<const TextItem*>& ocr_lines, const TextItem& native) {
  const std::string n = comparableText(native.Text);
  if (n.empty()) return false;
  if (!textItemHasSuspiciousCharGeometry(native) && !textHasSuspiciousCJKArtifacts(native.Text)) return false;
  for (const TextItem* o : ocr_lines) {
    const std::string c = comparableText(o->Text);
    // An OCR line that reads the same offers no better text, so it does not displace the native
    // line; the search goes on with the next one.
    if (c.empty() || c == n) continue;
    if (textItemOverlapRatio(native.Box, o->Box) >= 0.62 && textLinesSimilarEnough(n, c)) return true;
  }
  return false;
}

// Two overly wide characters or one overlapping pair are enough. With a line height of 10 the
// width limit is max(12, 14.5) = 14.5. Entries that do not hold exactly one character after
// trimming, or have an empty box, are left out, and fewer than three remaining boxes give no
// verdict.
bool textItemHasSuspiciousCharGeometry(const TextItem& line) {
  if (line.Chars.size() < 3) return false;
  const double line_h = std::max(1.0, rectHeight(normalizeBBox(line.Box)));
  std::vector<BBox> kept;
  for (const auto& c : line.Chars) {
    if (core::RuneCount(core::TrimSpace(c.Text)) != 1) continue;
    const BBox b = normalizeBBox(c.Box);
    if (rectWidth(b) > 0 && rectHeight(b) > 0) kept.push_back(b);
  }
  if (kept.size() < 3) return false;
  // Only neighbours are compared below, so the boxes must be in order of their left edge.
  std::stable_sort(kept.begin(), kept.end(), [](const BBox& a, const BBox& b) { return a[0] < b[0]; });
  int wide = 0, overlapping = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (rectWidth(kept[i]) > std::max(12.0, 1.45 * line_h)) ++wide;
    if (i == 0) continue;
    const BBox& p = kept[i - 1];
    const BBox& c = kept[i];
    // Boxes spanning 0 to 10 and 6 to 16 share 4 of 10, a ratio of 0.4, and count; starting the
    // second at 7 gives 0.3, which does not.
    const double ov = std::min(p[2], c[2]) - std::max(p[0], c[0]);
    if (ov > 0 && ov / std::max(1.0, std::min(rectWidth(p), rectWidth(c))) >= 0.35 &&
        verticalOverlapRatio(p, c) >= 0.5) {
      ++overlapping;
    }
  }
  return wide >= 2 || overlapping >= 1;
}

// Spaces are not counted. Three CJK characters among six pass (0.5), three among seven do not
// (0.43), and at least one artifact mark is needed either way.
bool textHasSuspiciousCJKArtifacts(std::string_view text) {
  int total = 0, cjk = 0, artifacts = 0;
  for (char32_t r : runesOf(text)) {
    if (core::IsSpace(r)) continue;
    ++total;
    if (isCJK(r)) ++cjk;
    if (isArtifactRune(r)) ++artifacts;
  }
  return cjk >= 3 && artifacts >= 1 && static_cast<double>(cjk) / std::max(1, total) >= 0.45;
}

// The common subsequence is measured against both lengths, so a short text inside a much longer
// one fails. A subsequence of 7 for lengths 10 and 14 passes (0.70 and 0.50); for 10 and 15 it
// fails (0.47). With two characters or fewer, all must match and the other text may have one more.
bool textLinesSimilarEnough(std::string_view a, std::string_view b) {
  const auto ra = runesOf(a), rb = runesOf(b);
  if (ra.empty() || rb.empty()) return false;
  const double l = static_cast<double>(longestCommonSubsequenceLength(ra, rb));
  const double min_l = static_cast<double>(std::min(ra.size(), rb.size()));
  const double max_l = static_cast<double>(std::max(ra.size(), rb.size()));
  if (min_l <= 2) return l == min_l && max_l <= min_l + 1;
  return l / min_l >= 0.68 && l / max_l >= 0.48;
}

std::size_t longestCommonSubsequenceLength(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (char32_t x : a) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = x == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    // After the swap prev holds the finished row, which is why the result is read from prev; cur
    // is overwritten from index 1, and index 0 stays zero in both rows.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace tarnwick::pdfindex
