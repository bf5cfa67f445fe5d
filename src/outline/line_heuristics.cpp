/*
 * Decides from patterns, rune counts and page geometry whether a line of page text can serve as an
 * outline title. Most string entry points first build an autoOutlineTextFacts, which holds the
 * normalised text, its lower case and its heading flags, and hand it to a predicate that works on
 * those facts. isLikelyAutoOutlineNoise joins most of the predicates into one verdict and stops at
 * the first that fires. The corrupt, fragment and ratio answers are stored in mutable fields of
 * the facts, so asking again costs nothing. The patterns sit in one shared object that is built on
 * first use.
 */
#include "outline/line_heuristics.h"

#include "outline/layout_kinds.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// Patterns without (?i), such as proseWords, credit and promo, run on the lower-cased text, so
// their words must be in lower case. Those that need a real capital, such as streetAddress and
// referenceSurname, must get the text in its own case. The pointer members other than printCodes
// can be null, and their users test them first.
struct HeuristicPatterns {
  RE2 caption{R"((?i)^(fig\.?|figure|table|tab\.?)\s*\d|^(图|表)\s*\d)"};
  // Lines that stay acceptable in the page margins: "3.2 Results" matches the first form and "第三章"
  // the second.
  RE2 marginKeep{R"(^\d+(?:\.\d+)*\s+\S+|^(第\s*)?[一二三四五六七八九十百千万]+[章节篇部])"};
  // Each alternative starts with one of the letter pairs listed in mayHoldBackwardRun. An
  // alternative with a new first pair must be added there too, or this pattern is never tried on
  // such text.
  RE2 backwardsAlphabet{R"((?i)(zyxw|wvuts|rqponml|jihgfedcba|gfedcba|srqponm))"};
  RE2 han{R"([\p{Han}])"};
  RE2 leadingNumber{R"(^\d+\s+)"};
  // Two to nine names of one to four characters each, joined by commas or "、".
  RE2 cjkNameList{R"(^[一-龥]{1,4}(?:\s*[、,，]\s*[一-龥]{1,4}){1,8}$)"};
  RE2 latinNameList{R"((?i)^[A-Z][A-Za-z-]+(?:\s+[A-Z][A-Za-z-]+)?(?:,\s*[A-Z][A-Za-z-]+(?:\s+[A-Z][A-Za-z-]+)?){1,6}$)"};
  // A bracketed number may be followed by anything, as in "[12] Title", but a plain or
  // parenthesised number must be the whole text: "(3.1)" matches and "3.1 Method" does not.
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
  // Two list numbers in one line, as in "1. Open the lid 2. Press", which shows that several list
  // items have run together.
  RE2 secondListNumber{R"(^\d+(?:[.)]|[·,])?\s+.*\b\d+(?:[.)]|[·,])\s+)"};
  RE2 listPrefix{R"(^\d+(?:[.)]|[·,])\s+)"};
  RE2 decimalPrefix{R"(^\d+\.\d+\s+)"};
  std::unique_ptr<RE2> credit;
  RE2 streetAddress{R"(^\d{2,5}\s+[A-Z][A-Za-z0-9-]+\s+(Street|St\.?|Road|Rd\.?|Avenue|Ave\.?|Suite)\b)"};
  std::vector<std::unique_ptr<RE2>> printCodes;
  std::unique_ptr<RE2> promo;
  std::unique_ptr<RE2> creditOrPromo;  // either word list, for the noise test that asks both
  // Needs at least two letters beside the digits, so "XR25" and "12kg" match while "A4" does not.
  RE2 mixedCode{R"([A-Za-z]{2,}\d[A-Za-z0-9]*|\d+[A-Za-z]{2,}[A-Za-z0-9]*)"};

