/*
 * Classifies outline titles by their wording: decoration, running prose, collection sections and
 * their entries, major sections and detail sections. Each predicate normalizes whitespace and then
 * tests the title against one shared set of patterns, part fixed and part built from the family
 * vocabulary. The predicates build on each other, with the detail test on top: it first rules out
 * decoration and prose, then accepts whatever passes as a major section. Explicit numbering or a
 * heading keyword usually settles a doubtful title in favour of a heading, so the order of the
 * checks matters.
 */
#include "outline/section_titles.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// A macro rather than a constant, so that it can be joined to the neighbouring string literals. It
// covers Chinese numerals and ASCII digits, so both 第十二回合 and 第12回合 match.
#define TW_NUMERALS "[一二三四五六七八九十百千万零〇两\\d]"

// The first list is taken by value and extended, so the vocabulary's own lists stay unchanged.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A pattern pointer that is null counts as no match, so callers need no check of their own.
bool found(const std::unique_ptr<RE2>& re, std::string_view s) { return re && RE2::PartialMatch(s, *re); }
bool foundWhole(const std::unique_ptr<RE2>& re, std::string_view s) { return re && RE2::FullMatch(s, *re); }

// Patterns with an initializer are fixed; the pointers are filled in by the constructor. Many are
// unanchored, so the result depends on whether the caller searches within the title or demands a
// whole match.
struct SectionPatterns {
  std::unique_ptr<RE2> decorativeWhole;
  std::unique_ptr<RE2> decorativeLatin;
  std::unique_ptr<RE2> decorativeImprint;
  std::unique_ptr<RE2> garbledGameTitle;
  std::unique_ptr<RE2> decorativeLabel;
  std::unique_ptr<RE2> repeatedHeadKey;
  RE2 threeHan{R"([\p{Han}]{3,})"};

  RE2 fightTurn{"^第" TW_NUMERALS "+回合"};
  RE2 connective{"^(并且|而|之后|同时|通过|来到|获得|用|在|与|到|从|将|把|对|会|作|处|此时|之后会|之后能|找齐|借助)"};
  RE2 instruction{"(即可|需要熟|后即可|从而|之后|合后)"};
  RE2 midPhrase{"^(出的|合后|面的|上的|下的|其中|这里|那里)"};
  RE2 proseVerb{"(之后|即可|需要|可以|来到|获得|收集|进行|通过|攻击|破坏|使用|交谈|胜利)"};

  std::unique_ptr<RE2> searchAround;     // "四处寻" + up to four runes + a collectible
  std::unique_ptr<RE2> collectibleList;  // a collectible + "列表" / "清单" / "收集"
  RE2 findList{"^(寻找|收集|搜集).{0,4}(清单|列表)$"};
  RE2 pieceEntry{"^第" TW_NUMERALS "+块"};
  std::unique_ptr<RE2> numberedCollectible;  // "第" + numerals + "个"? + the primary collectible
  RE2 numberBlankWord{R"(^\d{1,3}\s+[\p{Han}A-Za-z])"};
  RE2 numberWord{R"(^\d{1,3}\s*[\p{Han}A-Za-z])"};
  RE2 dottedNumber{R"(^\d+(?:\.\d+)+)"};
  // One or two digits enclosed by letters, as in 硬币12个.
  RE2 digitsBetweenWords{R"([\p{Han}A-Za-z][0-9]{1,2}[\p{Han}A-Za-z])"};
  // RE2's word boundary is ASCII-only, so a Han character next to the digits still counts as a
  // boundary.
  RE2 shortNumber{R"(\b\d{2,3}\b)"};

