/*
 * Decides which texts may stand as outline titles. One test judges a finished title by its own
 * shape and its source line, another checks that a title's words occur in that line, and a third
 * sets tighter limits for a title the AI has reworded. Titles are cleaned or brought to a
 * comparable form before they are judged. Two small helpers recognise printed page numbers and
 * remove repeated strings.
 */
#include "outline/output_titles.h"

#include <unordered_set>

#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/section_titles.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

bool isAcceptableAutoOutlineOutputTitle(std::string_view title, const pdfAutoOutlineCandidateLine& candidate) {
  // A cleaned title has its white space normalised.
  const autoOutlineTextFacts f = autoOutlineFactsOfNormalized(cleanAutoOutlineTitle(title));
  const std::string& t = f.text;
  if (t.empty() || f.runes < 2 || f.runes > 90 || parsePrintedPageNumber(t) > 0) return false;
  f.ratio = autoOutlineMeaningfulRuneRatio(t);
  if (f.ratio < 0.55 || looksLikeCorruptAutoOutlineText(f) || looksLikeRandomAutoOutlineCode(f)) {
    return false;
  }
  for (const std::string_view end : {".", "。", ",", "，", ";", "；", ":", "：", "、"}) {
    if (t.ends_with(end)) return false;
  }
  const bool keyword_or_numbered = f.keyword || f.numbered;
  if (looksLikeAutoOutlineBodyFragment(f) && !keyword_or_numbered) return false;
  if (candidate.Source.starts_with(kHeadingSourcePrefix)) {
    if (isLikelyAutoOutlineNoise(f, false, autoOutlineLineFromCandidate(t, candidate))) return false;
    // "、" usually separates the items of a list, but it also follows a Han number as in "一、总则",
    // hence the exception for numbered titles.
    if (contains(t, "、") && !keyword_or_numbered) return false;
  }
  return true;
}

bool titleAllowedByAutoOutlineCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& candidate) {
  const std::string key = normalizeAutoOutlineComparable(title);
  const std::string clean = normalizeAutoOutlineComparable(candidate.CleanTitle);
  // The empty key must be refused here, since an empty string is contained in every text. The
  // containment runs one way: "Methods" fits the line "2 Methods", but not the reverse.
  if (key.empty() || clean.empty()) return false;
  return contains(clean, key) || contains(normalizeAutoOutlineComparable(candidate.RawText), key);
}

bool canUsePDFAutoOutlineAITitleRewrite(std::string_view ai_title, const pdfAutoOutlineCandidateLine& candidate) {
  const std::string a = cleanAutoOutlineTitle(ai_title);
  const std::string c = cleanAutoOutlineTitle(candidate.CleanTitle);
  if (a.empty() || c.empty()) return false;
  const std::size_t n = runeCount(a);
  if (n < 2 || n > 36 || parsePrintedPageNumber(a) > 0 || autoOutlineMeaningfulRuneRatio(a) < 0.62) return false;
  if (looksLikeAutoOutlineBodyFragment(a) || looksLikeAutoOutlineInlineBodyFragment(a) ||
      looksLikeCorruptAutoOutlineText(a) || looksLikeRandomAutoOutlineCode(a) || isDecorativeAutoOutlineTitle(a, nullptr)) {
    return false;
  }
  if (containsAny(a, "，", "。", ",", "；", ";")) return false;
  const int ai_han = countAutoOutlineRunes(a, isCJKRune);
  const int cand_han = countAutoOutlineRunes(c, isCJKRune);
  // Counts letters of whatever script isCJKRune rejects, not Latin ones alone.
  const int cand_latin = countAutoOutlineRunes(c, [](char32_t r) { return isLetterRune(r) && !isCJKRune(r); });
  // A Han title may replace a line in another script: "研究方法" for "Methods" has 4 Han runes against
  // 7 letters. No shared wording is required.
  if (ai_han >= 2 && cand_latin >= 3) return true;
  if (ai_han >= 1 && cand_han >= 1) return true;
  return looksLikeAutoOutlineTitleCase(a) || isMostlyAutoOutlineUppercaseLetters(a) ||
         isLikelyAutoOutlineMajorSectionTitle(a) || isLikelyAutoOutlineDetailSectionTitle(a);
}

bool isLikelyPrintedPageNumberLine(const pdfAutoOutlineExtractedLine& line) {
  const std::string t = normalizeAutoOutlineWhitespace(line.Text);
  if (parsePrintedPageNumber(t) <= 0 || runeCount(t) > 12) return false;
  // Without a page height the position cannot be judged, and the text alone decides. On a page 800
  // high the line must start above 96 or end below 704.
  if (line.PageHeight <= 0) return true;
  return line.Y1 < 0.12 * line.PageHeight || line.Y2 > 0.88 * line.PageHeight;
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& v : values) {
    std::string s = normalizeAutoOutlineWhitespace(v);
    // The set keeps its own copy, so s can still be moved into the result; first occurrences keep
    // their order.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnwick::outline