  // Fixed words are extended with those of the family vocabulary, then each list becomes one
  // alternation. The print codes are full patterns already, so each is compiled on its own.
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
    // Copied only after creditWords is complete. A word added to creditWords below this point
    // would be missed by the noise test, which asks creditOrPromo instead of credit.
    std::vector<std::string> both = creditWords;
    both.insert(both.end(), v.promoAlternatives.begin(), v.promoAlternatives.end());
    creditOrPromo = autoOutlineFamilyPattern(autoOutlineAlternatives(both), R"(\b)", R"(\b)");
  }
};

const HeuristicPatterns& heuristicPatterns() {
  // A function-local static is initialised once even when threads race to the first call, and all
  // later calls share the same constant object.
  static const HeuristicPatterns p;
  return p;
}

// The minor words of titles (" a an and ... with "), and the same with "your" for the
// words a cut-off line ends with; compared in ASCII lower case (the words are ASCII).
bool isMinorWord(std::string_view word, bool or_your) {
  static constexpr std::string_view kMinor[] = {"a",  "an",   "and", "as", "at", "by", "for", "from",
                                                "in", "into", "of",  "on", "or", "the", "to", "with"};
  // The longest words compared here have four letters. The check also keeps the loop below inside
  // the four-byte buffer, so a longer minor word needs both sizes raised.
  if (word.size() > 4) return false;
  char lower[4];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view w(lower, word.size());
  if (or_your && w == "your") return true;
  return std::find(std::begin(kMinor), std::end(kMinor), w) != std::end(kMinor);
}

// Tab, line feed and carriage return are let through. Testing single bytes is enough, because
// every byte of a multi-byte UTF-8 rune is 0x80 or above and cannot be taken for a control code.
bool hasControlRune(std::string_view s) {
  for (const char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || b == 0x0C || b == 0x0E || b == 0x0F) return true;
  }
  return false;
}


}  // namespace

// ASCII runes are settled by plain comparisons, and only the others need the Unicode tests.
// "A-1.." has five counted runes, two of them meaningful, which gives 0.4. Text that is empty or
// blank gives 0, the lowest score, and not an error.
double autoOutlineMeaningfulRuneRatio(std::string_view text) {
  int counted = 0, meaningful = 0;
  forEachRune(text, [&](char32_t r) {
    if (r < 0x80) {
      if (r == ' ' || (r >= '\t' && r <= '\r')) return;
      ++counted;
      meaningful += isASCIILetter(r) || (r >= '0' && r <= '9');
      return;
    }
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
      // Returning false ends the walk, so the first hit is kept and not overwritten by later
      // letters.
      return false;
    }
    return true;
  });
  return first;
}

// At least three letters in four must be capitals, worked out in whole numbers: three of four
// gives 12 >= 12 and passes. Digits and marks do not count, and text without letters is not
// uppercase.
bool isMostlyAutoOutlineUppercaseLetters(std::string_view text) {
  int letters = 0, capitals = 0;
  forEachRune(text, [&](char32_t r) {
    if (!isLetterRune(r)) return;
    ++letters;
    capitals += isUpperRune(r);
  });
  return letters >= 1 && 4 * capitals >= 3 * letters;
}

// At least two words in three must start with a capital or be minor words. "Notes on the Art"
// scores four of four, "The quick fox" one of three. Only ASCII words are seen, so a text with
// none is not title case.
bool looksLikeAutoOutlineTitleCase(std::string_view text) {
  std::size_t words = 0, counted = 0;
  forEachASCIIToken(
      text, isASCIILetterByte, [](char c) { return isASCIILetterByte(c) || c == '\'' || c == '-'; },
      [&](std::string_view w) {
        ++words;
        counted += isMinorWord(w, false) || (w[0] >= 'A' && w[0] <= 'Z');
      });
  return words > 0 && 3 * counted >= 2 * words;
}

// One mark is tolerated, since a title may hold a single comma or full stop; the second one makes
// the text suspicious.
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

// Takes words of six or more runes with at least four capitals, plus either a small letter
// ("ABCDef") or six capitals. A plain "METHOD" therefore qualifies as well, which is why
// corruptText accepts this sign only beside Han text.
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

