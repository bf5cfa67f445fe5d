/*
 * Judges a page's text layer by counting defective lines against its non-blank ones, then asks for
 * enough text and enough boxed lines before calling it reliable.
 */
#include "outline/text_layer.h"

#include "core/unicode.h"
#include "outline/line_heuristics.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

bool looksLikeUnreliablePDFAutoOutlineTextLayer(const pdfAutoOutlinePageLines& page) {
  if (page.Lines.size() <= 3) return false;
  int n = 0, glyphless = 0, oddWeight = 0, corrupt = 0, meaningless = 0;
  for (const auto& line : page.Lines) {
    const std::string text = normalizeAutoOutlineWhitespace(line.Text);
    if (text.empty()) continue;
    ++n;
    if (contains(core::ToLower(line.FontName), "glyphless")) ++glyphless;
    if (line.FontWeight != 0 && (line.FontWeight < 50 || line.FontWeight > 1200)) ++oddWeight;
    if (looksLikeCorruptAutoOutlineText(text)) ++corrupt;
    if (autoOutlineMeaningfulRuneRatio(text) < 0.48) ++meaningless;
  }
  // Blank lines were skipped, so the minimum is checked again on those that count.
  if (n <= 3) return false;
  if (corrupt * 2 >= n) return true;
  // A glyphless font alone is not enough: of 9 lines, 6 glyphless ones need, for example, 3
  // corrupt ones as well. Multiplying instead of dividing keeps the shares exact in integers.
  return glyphless * 3 >= n * 2 && (oddWeight * 2 >= n || corrupt * 3 >= n || meaningless * 3 >= n);
}

bool hasReliablePDFAutoOutlineTextLayer(const pdfAutoOutlinePageLines& page) {
  if (page.Lines.empty()) return false;
  std::size_t runes = 0;
  int boxed = 0;
  for (const auto& line : page.Lines) {
    runes += runeCount(core::TrimSpace(line.Text));
    if (line.X2 > line.X1 && line.Y2 > line.Y1) ++boxed;
  }
  if (contains(page.TextStatus, "empty") || contains(page.TextStatus, "failed")) return false;
  if (looksLikeUnreliablePDFAutoOutlineTextLayer(page)) return false;
  return runes > 23 && boxed >= 2;
}

}  // namespace tarnwick::outline
