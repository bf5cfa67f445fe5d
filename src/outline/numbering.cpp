/*
 * Reads structure out of short heading texts with regular expressions and small parsers. Page
 * numbers are tried as digits first and as roman numerals after that. Levels come from the depth
 * of decimal numbering, then from chapter and section markers, and a heading that these leave at
 * level 1 is ranked by font size. The public yes/no tests trim or normalise their input, and the
 * variants taking a lower-case form rely on the caller having done so. The expressions are the
 * only shared state and stay constant once built.
 */
#include "outline/numbering.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

struct NumberingPatterns {
  // A dot counts only when digits follow it, so "1. Intro" matches just "1" while "2.3.1 Scope"
  // matches "2.3.1".
  RE2 depth{R"(^\d+(?:[\.．]\d+)*)"};
  RE2 partChapter{R"((?i)^(part|chapter)\s+[\divxlcdm]+)"};
  RE2 cjkMajor{R"(^(第\s*)?[一二三四五六七八九十百千万]+[篇部章])"};
  RE2 cjkSection{R"(^(第\s*)?[一二三四五六七八九十百千万]+[节])"};
  RE2 cjkAnyMarker{R"(^(第\s*)?[一二三四五六七八九十百千万]+[篇部章节])"};
  // A lone number needs a dot or bracket, white space and then a letter or Han rune: "3. Results"
  // passes, "3 apples" does not. Case must be ignored, because the text arrives lower-cased and
  // [A-Z] still has to match it.
  RE2 numbered{
      R"((?i)^(?:\d+(?:\.\d+)+(?:\s+|[.)．])|\d+[.)．]\s+[A-Z\p{Han}]|第\s*[一二三四五六七八九十百千万零〇两\d]+|[一二三四五六七八九十百千万零〇两]+[、.．]|chapter\s+\d+|part\s+[\divxlcdm]+))"};
  RE2 sectionWords{
      R"((?i)^(abstract|introduction|background|methodology|methods|results|discussion|conclusion|conclusions|references|appendix|acknowledg(e)?ments?)$)"};
  RE2 chinesePrefix{R"(^(摘要|绪论|引言|前言|结论|总结|参考文献|致谢|附录|第[一二三四五六七八九十百千万零〇两\d]+[章节篇部卷]))"};
};

// Compiling the expressions is costly, so they are built once on first use; the language runs a
// static's initialiser a single time even when threads arrive together.
const NumberingPatterns& numberingPatterns() {
  static const NumberingPatterns p;
  return p;
}

}  // namespace

int64_t romanToInt(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (t.empty()) return 0;
  std::vector<int> values;
  values.reserve(t.size());
  bool valid = true;
  forEachRune(t, [&](char32_t r) {
    // Upper case as Unicode maps it: "ı" counts as "I", as a whole-text upper-casing would.
    const char32_t u = r < 0x80 ? (r >= 'a' && r <= 'z' ? r - 32 : r) : static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
    int v = 0;
    switch (u) {
      case 'I': v = 1; break;
      case 'V': v = 5; break;
      case 'X': v = 10; break;
      case 'L': v = 50; break;
      case 'C': v = 100; break;
      case 'D': v = 500; break;
      case 'M': v = 1000; break;
      default: valid = false; return false;
    }
    values.push_back(v);
    return true;
  });
  if (!valid) return 0;
  int64_t total = 0, largest = 0;
  // Going from right to left, a digit below the largest one seen so far is subtracted: "xiv" gives
  // 5, then 4, then 14.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (*it < largest) {
      total -= *it;
    } else {
      total += *it;
      largest = *it;
    }
  }
  return total;
}

int64_t parsePrintedPageNumber(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (t.empty()) return 0;
  std::string_view body = t;
  const bool negative = body.front() == '-';
  // from_chars takes no leading '+', and with the minus gone as well the digit check below sees
  // digits alone; "-3" still comes out as -3.
  if (negative || body.front() == '+') body.remove_prefix(1);
  if (!body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // Too large for any page: no number, and digits are no roman numeral either.
    if (ec != std::errc()) return 0;
    return negative ? -v : v;
  }
  return romanToInt(t);
}