namespace {

using Facts = autoOutlineTextFacts;

// Declared ahead because the public functions that store their answers call these two before the
// point where they are defined.
bool corruptText(const Facts& f);
bool fragmentText(const Facts& f);

// A real ratio lies between 0 and 1, so a negative value can only mean that it has not been worked
// out yet.
double ratioOf(const Facts& f) {
  if (f.ratio < 0) f.ratio = autoOutlineMeaningfulRuneRatio(f.text);
  return f.ratio;
}

// Facts of a text taken as it stands, for the predicates that do not normalise it.
Facts rawFacts(std::string_view text) {
  Facts f;
  f.text = std::string(text);
  f.lower = core::ToLower(text);
  f.runes = runeCount(text);
  // Rune count and byte count agree only when each rune takes one byte, that is, when the text is
  // pure ASCII.
  f.ascii = f.runes == text.size();
  f.keyword = hasAutoOutlineHeadingKeyword(text);
  f.numbered = isAutoOutlineNumberedHeading(text);
  return f;
}

// The caller passes the same text twice, as it stands and in lower case. The year is looked for in
// the first and the publication words in the second.
bool referenceEntry(std::string_view t, std::string_view lower) {
  if (core::EqualFold(t, "references") || t == "参考文献") return false;
  // Both numbered forms start with "[", "(" or a digit; a year holds "19" or "20".
  if (!t.empty() && (t.front() == '[' || t.front() == '(' || isASCIIDigit(t.front())) &&
      (matches(heuristicPatterns().referenceNumber, t) || matches(heuristicPatterns().referenceSurname, t))) {
    return true;
  }
  // A year alone proves little, since a chapter title may hold one. It counts only together with a
  // word such as "journal" or "proceedings".
  return containsAny(t, "19", "20") && matches(heuristicPatterns().year, t) &&
         matches(heuristicPatterns().publication, lower);
}

// An "@" or "email" decides at once, even for a line with a heading keyword. The two weaker signs,
// an affiliation word and two commas in a top-center line, give way to such a keyword.
bool authorLine(const Facts& f, const pdfAutoOutlineExtractedLine& line) {
  if (containsAny(f.lower, "@", "email")) return true;
  // The affiliation words as they stand in lower case (or with a long s, which folds to "s").
  const bool affiliation = ((containsAny(f.lower, "university", "college", "institute", "laboratory", "school of",
                                         "department of", "academy") ||
                             (!f.ascii && contains(f.lower, "ſ"))) &&
                            matches(heuristicPatterns().affiliation, f.lower)) ||
                           (!f.ascii && containsAny(f.text, "作者", "单位", "学院", "大学", "研究所", "实验室"));
  if (affiliation && !f.keyword) return true;
  return line.PagePosition == "top-center" && std::count(f.text.begin(), f.text.end(), ',') >= 2 && !f.keyword;
}

// Position comes first: the same text higher on the page is not a footnote. At the bottom, a
// leading mark or number is enough, and otherwise the line must exceed 60 runes and hold no
// heading keyword.
bool footnoteLine(const Facts& f, const pdfAutoOutlineExtractedLine& line) {
  if (!line.PagePosition.starts_with("bottom-")) return false;
  if (matches(heuristicPatterns().footnoteMark, f.text)) return true;
  return f.runes > 60 && !f.keyword;
}

// Two pipes or two tabs settle it even when a heading keyword is present. Otherwise five numbers
// are needed: "12 3.5 40 7 9" has six digit runs and five matches, so it counts as a row.
bool tableBodyLine(const Facts& f) {
  const std::string& t = f.text;
  if (std::count(t.begin(), t.end(), '|') > 1 || std::count(t.begin(), t.end(), '\t') > 1) return true;
  if (f.keyword) return false;
  // Every match holds a run of digits of its own: fewer than five runs, fewer than five matches.
  int digit_runs = 0;
  forEachASCIIToken(t, isASCIIDigit, isASCIIDigit, [&](std::string_view) { ++digit_runs; });
  // The limit of 5 lets the count end as soon as the answer is known.
  return digit_runs > 4 && countMatches(heuristicPatterns().tableNumber, t, 5) > 4;
}

bool bodyParagraph(const Facts& f, const pdfAutoOutlineExtractedLine& line) {
  if (f.keyword || f.numbered || f.runes < 70) return false;
  // A paragraph line has to span at least 62% of the page. On a page 600 wide that is 372, so a
  // line of 360 is let go. An unknown page width skips this test.
  if (line.PageWidth > 0 && line.X2 - line.X1 < 0.62 * line.PageWidth) return false;
  const std::string& t = f.text;
  if (t.ends_with("。") || t.ends_with(".") || t.ends_with("，") || t.ends_with(",")) return true;
  if (containsAny(f.lower, " and ", " the ")) return true;
  return std::count(t.begin(), t.end(), ' ') > 11;
}

// Finds titles cut off in the middle, such as "The history of the". Under 12 runes the last word
// says too little, so short text passes.
bool stopwordEnding(const Facts& f) {
  if (f.text.empty() || f.keyword || f.numbered || f.runes < 12) return false;
  const auto words = latinWords(f.text);
  return !words.empty() && isMinorWord(words.back(), true);
}

// The numbered flag is not consulted here, so a line like "1. Apples" can be rejected although it
// is numbered. A heading keyword does protect the line.
bool listProse(const Facts& f) {
  const std::string_view t = f.text;
  // Every form below starts with an ASCII digit.
  if (t.empty() || f.keyword || !isASCIIDigit(t.front())) return false;
  if (matches(heuristicPatterns().gluedNumber, t) || matches(heuristicPatterns().secondListNumber, t)) return true;
  if (const int prefix = prefixMatchLength(heuristicPatterns().listPrefix, t); prefix >= 0) {
    const std::string_view rest = t.substr(prefix);
    // After "1. " the rest must look like a title: at most 48 runes, no ".", ";" or ":", at least
    // two Latin words and no small first letter. "1. Apples" fails on the word count.
    if (runeCount(rest) > 48 || rest.find_first_of(".;:") != std::string_view::npos ||
        latinWords(rest).size() <= 1 || looksLikeAutoOutlineBodyFragment(rest) ||
        isLowerRune(firstAutoOutlineLetter(rest))) {
      return true;
    }
  }
  // A decimal such as "2.1 " cannot match listPrefix, which wants blanks straight after the first
  // mark. It gets milder tests, so a single word after the number is accepted.
  if (const int prefix = prefixMatchLength(heuristicPatterns().decimalPrefix, t); prefix >= 0) {
    const std::string_view rest = t.substr(prefix);
    if (isLowerRune(firstAutoOutlineLetter(rest)) || looksLikeAutoOutlineBodyFragment(rest)) return true;
  }
  return false;
}

// The street form is tested on the original text because it needs capitals, as in "12 Elm Street";
// the print codes are tested on the lower-cased text.
bool addressOrPrintCode(const Facts& f) {
  if (!f.text.empty() && isASCIIDigit(f.text.front()) && matches(heuristicPatterns().streetAddress, f.text)) return true;
  for (const auto& p : heuristicPatterns().printCodes) {
    if (matches(*p, f.lower)) return true;
  }
  return false;
}

bool creditOrAddress(const Facts& f) {
  return (heuristicPatterns().credit && matches(*heuristicPatterns().credit, f.lower)) || addressOrPrintCode(f);
}

bool promoLine(const Facts& f) { return heuristicPatterns().promo && matches(*heuristicPatterns().promo, f.lower); }

}  // namespace

