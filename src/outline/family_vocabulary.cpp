/*
 * Holds the word lists in one constant table and turns lists of alternatives into compiled
 * patterns. A list is joined into one group by autoOutlineAlternatives, and
 * autoOutlineFamilyPattern compiles that group between an optional prefix and suffix. An empty
 * list becomes empty text and then a null pointer, so the pointer has to be tested before
 * matching.
 */
#include "outline/family_vocabulary.h"

namespace tarnwick::outline {

// The proper names of the family (the game's title and its garbled spellings, the
// publishers, the imprint, characters, collectibles, items and bosses) are left empty: no
// document of that family is at hand to take them from. Fill them here for such books.
const AutoOutlineFamilyVocabulary& autoOutlineFamilyVocabulary() {
  // Built on the first call, which C++ makes thread-safe, and the reference stays valid
  // afterwards. Designated initialisers must keep the order of the struct's fields. The standalone
  // title words and primary collectible names are compared as plain text by the code that picks
  // headings, so regex syntax there would be taken literally.
  static const AutoOutlineFamilyVocabulary kTable{
      .standaloneTitleWords = {},
      .creditAlternatives = {R"(october/\d{4})", R"(0ctober/\d{4})"},
      .printCodePatterns = {R"(^\d{3,}[-\d]+-[0o]ctober/\d{4}$)"},
      .promoAlternatives = {R"(free\s+eguide)", "eguide", R"(mobile\s+friendly)", "searchable", "sortable",
                            R"(strategy\s+guides?)", R"(collect\s+all\s*six)", R"(we\s+are\s+strategy)"},
      .gluedWordAlternatives = {"grandtotal", "challengeisactive", "togaina", "thenrepeat", "lineupthe",
                                "findtreasures", "seedinosaurs", "enjoythe", "pullthe", "watchforthe",
                                "swimwiththe", "admirethe", "appreciatemachines", "thisone", "feelthe",
                                "headto", "usethe", "boundyour", "survivethe", "dartpast", "avoidbeing",
                                "thesightof", "in-theaction", R"(quickly\s+find\s+the)"},
      .decorativeWholeTitles = {R"(now\s*play(?:ing|in)?)", R"(tauough\s*\d*)", R"(your\s*1[·.\-]?up\s+guide)"},
      .decorativeLatinPhrases = {R"(tourism\s+.*yes)", R"(returns\.that)", R"(hidden\s+ina)", R"(tucked\s*up)",
                                 R"(onthe\s+left)", "floatedby", "cafetoflick"},
      .decorativeImprintTitles = {"採攻盤解", "攻略透解", "游技術", "游技术"},
      .garbledGameTitles = {},
      .decorativeLabels = {"boss", "q?boss"},
      .repeatedHeadKeys = {"boss", "nowplaying", "nowplayin"},
      .primaryCollectibleNames = {},
      .secondaryCollectibleNames = {},
      .majorSectionNames = {},
      .collectionMajorExclusions = {"候鸟", "正式杯", "小号手", "捉迷藏", "关卡", "树果", "碎片", "收集", "散步",
                                    "攀爬", "抓到", "加入", "尾巴", "女朋友", "好球", "队长", "音符", "跳到",
                                    "突破", "摇晃", "不冷"},
      .detailRejectedTitles = {"boss", R"(now\s*play(?:ing|in)?)", "攻略透解"},
      .detailEndingNames = {},
      .postGameWelcomePlaces = {},
      .postGameOpenerTitles = {},
      .postGamePartPlaceName = {},
      .genericItemNames = {},
      .liberatedItemNames = {},
  };
  return kTable;
}

std::string autoOutlineAlternatives(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  // The group binds prefix and suffix to every alternative: ^(?:a|b)$ matches whole titles, while
  // ^a|b$ would not. Entries go in unescaped.
  std::string out = "(?:";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '|';
    out += entries[i];
  }
  out += ')';
  return out;
}

std::unique_ptr<RE2> autoOutlineFamilyPattern(const std::string& alternatives, const std::string& prefix,
                                              const std::string& suffix) {
  // Without this return, a prefix of ^ and a suffix of $ would compile to a pattern that matches
  // empty text.
  if (alternatives.empty()) return nullptr;
  return std::make_unique<RE2>(prefix + alternatives + suffix);
}

}  // namespace tarnwick::outline
