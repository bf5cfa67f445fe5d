#include "outline/line_heuristics.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

struct HeuristicPatterns {
  RE2 caption{R"((?i)^(fig\.?|figure|table|tab\.?)\s*\d|^(图|表)\s*\d)"};
  RE2 marginKeep{R"(^\d+(?:\.\d+)*\s+\S+|^(第\s*)?[一二三四五六七八九十百千万]+[章节篇部])"};
  RE2 backwardsAlphabet{R"((?i)(zyxw|wvuts|rqponml|jihgfedcba|gfedcba|srqponm))"};
  RE2 latinWord2{R"([A-Za-z]{2,})"};
  RE2 han{R"([\p{Han}])"};
  RE2 leadingNumber{R"(^\d+\s+)"};
  RE2 cjkNameList{R"(^[一-龥]{1,4}(?:\s*[、,，]\s*[一-龥]{1,4}){1,8}$)"};
  RE2 latinNameList{R"((?i)^[A-Z][A-Za-z-]+(?:\s+[A-Z][A-Za-z-]+)?(?:,\s*[A-Z][A-Za-z-]+(?:\s+[A-Z][A-Za-z-]+)?){1,6}$)"};
  RE2 referenceNumber{R"(^\[\d+\]|^\(?\d+(?:\.\d+)*\)?$)"};
  RE2 referenceSurname{R"(^\d{1,3}\.\s+[A-Z][A-Za-z\-]+,\s+[A-Z])"};
  RE2 year{R"(\b(19|20)\d{2}\b)"};
  RE2 publication{R"((?i)\b(journal|proceedings|conference|vol\.|volume|pp\.|press|doi)\b)"};
  RE2 affiliation{R"((?i)\b(university|college|institute|laboratory|school of|department of|academy)\b)"};
  RE2 footnoteMark{R"(^(\*|†|‡|\d+\s))"};
  RE2 tableNumber{R"(\b\d+(?:\.\d+)?%?\b)"};
  RE2 proseWords{
      R"(\b(a|an|as|the|and|or|of|to|in|is|are|was|were|with|from|into|onto|than|then|this|that|these|those|his|her|its|your|you|can|will|has|have|out|while|when|after|before|because|whether|though|whenever|during|around)\b)"};
  std::unique_ptr<RE2> glued;
  RE2 gluedNumber{R"(^\d+[A-Za-z])"};
  RE2 secondListNumber{R"(^\d+(?:[.)]|[·,])?\s+.*\b\d+(?:[.)]|[·,])\s+)"};
  RE2 listPrefix{R"(^\d+(?:[.)]|[·,])\s+)"};
  RE2 latinWord{R"([A-Za-z]+)"};
  RE2 decimalPrefix{R"(^\d+\.\d+\s+)"};
  RE2 titleWord{R"([A-Za-z][A-Za-z'-]*)"};
  std::unique_ptr<RE2> credit;
  RE2 streetAddress{R"(^\d{2,5}\s+[A-Z][A-Za-z0-9-]+\s+(Street|St\.?|Road|Rd\.?|Avenue|Ave\.?|Suite)\b)"};
  std::vector<std::unique_ptr<RE2>> printCodes;
  std::unique_ptr<RE2> promo;
  RE2 mixedCode{R"([A-Za-z]{2,}\d[A-Za-z0-9]*|\d+[A-Za-z]{2,}[A-Za-z0-9]*)"};
  RE2 codeToken{R"([A-Za-z0-9]+)"};