autoOutlineTextFacts autoOutlineFactsOf(std::string_view text) {
  return autoOutlineFactsOfNormalized(normalizeAutoOutlineWhitespace(text));
}

// The text is moved into the result first, and everything else is worked out from f.text, since
// the parameter is no longer usable. The caller vouches for the white space, as nothing here
// checks it.
autoOutlineTextFacts autoOutlineFactsOfNormalized(std::string text) {
  Facts f;
  f.text = std::move(text);
  f.lower = core::ToLower(f.text);
  f.runes = runeCount(f.text);
  f.ascii = f.runes == f.text.size();
  f.keyword = hasAutoOutlineHeadingKeyword(f.text, f.lower);
  f.numbered = isAutoOutlineNumberedHeadingLower(f.lower);
  return f;
}

bool looksLikeCorruptAutoOutlineText(std::string_view text) { return looksLikeCorruptAutoOutlineText(autoOutlineFactsOf(text)); }

bool looksLikeCorruptAutoOutlineText(const Facts& f) {
  if (f.corrupt < 0) f.corrupt = corruptText(f);
  return f.corrupt > 0;
}

namespace {

// The first two letters of a backward run, or a long s, which folds to "s"; looked for in
// the lower-case form.
bool mayHoldBackwardRun(std::string_view lower, bool ascii) {
  for (std::size_t i = 0; i + 1 < lower.size(); ++i) {
    switch (lower[i]) {
      case 'z': if (lower[i + 1] == 'y') return true; break;
      case 'w': if (lower[i + 1] == 'v') return true; break;
      case 'r': if (lower[i + 1] == 'q') return true; break;
      case 'j': if (lower[i + 1] == 'i') return true; break;
      case 'g': if (lower[i + 1] == 'f') return true; break;
      case 's': if (lower[i + 1] == 'r') return true; break;
      default: break;
    }
  }
  return !ascii && contains(lower, "ſ");
}

bool corruptText(const Facts& f) {
  const std::string& t = f.text;
  if (t.empty()) return false;
  if (!f.ascii && containsAny(t, "\uFFFD", "□", "◆", "◇")) return true;
  if (mayHoldBackwardRun(f.lower, f.ascii) && matches(heuristicPatterns().backwardsAlphabet, t)) return true;
  // This is a lower bar than the 0.65 of the noise test, which has already rejected such lines
  // before it asks for corruption. It therefore matters to callers that ask about corruption
  // directly.
  if (ratioOf(f) < 0.42) return true;
  const int han = f.ascii ? 0 : countAutoOutlineRunes(t, isCJKRune);
  std::size_t words = 0;
  int bad = 0;
  forEachASCIIToken(t, isASCIILetterByte, isASCIILetterByte, [&](std::string_view w) {
    if (w.size() < 2) return;
    ++words;
    bad += w.size() > 5 && looksLikeCorruptAutoOutlineLatinWord(w);
  });
  // Odd capitals count as damage only when the text also has Han characters. Two bad words are
  // enough here unless a heading keyword is present.
  if (han >= 1 && bad >= 2 && !f.keyword) return true;
  // A single bad word is enough when the text is mainly Latin: three or more words and no more
  // than two CJK runes, yet at least one Han character. A heading keyword gives no protection
  // here.
  return han <= 2 && words >= 3 && bad >= 1 && !f.ascii && matches(heuristicPatterns().han, t);
}

}  // namespace