  RE2 welcome{R"((?i)^welcome\s*to\s*[A-Z])"};
  // A numeral before 国 does not qualify, so 三国 fails where 沙国 matches. A title starting with 国 has
  // nothing before it to match.
  RE2 countryNotCounted{"[^一二三四五六七八九十百千万零〇两\\d]国"};
  std::unique_ptr<RE2> majorName;
  std::unique_ptr<RE2> collectionMajorExclusion;
  RE2 kingdomTitle{"^[\\p{Han}A-Za-z·&]{2,14}(国|王国|城堡)$"};
  RE2 twoKingdoms{"^[\\p{Han}A-Za-z·&]{0,8}国[\\p{Han}A-Za-z·&]{0,8}国$"};

  std::unique_ptr<RE2> detailRejected;
  RE2 playerCount{R"(^\d+\s*人游玩$)"};
  std::unique_ptr<RE2> detailEnding;
  RE2 detailStart{"^(第" TW_NUMERALS "+块|" TW_NUMERALS "+[、.．])"};

  // The second argument of the pattern builder goes in front of the alternatives and the third
  // behind them, which is how the prefixes and the closing "$" get their place.
  SectionPatterns() {
    const auto& v = autoOutlineFamilyVocabulary();
    decorativeWhole = autoOutlineFamilyPattern(autoOutlineAlternatives(v.decorativeWholeTitles), "(?i)");
    decorativeLatin = autoOutlineFamilyPattern(autoOutlineAlternatives(v.decorativeLatinPhrases), "(?i)");
    decorativeImprint = autoOutlineFamilyPattern(autoOutlineAlternatives(v.decorativeImprintTitles));
    garbledGameTitle = autoOutlineFamilyPattern(autoOutlineAlternatives(v.garbledGameTitles), "(?i)");
    decorativeLabel = autoOutlineFamilyPattern(autoOutlineAlternatives(joined(v.decorativeLabels, v.garbledGameTitles)), "(?i)");
    repeatedHeadKey = autoOutlineFamilyPattern(autoOutlineAlternatives(v.repeatedHeadKeys), "(?i)");
    const std::string collectibles = autoOutlineAlternatives(joined(v.primaryCollectibleNames, v.secondaryCollectibleNames));
    searchAround = autoOutlineFamilyPattern(collectibles, "四处寻.{0,4}");
    collectibleList = autoOutlineFamilyPattern(collectibles, "", "(列表|清单|收集)");
    const std::string primary = autoOutlineAlternatives(v.primaryCollectibleNames);
    numberedCollectible = autoOutlineFamilyPattern(primary, "^第" TW_NUMERALS "+个?");
    majorName = autoOutlineFamilyPattern(autoOutlineAlternatives(v.majorSectionNames));
    collectionMajorExclusion = autoOutlineFamilyPattern(autoOutlineAlternatives(v.collectionMajorExclusions));
    detailRejected = autoOutlineFamilyPattern(
        autoOutlineAlternatives(joined({"游", "技术", "编号", "名称", "无", "有"}, v.detailRejectedTitles)), "(?i)");
    detailEnding = autoOutlineFamilyPattern(
        autoOutlineAlternatives(joined(joined({"指引", "键位", "动作", "能力", "地图", "模式", "手册", "商店", "硬币",
                                               "帮助", "日志", "冒险", "选项", "邻国", "后面", "成就", "旅行", "宝箱",
                                               "步道", "运动", "正式杯", "碎片", "王国", "之国", "国"},
                                              v.primaryCollectibleNames),
                                       v.detailEndingNames)),
        "", "$");
  }
};

#undef TW_NUMERALS

// Built on first use and shared from then on; initialization of a local static is thread-safe, and
// the patterns are only read afterwards.
const SectionPatterns& sectionPatterns() {
  static const SectionPatterns p;
  return p;
}

// Most predicates here use this as the sign of a real heading, either to accept a title or to
// exempt it from a rejection.
bool markerOrKeyword(std::string_view t) {
  return hasExplicitAutoOutlineHierarchyMarker(t) || hasAutoOutlineHeadingKeyword(t);
}

bool containsClauseMark(std::string_view t) { return containsAny(t, "，", "。", ",", "；", ";"); }

}  // namespace