  HeuristicPatterns() {
    const auto& v = autoOutlineFamilyVocabulary();
    std::vector<std::string> gluedWords{"ofthe",  "inthe",     "tothe",      "fromthe",  "withthe",
                                        "andthe", "forthe",    "upthe",      "enoughfor", "canalso",
                                        "wheneverit", "thereisa", "thereis"};
    gluedWords.insert(gluedWords.end(), v.gluedWordAlternatives.begin(), v.gluedWordAlternatives.end());
    glued = autoOutlineFamilyPattern(autoOutlineAlternatives(gluedWords), "(?i)");
    std::vector<std::string> creditWords{"street", "suite", "road", "avenue", "copyright"};
    creditWords.insert(creditWords.end(), v.creditAlternatives.begin(), v.creditAlternatives.end());
    creditWords.push_back("llc");
    creditWords.push_back("isbn");
    credit = autoOutlineFamilyPattern(autoOutlineAlternatives(creditWords), R"(\b)", R"(\b)");
    for (const std::string& p : v.printCodePatterns) printCodes.push_back(std::make_unique<RE2>(p));
    promo = autoOutlineFamilyPattern(autoOutlineAlternatives(v.promoAlternatives), R"(\b)", R"(\b)");
  }
};

const HeuristicPatterns& heuristicPatterns() {
  static const HeuristicPatterns p;
  return p;
}

bool inWordList(std::string_view list, std::string_view word) {
  const std::string needle = " " + core::ToLower(word) + " ";
  return list.find(needle) != std::string_view::npos;
}

constexpr std::string_view kMinorWords = " a an and as at by for from in into of on or the to with ";
constexpr std::string_view kTrailingStopWords = " a an and as at by for from in into of on or the to with your ";

bool hasControlRune(std::string_view s) {
  for (const char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || b == 0x0C || b == 0x0E || b == 0x0F) return true;
  }
  return false;
}

bool keywordOrNumbered(std::string_view t) { return hasAutoOutlineHeadingKeyword(t) || isAutoOutlineNumberedHeading(t); }

bool isLayoutKindSuppressed(std::string_view kind) {
  // The layout-kind vocabulary's suppressed set on its normal form: lower case, trimmed,
  // without a "layout-" prefix, with "-" and blanks as "_".
  std::string k = core::TrimLower(kind);
  if (k.starts_with("layout-")) k.erase(0, 7);
  std::replace(k.begin(), k.end(), '-', '_');
  std::replace(k.begin(), k.end(), ' ', '_');
  static constexpr std::string_view kSuppressed[] = {
      "footer",       "header",       "caption",    "footnote",      "reference",
      "references",   "watermark",    "chart_title", "page_number",  "table_title",
      "figure_title", "footer_image", "header_image", "table_caption", "figure_caption"};
  return std::find(std::begin(kSuppressed), std::end(kSuppressed), k) != std::end(kSuppressed);
}

}  // namespace

double autoOutlineMeaningfulRuneRatio(std::string_view text) {
  int counted = 0, meaningful = 0;
  forEachRune(text, [&](char32_t r) {
    if (core::IsSpace(r)) return;
    ++counted;
    if (isLetterRune(r) || isDigitRune(r) || isCJKRune(r)) ++meaningful;
  });
  return counted == 0 ? 0 : static_cast<double>(meaningful) / counted;
}

char32_t firstAutoOutlineLetter(std::string_view text) {
  char32_t first = 0;
  forEachRune(text, [&](char32_t r) {
    if (isLetterRune(r) || isCJKRune(r)) {
      first = r;
      return false;
    }
    return true;
  });
  return first;
}

bool isMostlyAutoOutlineUppercaseLetters(std::string_view text) {
  int letters = 0, capitals = 0;
  forEachRune(text, [&](char32_t r) {
    if (!isLetterRune(r)) return;
    ++letters;
    capitals += isUpperRune(r);
  });
  return letters >= 1 && 4 * capitals >= 3 * letters;
}

bool looksLikeAutoOutlineTitleCase(std::string_view text) {
  const auto words = allMatches(heuristicPatterns().titleWord, text);
  if (words.empty()) return false;
  std::size_t counted = 0;
  for (const auto w : words) counted += inWordList(kMinorWords, w) || (w[0] >= 'A' && w[0] <= 'Z');
  return 3 * counted >= 2 * words.size();
}