// A leading number is dropped before the text is compared, so "12 甲乙、丙丁" is tested as "甲乙、丙丁" and
// matches as two names. A heading keyword anywhere rules out a name list.
bool isLikelyAutoOutlinePersonListTitle(std::string_view text) {
  const std::string normal = normalizeAutoOutlineWhitespace(text);
  if (normal.empty() || hasAutoOutlineHeadingKeyword(normal)) return false;
  std::string t = normal;
  RE2::Replace(&t, heuristicPatterns().leadingNumber, "");
  if (matchesWhole(heuristicPatterns().cjkNameList, t)) return true;
  if (containsAny(t, "、", ",", "，")) {
    const int han = countAutoOutlineRunes(t, isCJKRune);
    // With a separator present, one to fourteen CJK runes are enough, which also takes lists that
    // mix in other characters and so fail the strict pattern above.
    if (han >= 1 && han <= 14) return true;
  }
  return matches(heuristicPatterns().latinNameList, t);
}

bool isLikelyAutoOutlineReferenceEntry(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  return referenceEntry(t, core::ToLower(t));
}

bool isLikelyAutoOutlineAuthorLine(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  return authorLine(rawFacts(text), line);
}

bool isLikelyAutoOutlineFootnoteLine(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  return footnoteLine(rawFacts(text), line);
}