// Without a repeat table only the wording is judged. With one, a title without marker or keyword
// is also decorative when its comparable form occurs at least three times and is either at most 10
// runes long or a listed head key. A six-rune title seen three times is therefore dropped, and one
// seen twice is kept.
bool isDecorativeAutoOutlineTitle(std::string_view title, const autoOutlineRepeatCounts* repeats) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  const std::string lower = core::ToLower(t);
  if (foundWhole(sectionPatterns().decorativeWhole, lower)) return true;
  const int raw_han = countAutoOutlineRunes(title, isCJKRune);
  if (raw_han == 0) {
    // These symbols count against a title only when it has no Han character at all.
    if (lower.starts_with("~") || containsAny(lower, "_", "=", "#", "?")) return true;
    if (found(sectionPatterns().decorativeLatin, lower)) return true;
  }
  if (foundWhole(sectionPatterns().decorativeImprint, title)) return true;
  // Three Han characters in a row save a title that merely contains one of the garbled names.
  if (found(sectionPatterns().garbledGameTitle, lower) && !matches(sectionPatterns().threeHan, title)) return true;
  // A single Han character beside a Latin word of two or more letters is treated as noise.
  if (raw_han == 1 && !latinWords(title, 2).empty()) return true;
  if (foundWhole(sectionPatterns().decorativeLabel, lower)) return true;
  if (repeats == nullptr) return false;
  const std::string comp = normalizeAutoOutlineComparable(t);
  if (comp.empty()) return false;
  const auto it = repeats->find(comp);
  if (it == repeats->end() || it->second <= 2 || markerOrKeyword(t)) return false;
  return runeCount(comp) <= 10 || foundWhole(sectionPatterns().repeatedHeadKey, comp);
}

// The weaker the sign of prose, the longer the title must be: 5 runes for an instruction phrase or
// a mid-sentence opening, 9 for a leading connective, 12 for a clause mark, 18 for a common verb.
// A nine-rune title starting with 来到 is a fragment, an eight-rune one is not caught by that rule.
bool looksLikeAutoOutlineInlineBodyFragment(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return false;
  const std::size_t n = runeCount(t);
  // Tested before the marker exemption, so a fight-turn line stays a fragment even if it also
  // holds a heading keyword.
  if (matches(sectionPatterns().fightTurn, t)) return true;
  if (markerOrKeyword(t)) return false;
  if (n >= 9 && matches(sectionPatterns().connective, t)) return true;
  if (n >= 5 && (matches(sectionPatterns().instruction, t) || matches(sectionPatterns().midPhrase, t))) return true;
  if (n >= 12 && containsClauseMark(t)) return true;
  return n >= 18 && matches(sectionPatterns().proseVerb, t);
}

// The whole title has to match, so a sentence that only mentions such a list does not pass. The
// last pattern needs no vocabulary: 收集硬币清单 fits it, with two runes between verb and noun.
bool isAutoOutlineCollectionSectionTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  return foundWhole(sectionPatterns().searchAround, t) || foundWhole(sectionPatterns().collectibleList, t) || matchesWhole(sectionPatterns().findList, t);
}

bool looksLikeAutoOutlineCollectionEntry(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty() || isAutoOutlineCollectionSectionTitle(t)) return false;
  // Numbered pieces and collectibles are recognized first, because the marker check below would
  // turn away any that also read as numbered headings.
  if (matches(sectionPatterns().pieceEntry, t) || found(sectionPatterns().numberedCollectible, t)) return true;
  if (hasExplicitAutoOutlineHierarchyMarker(t)) return false;
  // A blank after the number speaks for a heading: "12 帽子" is refused here, while "12帽子" goes on
  // and passes as an entry.
  if (matches(sectionPatterns().numberBlankWord, t)) return false;
  if (matches(sectionPatterns().numberWord, t) && !matches(sectionPatterns().dottedNumber, t)) return true;
  if (matches(sectionPatterns().digitsBetweenWords, t)) return true;
  // Two separate numbers of two or three digits, as in "12, 15", suggest a row of entries;
  // counting stops at the second.
  if (countMatches(sectionPatterns().shortNumber, t, 2) >= 2) return true;
  const auto& v = autoOutlineFamilyVocabulary();
  // Up to 8 runes, a title holding a collectible's name may be a heading, so the name alone
  // decides only for longer ones.
  if (runeCount(t) > 8) {
    for (const std::string& name : v.primaryCollectibleNames) {
      if (contains(t, name)) return true;
    }
  }
  return false;
}