bool hasSuspiciousAutoOutlineInternalPunctuation(std::string_view text) {
  int n = 0;
  forEachRune(text, [&](char32_t r) {
    n += r == U'.' || r == U',' || r == U';' || r == U'，' || r == U'；' || r == U'\\';
  });
  return n > 1;
}

int maxAutoOutlineLatinRunLength(std::string_view text) {
  int best = 0, run = 0;
  for (const char c : text) {
    if (isASCIILetter(static_cast<unsigned char>(c))) {
      best = std::max(best, ++run);
    } else {
      run = 0;
    }
  }
  return best;
}

bool looksLikeCorruptAutoOutlineLatinWord(std::string_view word) {
  if (runeCount(word) <= 5) return false;
  int capitals = 0, small = 0;
  forEachRune(word, [&](char32_t r) {
    capitals += isUpperRune(r);
    small += isLowerRune(r);
  });
  if (capitals <= 3) return false;
  return small >= 1 || capitals >= 6;
}

bool looksLikeCorruptAutoOutlineText(std::string_view text) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  if (t.empty()) return false;
  if (containsAny(t, "\uFFFD", "□", "◆", "◇")) return true;
  if (matches(heuristicPatterns().backwardsAlphabet, t)) return true;
  if (autoOutlineMeaningfulRuneRatio(t) < 0.42) return true;
  const int han = countAutoOutlineRunes(t, isCJKRune);
  const auto words = allMatches(heuristicPatterns().latinWord2, t);
  int bad = 0;
  for (const auto w : words) bad += looksLikeCorruptAutoOutlineLatinWord(w);
  if (han >= 1 && bad >= 2 && !hasAutoOutlineHeadingKeyword(t)) return true;
  return han <= 2 && words.size() >= 3 && bad >= 1 && matches(heuristicPatterns().han, t);
}

bool isLikelyAutoOutlinePersonListTitle(std::string_view text) {
  const std::string normal = normalizeAutoOutlineWhitespace(text);
  if (normal.empty() || hasAutoOutlineHeadingKeyword(normal)) return false;
  std::string t = normal;
  RE2::Replace(&t, heuristicPatterns().leadingNumber, "");
  if (matchesWhole(heuristicPatterns().cjkNameList, t)) return true;
  if (containsAny(t, "、", ",", "，")) {
    const int han = countAutoOutlineRunes(t, isCJKRune);
    if (han >= 1 && han <= 14) return true;
  }
  return matches(heuristicPatterns().latinNameList, t);
}

bool isLikelyAutoOutlineReferenceEntry(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (core::EqualFold(t, "references") || t == "参考文献") return false;
  if (matches(heuristicPatterns().referenceNumber, t) || matches(heuristicPatterns().referenceSurname, t)) return true;
  return matches(heuristicPatterns().year, t) && matches(heuristicPatterns().publication, core::ToLower(t));
}

bool isLikelyAutoOutlineAuthorLine(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  const std::string lower = core::ToLower(text);
  if (containsAny(lower, "@", "email")) return true;
  const bool affiliation = matches(heuristicPatterns().affiliation, lower) || containsAny(text, "作者", "单位", "学院", "大学", "研究所", "实验室");
  if (affiliation && !hasAutoOutlineHeadingKeyword(text)) return true;
  return line.PagePosition == "top-center" && std::count(text.begin(), text.end(), ',') >= 2 &&
         !hasAutoOutlineHeadingKeyword(text);
}

bool isLikelyAutoOutlineFootnoteLine(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  if (!line.PagePosition.starts_with("bottom-")) return false;
  if (matches(heuristicPatterns().footnoteMark, text)) return true;
  return runeCount(text) > 60 && !hasAutoOutlineHeadingKeyword(text);
}

bool isLikelyAutoOutlineTableBodyLine(std::string_view text) {
  if (std::count(text.begin(), text.end(), '|') > 1 || std::count(text.begin(), text.end(), '\t') > 1) return true;
  return countMatches(heuristicPatterns().tableNumber, text, 5) > 4 && !hasAutoOutlineHeadingKeyword(text);
}