int inferAutoOutlineNumberedSectionDepth(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  const int len = prefixMatchLength(numberingPatterns().depth, t);
  if (len < 0) return 0;
  const std::string_view m = std::string_view(t).substr(0, len);
  int parts = 1;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '.') ++parts;
    if (m.substr(i).starts_with("．")) ++parts;
  }
  return parts;
}

int inferAutoOutlineLevelFromTitle(std::string_view title, int max_level) {
  const int m = std::max(max_level, 1);
  const std::string t = normalizeAutoOutlineWhitespace(title);
  const int depth = inferAutoOutlineNumberedSectionDepth(t);
  // A single leading number says nothing about nesting and ends at level 1; "1.2.3" with a
  // max_level of 2 is cut to 2.
  if (depth >= 2) return std::min(depth, m);
  if (matches(numberingPatterns().partChapter, t) || matches(numberingPatterns().cjkMajor, t)) return 1;
  if (matches(numberingPatterns().cjkSection, t)) return std::min(2, m);
  return 1;
}

int inferAutoOutlineHeadingLevel(std::string_view title, double font_size, double body_font_size) {
  const int level = inferAutoOutlineLevelFromTitle(title, 4);
  // Level 1 is also the fallback for unmarked titles, so only deeper levels are final here. A 14
  // point heading over a 10 point body has ratio 1.4 and gets level 2.
  if (level > 1) return level;
  if (body_font_size <= 0 || font_size <= 0) return 1;
  const double r = font_size / body_font_size;
  if (r >= 1.65) return 1;
  if (r >= 1.35) return 2;
  if (r >= 1.15) return 3;
  return 4;
}

bool isAutoOutlineNumberedHeading(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  return isAutoOutlineNumberedHeadingLower(core::ToLower(t));
}

// The first-letter test knows lower case only, so "Chapter 2" passed in unconverted is refused
// although the expression itself ignores case.
bool isAutoOutlineNumberedHeadingLower(std::string_view lower) {
  // Every form starts with an ASCII digit, "chapter", "part" or a Han rune.
  if (lower.empty()) return false;
  const char c = lower.front();
  if (!isASCIIDigit(c) && c != 'c' && c != 'p' && static_cast<unsigned char>(c) < 0x80) return false;
  return matches(numberingPatterns().numbered, lower);
}

bool hasAutoOutlineHeadingKeyword(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  return hasAutoOutlineHeadingKeyword(t, core::ToLower(t));
}

bool hasAutoOutlineHeadingKeyword(std::string_view t, std::string_view lower) {
  if (t.empty()) return false;
  // The section words start with one of these letters and have at most 16 of them (a
  // lower-cased rune that folds to one has at most three bytes).
  if (lower.size() <= 48 && std::string_view("abcdimr").find(lower.front()) != std::string_view::npos &&
      matches(numberingPatterns().sectionWords, lower)) {
    return true;
  }
  // These words are compared with the text in its original case, unlike the section words above.
  for (const std::string& w : autoOutlineFamilyVocabulary().standaloneTitleWords) {
    if (t == w) return true;
  }
  // The Chinese prefixes all start with a Han rune.
  return static_cast<unsigned char>(t.front()) >= 0x80 && matches(numberingPatterns().chinesePrefix, t);
}

// Wider than the numbered-heading test: it also takes "Chapter IV", where that test wants digits
// after "chapter", and "三章" without the leading "第".
bool hasExplicitAutoOutlineHierarchyMarker(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  return isAutoOutlineNumberedHeading(t) || matches(numberingPatterns().partChapter, t) || matches(numberingPatterns().cjkAnyMarker, t);
}

double medianFloat64(std::vector<double> values) {
  // NaN has to go before the sort, whose ordering it would break. Of 12, 0, 10, 14 and 11 the zero
  // is dropped, and the median is (11 + 12) / 2 = 11.5.
  std::erase_if(values, [](double v) { return !std::isfinite(v) || v <= 0; });
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tarnwick::outline