// The words are looked for anywhere in the title, so this test is broad; callers that must exclude
// prose or entries check for those separately.
bool isLikelyAutoOutlineMajorSectionTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return false;
  if (markerOrKeyword(t) || matches(sectionPatterns().welcome, t)) return true;
  if (contains(t, "王国") || matches(sectionPatterns().countryNotCounted, t)) return true;
  if (containsAny(t, "城堡", "都市", "月球", "流程", "攻略", "模式", "商店", "地图", "成就", "旅行", "手册", "目录", "清单",
                  "列表")) {
    return true;
  }
  return found(sectionPatterns().majorName, t);
}

// Stricter than the general major test: without a marker or keyword, digits, "#" and exclamation
// marks disqualify a title, and the rest has to have the shape of a place name.
bool isLikelyAutoOutlineCollectionMajorSectionTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return false;
  if (markerOrKeyword(t)) return true;
  if (t.find_first_of("#0123456789!") != std::string::npos) return false;
  // Full-width characters take several bytes in UTF-8, so they are searched as strings;
  // find_first_of would compare single bytes.
  if (containsAny(t, "０", "１", "２", "３", "４", "５", "６", "７", "８", "９", "！")) return false;
  if (found(sectionPatterns().collectionMajorExclusion, t)) return false;
  if (matches(sectionPatterns().kingdomTitle, t)) return true;
  return matches(sectionPatterns().twoKingdoms, t) && runeCount(t) <= 14;
}

// Takes titles of 2 to 24 runes. All rejections run before any acceptance, so a heading keyword
// cannot rescue a title with a colon or a clause mark.
bool isLikelyAutoOutlineDetailSectionTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  if (t.empty()) return false;
  const std::size_t n = runeCount(t);
  if (n < 2 || n > 24) return false;
  // No repeat table is passed, so how often a title recurs plays no part here.
  if (isDecorativeAutoOutlineTitle(t, nullptr) || looksLikeCorruptAutoOutlineText(t) ||
      looksLikeRandomAutoOutlineCode(t) || parsePrintedPageNumber(t) > 0 || autoOutlineMeaningfulRuneRatio(t) < 0.62 ||
      foundWhole(sectionPatterns().detailRejected, t) || containsClauseMark(t) || containsAny(t, "：", ":") ||
      looksLikeAutoOutlineInlineBodyFragment(t)) {
    return false;
  }
  if (t.ends_with("吧") || t.ends_with("的")) return false;
  if (markerOrKeyword(t) || isLikelyAutoOutlineMajorSectionTitle(t) || matches(sectionPatterns().playerCount, t) ||
      found(sectionPatterns().detailEnding, t) || found(sectionPatterns().numberedCollectible, t) || matches(sectionPatterns().detailStart, t)) {
    return true;
  }
  // Titles without a known sign pass only as Latin headings: at least four non-Han letters,
  // capitals or title case, and two words. "MAP" fails this on both letters and words.
  const int latin_letters = countAutoOutlineRunes(t, [](char32_t r) { return isLetterRune(r) && !isCJKRune(r); });
  return latin_letters > 3 && (isMostlyAutoOutlineUppercaseLetters(t) || looksLikeAutoOutlineTitleCase(t)) &&
         latinWords(t).size() >= 2;
}

}  // namespace tarnwick::outline