bool looksLikeAutoOutlineBodyParagraph(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  if (keywordOrNumbered(text) || runeCount(text) < 70) return false;
  if (line.PageWidth > 0 && line.X2 - line.X1 < 0.62 * line.PageWidth) return false;
  if (text.ends_with("。") || text.ends_with(".") || text.ends_with("，") || text.ends_with(",")) return true;
  const std::string lower = core::ToLower(text);
  if (containsAny(lower, " and ", " the ")) return true;
  return std::count(text.begin(), text.end(), ' ') > 11;
}

bool looksLikeAutoOutlineBodyFragment(std::string_view text) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  if (t.empty() || keywordOrNumbered(t)) return false;
  const std::size_t n = runeCount(t);
  if (isLowerRune(firstAutoOutlineLetter(t))) return true;
  if (n > 90) return true;
  const std::string lower = core::ToLower(t);
  const bool title_case = looksLikeAutoOutlineTitleCase(t);
  const bool capitals = isMostlyAutoOutlineUppercaseLetters(t);
  if (hasSuspiciousAutoOutlineInternalPunctuation(t) && !title_case && !capitals) return true;
  if (n > 45 && !title_case && matches(heuristicPatterns().proseWords, lower)) return true;
  if (heuristicPatterns().glued && matches(*heuristicPatterns().glued, t)) return true;
  return maxAutoOutlineLatinRunLength(t) >= 22 && !capitals;
}

bool looksLikeAutoOutlineNumberedListProse(std::string_view text) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  if (t.empty() || hasAutoOutlineHeadingKeyword(t)) return false;
  if (matches(heuristicPatterns().gluedNumber, t) || matches(heuristicPatterns().secondListNumber, t)) return true;
  const std::string_view tv = t;
  if (const int prefix = prefixMatchLength(heuristicPatterns().listPrefix, tv); prefix >= 0) {
    const std::string_view rest = tv.substr(prefix);
    if (runeCount(rest) > 48 || rest.find_first_of(".;:") != std::string_view::npos ||
        countMatches(heuristicPatterns().latinWord, rest, 2) <= 1 || looksLikeAutoOutlineBodyFragment(rest) ||
        isLowerRune(firstAutoOutlineLetter(rest))) {
      return true;
    }
  }
  if (const int prefix = prefixMatchLength(heuristicPatterns().decimalPrefix, tv); prefix >= 0) {
    const std::string_view rest = tv.substr(prefix);
    if (isLowerRune(firstAutoOutlineLetter(rest)) || looksLikeAutoOutlineBodyFragment(rest)) return true;
  }
  return false;
}

bool looksLikeAutoOutlineCreditOrAddressLine(std::string_view text) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  const std::string lower = core::ToLower(t);
  if (heuristicPatterns().credit && matches(*heuristicPatterns().credit, lower)) return true;
  if (matches(heuristicPatterns().streetAddress, t)) return true;
  for (const auto& p : heuristicPatterns().printCodes) {
    if (matches(*p, lower)) return true;
  }
  return false;
}

bool looksLikeAutoOutlinePromoLine(std::string_view text) {
  if (!heuristicPatterns().promo) return false;
  return matches(*heuristicPatterns().promo, core::ToLower(normalizeAutoOutlineWhitespace(text)));
}

bool endsWithAutoOutlineTrailingStopword(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (t.empty() || keywordOrNumbered(t) || runeCount(t) < 12) return false;
  const auto words = allMatches(heuristicPatterns().latinWord, t);
  return !words.empty() && inWordList(kTrailingStopWords, words.back());
}