// Takes the text unnormalised, so tabs between the cells are still there to be counted.
bool isLikelyAutoOutlineTableBodyLine(std::string_view text) { return tableBodyLine(rawFacts(text)); }

bool looksLikeAutoOutlineBodyParagraph(std::string_view text, const pdfAutoOutlineExtractedLine& line) {
  return bodyParagraph(rawFacts(text), line);
}

bool looksLikeAutoOutlineBodyFragment(std::string_view text) { return looksLikeAutoOutlineBodyFragment(autoOutlineFactsOf(text)); }

bool looksLikeAutoOutlineBodyFragment(const Facts& f) {
  if (f.fragment < 0) f.fragment = fragmentText(f);
  return f.fragment > 0;
}

namespace {

// The tests run from cheap to costly, and any one is enough. "Open the box, then wait." has two
// marks, only two of five words fit title case and few letters are capitals, so it is a fragment.
// A keyword or a heading number exempts the text before any test.
bool fragmentText(const Facts& f) {
  const std::string& t = f.text;
  if (t.empty() || f.keyword || f.numbered) return false;
  // Looks at the first letter and not the first character, so an opening bracket or quote does not
  // hide a sentence that goes on from the line before.
  if (isLowerRune(firstAutoOutlineLetter(t))) return true;
  if (f.runes > 90) return true;
  const bool title_case = looksLikeAutoOutlineTitleCase(t);
  const bool capitals = isMostlyAutoOutlineUppercaseLetters(t);
  if (hasSuspiciousAutoOutlineInternalPunctuation(t) && !title_case && !capitals) return true;
  if (f.runes > 45 && !title_case && matches(heuristicPatterns().proseWords, f.lower)) return true;
  if (heuristicPatterns().glued && matches(*heuristicPatterns().glued, t)) return true;
  // A run of 22 letters suggests words that lost their blanks, unless the text is mostly in
  // capitals.
  return maxAutoOutlineLatinRunLength(t) >= 22 && !capitals;
}

}  // namespace

bool looksLikeAutoOutlineNumberedListProse(std::string_view text) { return listProse(autoOutlineFactsOf(text)); }

bool looksLikeAutoOutlineCreditOrAddressLine(std::string_view text) { return creditOrAddress(autoOutlineFactsOf(text)); }

bool looksLikeAutoOutlinePromoLine(std::string_view text) { return promoLine(autoOutlineFactsOf(text)); }

bool endsWithAutoOutlineTrailingStopword(std::string_view text) { return stopwordEnding(rawFacts(core::TrimSpace(text))); }

bool looksLikeRandomAutoOutlineCode(std::string_view text) { return looksLikeRandomAutoOutlineCode(autoOutlineFactsOf(text)); }

// Looks for short mixtures of letters and digits. "ab12 cd34" has two mixed tokens and is accepted
// at once; "Model XR25" has one, and passes because it has two digits and only two tokens. Any CJK
// rune, no digit, or fewer than four letters rules it out.
bool looksLikeRandomAutoOutlineCode(const Facts& f) {
  const std::string& t = f.text;
  if (t.empty() || f.keyword || f.numbered) return false;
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
  int tokens = 0;
  auto alnum = [](char c) { return isASCIILetterByte(c) || isASCIIDigit(c); };
  forEachASCIIToken(t, alnum, alnum, [&](std::string_view) { ++tokens; });
  if (mixed >= 2) return true;
  if (mixed == 1 && digits >= 2 && tokens <= 4) return true;
  // Reached when no token mixes as mixedCode wants, or when one does but the line has too few
  // digits or too many tokens. "x7 Qa b2" gets through here: two digits, both cases, three tokens
  // and not title case.
  return !looksLikeAutoOutlineTitleCase(t) && digits >= 2 && capitals >= 1 && small >= 1 && tokens <= 4;
}