bool looksLikeRandomAutoOutlineCode(std::string_view text) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  if (t.empty() || keywordOrNumbered(t)) return false;
  int digits = 0, letters = 0, capitals = 0, small = 0;
  bool han = false;
  forEachRune(t, [&](char32_t r) {
    han |= isCJKRune(r);
    digits += isDigitRune(r);
    if (isLetterRune(r)) {
      ++letters;
      capitals += isUpperRune(r);
      small += isLowerRune(r);
    }
  });
  if (han || digits < 1 || letters < 4) return false;
  const int mixed = countMatches(heuristicPatterns().mixedCode, t, 2);
  const int tokens = countMatches(heuristicPatterns().codeToken, t, 5);
  if (mixed >= 2) return true;
  if (mixed == 1 && digits >= 2 && tokens <= 4) return true;
  return !looksLikeAutoOutlineTitleCase(t) && digits >= 2 && capitals >= 1 && small >= 1 && tokens <= 4;
}

bool isLikelyAutoOutlineNoise(std::string_view text, bool toc_line, const pdfAutoOutlineExtractedLine& line) {
  const std::string t = normalizeAutoOutlineWhitespace(text);
  const std::size_t n = runeCount(t);
  if (t.empty() || n < 2 || n > 180) return true;
  if (isLayoutKindSuppressed(line.LayoutKind)) return true;
  if (!hasAutoOutlineHeadingKeyword(t) && !isAutoOutlineNumberedHeading(t) &&
      runeCount(normalizeAutoOutlineComparable(t)) < 4) {
    return true;
  }
  if (autoOutlineMeaningfulRuneRatio(t) < 0.65) return true;
  if (parsePrintedPageNumber(t) > 0) return true;
  const bool body = !toc_line;
  if (body && looksLikeAutoOutlineNumberedListProse(t)) return true;
  const std::string lower = core::ToLower(t);
  if (matches(heuristicPatterns().caption, lower)) return true;
  if (isLikelyAutoOutlineReferenceEntry(t)) return true;
  if (containsAny(lower, "doi:", "isbn:", "http://", "https://", "©", "copyright")) return true;
  if (hasControlRune(t)) return true;
  if (looksLikeCorruptAutoOutlineText(t)) return true;
  if (toc_line && isLikelyAutoOutlinePersonListTitle(t)) return true;
  if (body) {
    if (isLikelyAutoOutlineAuthorLine(t, line) || isLikelyAutoOutlineFootnoteLine(t, line) ||
        isLikelyAutoOutlineTableBodyLine(t)) {
      return true;
    }
    if (looksLikeAutoOutlineBodyFragment(t)) return true;
    if (looksLikeAutoOutlineCreditOrAddressLine(t) || looksLikeAutoOutlinePromoLine(t) ||
        endsWithAutoOutlineTrailingStopword(t)) {
      return true;
    }
    if (looksLikeAutoOutlineBodyParagraph(t, line)) return true;
    if (t.ends_with('.') && n > 80) return true;
  }
  if (line.PageHeight > 0 && (line.Y2 < 0.05 * line.PageHeight || line.Y1 > 0.96 * line.PageHeight) &&
      !matches(heuristicPatterns().marginKeep, t)) {
    return true;
  }
  return false;
}

pdfAutoOutlineExtractedLine autoOutlineLineFromCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c) {
  pdfAutoOutlineExtractedLine line;
  line.Text = std::string(title);
  line.X1 = c.X;
  line.Y1 = c.Y;
  line.X2 = c.X + std::max(1.0, 0.5 * c.PageWidth);
  line.Y2 = c.Y;
  line.FontSize = c.FontSize;
  line.FontName = c.FontName;
  line.FontWeight = c.FontWeight;
  line.PagePosition = c.PagePosition;
  line.LayoutKind = c.LayoutKind;
  line.LayoutRegionID = c.LayoutRegionID;
  line.LayoutColumnID = c.LayoutColumnID;
  line.IsBold = c.IsBold;
  line.PageWidth = c.PageWidth;
  line.PageHeight = c.PageHeight;
  return line;
}

}  // namespace tarnwick::outline