bool isLikelyAutoOutlineNoise(std::string_view text, bool toc_line, const pdfAutoOutlineExtractedLine& line) {
  return isLikelyAutoOutlineNoise(autoOutlineFactsOf(text), toc_line, line);
}

// Tests before the body block, apart from listProse, hold for contents lines too. The order
// matters for cost and for validity, since later steps rely on the text not being empty.
bool isLikelyAutoOutlineNoise(const Facts& f, bool toc_line, const pdfAutoOutlineExtractedLine& line) {
  const std::string& t = f.text;
  const std::size_t n = f.runes;
  if (t.empty() || n < 2 || n > 180) return true;
  if (autoOutlineLayoutKindIsSuppressed(line.LayoutKind)) return true;
  if (!f.keyword && !f.numbered) {
    // The comparable form of a normalised text is its lower case without the other runes.
    int comparable = 0;
    forEachRune(f.lower, [&](char32_t r) {
      comparable += isLetterRune(r) || isDigitRune(r) || isCJKRune(r);
      // The walk stops at the fourth comparable rune because the exact number beyond that is not
      // needed.
      return comparable < 4;
    });
    if (comparable < 4) return true;
  }
  // "Notes -----" has five meaningful runes out of ten, so at 0.5 it is dropped here although it
  // is above the bar for corruption.
  if (ratioOf(f) < 0.65) return true;
  if (parsePrintedPageNumber(t) > 0) return true;
  const bool body = !toc_line;
  if (body && listProse(f)) return true;
  // Captions start with "fig", "tab", "图" or "表".
  const char first = f.lower.front();
  if ((first == 'f' || first == 't' || static_cast<unsigned char>(first) >= 0x80) &&
      matches(heuristicPatterns().caption, f.lower)) {
    return true;
  }
  if (referenceEntry(t, f.lower)) return true;
  if (containsAny(f.lower, "doi:", "isbn:", "http://", "https://", "copyright") || (!f.ascii && contains(f.lower, "©"))) {
    return true;
  }
  if (hasControlRune(t)) return true;
  if (looksLikeCorruptAutoOutlineText(f)) return true;
  // Asked only for contents lines; body lines are checked for authors by authorLine, which also
  // uses the position on the page.
  if (toc_line && isLikelyAutoOutlinePersonListTitle(t)) return true;
  if (body) {
    if (authorLine(f, line) || footnoteLine(f, line) || tableBodyLine(f)) return true;
    if (looksLikeAutoOutlineBodyFragment(f)) return true;
    // Credit and promotional words in one pass: the test asks whether either list occurs.
    if ((heuristicPatterns().creditOrPromo && matches(*heuristicPatterns().creditOrPromo, f.lower)) ||
        addressOrPrintCode(f) || stopwordEnding(f)) {
      return true;
    }
    if (bodyParagraph(f, line)) return true;
    // Unlike bodyParagraph, this has no exemption for a keyword or a number: any body line over 80
    // runes that ends in a full stop goes.
    if (t.ends_with('.') && n > 80) return true;
  }
  // On a page 800 high this takes lines with Y2 below 40 or Y1 above 768. Numbered headings and
  // chapter marks are kept by marginKeep, and an unknown page height turns the test off.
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
  // A candidate has no right edge, so half the page width stands in for it. On a page 600 wide the
  // line is 300 wide, below the 372 that bodyParagraph asks for, so such a line is not judged a
  // paragraph.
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
