/*
 * Gives an organised item list a top level of up to three program-made parts (guide, adventure,
 * postgame) and cleans the final list. The tree strategy sorts the items, finds the first opener
 * titles and puts a part item before them; the final pass cleans titles, drops weak or repeated
 * ones and bounds the levels. The two are linked by the part items' source word: when it is
 * present, the final pass judges items by the part they follow, so the list must still be in
 * document order. Both end in the shared level repair. The title tests draw on one set of patterns
 * and the family vocabulary.
 */
#include "outline/refinement.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/numbering.h"
#include "outline/rule_outline.h"
#include "outline/runes.h"
#include "outline/section_titles.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

constexpr std::string_view kGuide = "guide";
constexpr std::string_view kAdventure = "adventure";
constexpr std::string_view kPostgame = "postgame";

// The fixed patterns are built in place. postGame needs the vocabulary first, and an RE2 cannot be
// assigned afterwards, so it is held by pointer and made in the constructor.
struct treePatterns {
  RE2 partGroup{R"((?i)^(part\s+\d+|第[一二三四五六七八九十百千万零〇两\d]+部分))"};
  RE2 welcome{R"((?i)^welcome\s*to\s+)"};
  RE2 kingdomEnd{"(国|王国|城堡)$"};
  std::unique_ptr<RE2> postGame;
  RE2 guideDetail{"(新手|指引|键位|动作|能力|地图|模式|手册|帮助|旅行|商店|硬币|本地硬币|2人游玩|双人)"};
  std::unordered_set<std::string> genericTitles;
  treePatterns();
};

treePatterns::treePatterns() {
  treePatterns& t = *this;
  const auto& v = autoOutlineFamilyVocabulary();
  std::string alternatives = R"(^continue\s*the\s*journey|通关后)";
  // The branch is added only when there are places to name, since a welcome prefix alone would
  // also match the ordinary kingdom openers.
  if (!v.postGameWelcomePlaces.empty()) {
    alternatives += R"(|^welcome\s*to\s+)" + autoOutlineAlternatives(v.postGameWelcomePlaces);
  }
  // The titles are joined in as regex text, so a vocabulary entry must be a valid, non-empty
  // pattern; an empty one would match every title.
  for (const std::string& title : v.postGameOpenerTitles) alternatives += "|" + title;
  t.postGame = std::make_unique<RE2>("(?i)(?:" + alternatives + ")");
  for (const char* w : {"宝箱", "流程", "月球", "步道", "后面", "商店", "成就", "攻略"}) t.genericTitles.insert(w);
  // isGenericPDFAutoOutlineFinalTitle looks up the comparable form of a title, so the set must
  // hold that form too.
  auto add = [&](const std::string& s) {
    if (std::string key = normalizeAutoOutlineComparable(s); !key.empty()) t.genericTitles.insert(std::move(key));
  };
  for (const auto& n : v.primaryCollectibleNames) {
    add(n);
    add(n + "碎片");
    add("四处寻" + n);
    add("第一个" + n);
  }
  for (const auto& n : v.secondaryCollectibleNames) {
    add(n);
    add("沙之" + n);
  }
  for (const auto& n : v.genericItemNames) add(n);
}

// Built on first use and constant afterwards. C++ makes this initialisation thread-safe and RE2
// objects can be matched from several threads, so jobs may share it.
const treePatterns& patterns() {
  static const treePatterns p;
  return p;
}

bool namesAny(std::string_view title, const std::vector<std::string>& names, std::string_view prefix = {}) {
  for (const std::string& n : names) {
    // An empty name would reduce the search to the bare prefix, or to an empty string that is
    // found in every title.
    if (!n.empty() && contains(title, std::string(prefix) + n)) return true;
  }
  return false;
}

// The part has no line of its own: it borrows the page and line index of the item it will stand
// before, with page 1 as the least value. Its source word is what the later steps recognise it by.
pdfAutoOutlineAIItem partItem(std::string_view language, int number, std::string_view kind,
                              const pdfAutoOutlineAIItem& before) {
  pdfAutoOutlineAIItem p;
  p.Title = pdfAutoOutlinePartTitle(language, number, kind);
  p.Level = 1;
  p.Confidence = 0.64;
  p.Source = std::string(kSourceProgramGroup);
  p.Page = std::max(before.Page, 1);
  p.SourceLineIndex = before.SourceLineIndex;
  return p;
}

}  // namespace

// 3 gives 三, 5 gives "5". The partGroup pattern accepts both forms.
std::string chineseAutoOutlineOrdinal(int n) {
  static const char* const kDigits[] = {"一", "二", "三", "四"};
  if (n >= 1 && n <= 4) return kDigits[n - 1];
  return std::to_string(n);
}

// classifyPDFAutoOutlineProgramSection searches for words of the Chinese titles, so a change to
// one needs the same change in the other. A language such as "zh-CN" takes the Chinese branch,
// "auto" the English one; an unknown kind ends as "Part n".
std::string pdfAutoOutlinePartTitle(std::string_view language, int number, std::string_view kind) {
  if (core::TrimLower(language).starts_with("zh")) {
    const std::string n = chineseAutoOutlineOrdinal(number);
    if (kind == kGuide) return "第" + n + "部分：游戏新手引导";
    if (kind == kAdventure) return "第" + n + "部分：各国冒险开端";
    if (kind == kPostgame) {
      return "第" + n + "部分：通关后探索与" + autoOutlineFamilyVocabulary().postGamePartPlaceName + "深入冒险";
    }
  }
  const std::string n = std::to_string(number);
  if (kind == kGuide) return "Part " + n + ": New Player Guide";
  if (kind == kAdventure) return "Part " + n + ": Kingdom Adventures";
  if (kind == kPostgame) return "Part " + n + ": Postgame Exploration and Collectibles";
  return "Part " + n;
}

// Besides inserted parts, a document's own headings count when they begin like "Part 2" or 第二部分.
// "Part One" does not, as the English form needs digits.
bool hasPDFAutoOutlineProgramPartGroups(const std::vector<pdfAutoOutlineAIItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& item) {
    return item.Source == kSourceProgramGroup ||
           RE2::PartialMatch(normalizeAutoOutlineWhitespace(item.Title), patterns().partGroup);
  });
}

bool isPDFAutoOutlineKingdomOpenerTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  return !t.empty() && (RE2::PartialMatch(t, patterns().welcome) || RE2::PartialMatch(t, patterns().kingdomEnd));
}

bool isPDFAutoOutlinePostGameOpenerTitle(std::string_view title) {
  const std::string t = normalizeAutoOutlineWhitespace(title);
  return !t.empty() && RE2::PartialMatch(t, *patterns().postGame);
}

std::vector<pdfAutoOutlineAIItem> applyPDFAutoOutlineDocumentTreeStrategy(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int page_count, std::string_view language, int max_level) {
  (void)candidates;
  (void)page_count;
  if (items.empty()) return items;
  std::vector<pdfAutoOutlineAIItem> sorted = items;
  // Items are put in page order, then line order; the title decides only between items that agree
  // on both, which keeps the result the same from run to run.
  core::StableSort(sorted, [](const auto& a, const auto& b) {
    if (a.Page != b.Page) return a.Page < b.Page;
    if (a.SourceLineIndex != b.SourceLineIndex) return a.SourceLineIndex < b.SourceLineIndex;
    return a.Title < b.Title;
  });
  const int cap = std::clamp(max_level, 1, 4);
  std::size_t k = sorted.size();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (isPDFAutoOutlineKingdomOpenerTitle(cleanAutoOutlineTitle(sorted[i].Title))) {
      k = i;
      break;
    }
  }
  // Existing parts must not be wrapped in a second set, and without a kingdom opener there is no
  // place to divide the list. Either way only the sorting and the level repair apply.
  if (hasPDFAutoOutlineProgramPartGroups(sorted) || k == sorted.size()) {
    return repairPDFAutoOutlineAIItemLevelsByGlobalSignals(sorted, cap);
  }
  std::size_t p = sorted.size();
  // The search starts at k, so a postgame title among the guide pages cannot open the third part
  // ahead of the second.
  for (std::size_t i = k; i < sorted.size(); ++i) {
    if (isPDFAutoOutlinePostGameOpenerTitle(cleanAutoOutlineTitle(sorted[i].Title))) {
      p = i;
      break;
    }
  }
  std::vector<pdfAutoOutlineAIItem> out;
  out.reserve(sorted.size() + 3);
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    const auto& item = sorted[j];
    // With items [controls, first opener, stage, postgame opener], k is 1 and p is 3, and the
    // result is part 1, controls, part 2, first opener, stage, part 3, postgame opener. When k is
    // 0 there are no guide items and no guide part.
    if (j == 0 && k > 0) out.push_back(partItem(language, 1, kGuide, item));
    if (j == k) out.push_back(partItem(language, 2, kAdventure, item));
    if (j == p) out.push_back(partItem(language, 3, kPostgame, item));
    pdfAutoOutlineAIItem next = item;
    const std::string title = cleanAutoOutlineTitle(item.Title);
    const int base = item.Level <= 0 ? 1 : std::clamp(item.Level, 1, cap);
    // Level 1 belongs to the parts, so an item starts at 2 or deeper. max(cap, 2) keeps the upper
    // bound from falling below that floor when max_level is 1.
    int level = std::min(std::max(base, 2), std::max(cap, 2));
    if (cap >= 2 && (isPDFAutoOutlineKingdomOpenerTitle(title) || isPDFAutoOutlinePostGameOpenerTitle(title) ||
                     item.Level <= 1)) {
      // With a cap of 4, an opener goes to 2 whatever its level was, and so does an item of level
      // 0 or 1. An ordinary title that came in at 2 sinks to 3 below, and one at 3 stays.
      level = 2;
    } else if (level == 2 && cap >= 3 && !isLikelyAutoOutlineMajorSectionTitle(title) &&
               !isAutoOutlineCollectionSectionTitle(title)) {
      level = 3;
    }
    next.Level = level;
    out.push_back(std::move(next));
  }
  return repairPDFAutoOutlineAIItemLevelsByGlobalSignals(out, cap);
}

std::string classifyPDFAutoOutlineProgramSection(std::string_view part_title) {
  const std::string t = normalizeAutoOutlineWhitespace(part_title);
  if (contains(t, "新手")) return std::string(kGuide);
  if (contains(t, "各国冒险")) return std::string(kAdventure);
  if (contains(t, "通关后") || contains(t, "探索")) return std::string(kPostgame);
  return {};
}

// Tests run from exact to loose. A title naming a primary collectible is generic unless 解放 stands
// directly before a liberated item's name. 攻略 is accepted with an explicit hierarchy marker, 宝箱 is
// not.
bool isGenericPDFAutoOutlineFinalTitle(std::string_view title) {
  const std::string t = cleanAutoOutlineTitle(title);
  const std::string key = normalizeAutoOutlineComparable(t);
  if (key.empty() || patterns().genericTitles.contains(key) || t.starts_with("描述")) return true;
  const auto& v = autoOutlineFamilyVocabulary();
  if (namesAny(t, v.primaryCollectibleNames) && !namesAny(t, v.liberatedItemNames, "解放")) return true;
  if (contains(t, "攻略") && !hasExplicitAutoOutlineHierarchyMarker(t)) return true;
  return contains(t, "宝箱");
}

bool isUsefulPDFAutoOutlineGuideDetailTitle(std::string_view title, std::string_view section_kind) {
  if (section_kind != kGuide) return false;
  const std::string t = cleanAutoOutlineTitle(title);
  // The limit counts runes, not bytes: a Chinese character takes three bytes in UTF-8, so 18 of
  // them fill 54.
  return !t.empty() && !isGenericPDFAutoOutlineFinalTitle(t) && runeCount(t) <= 18 &&
         RE2::PartialMatch(t, patterns().guideDetail);
}

bool isPDFAutoOutlineFinalMajorTopicTitle(std::string_view title) {
  const std::string t = cleanAutoOutlineTitle(title);
  if (t.empty() || isGenericPDFAutoOutlineFinalTitle(t)) return false;
  return hasExplicitAutoOutlineHierarchyMarker(t) || hasAutoOutlineHeadingKeyword(t) ||
         isPDFAutoOutlineKingdomOpenerTitle(t) || isLikelyAutoOutlineMajorSectionTitle(t) ||
         isLikelyAutoOutlineCollectionMajorSectionTitle(t);
}

// Without parts only empty and generic titles go. With parts the source decides: summary details
// survive only in the guide, summary topics need a guide word there and a major title elsewhere,
// and sources not named here, such as "toc_line", are kept.
bool shouldDropPDFAutoOutlineFinalItem(const pdfAutoOutlineAIItem& item, const pdfAutoOutlineCandidateLine& candidate,
                                       std::string_view section_kind, bool has_parts) {
  const std::string title = cleanAutoOutlineTitle(item.Title);
  if (title.empty() || isGenericPDFAutoOutlineFinalTitle(title)) return true;
  if (!has_parts) return false;
  std::string_view source = core::TrimSpace(candidate.Source);
  // The candidate's source is preferred; the item's own is used when no candidate was found or it
  // has none.
  if (source.empty()) source = core::TrimSpace(item.Source);
  if (source.empty()) return false;
  if (source == kSourcePageSummaryDetail) return !isUsefulPDFAutoOutlineGuideDetailTitle(title, section_kind);
  if (source == kSourcePageSummaryTopic) {
    if (section_kind == kGuide) return !isUsefulPDFAutoOutlineGuideDetailTitle(title, section_kind);
    return !isPDFAutoOutlineFinalMajorTopicTitle(title);
  }
  if (source == kSourceHeadingCandidate) {
    // Scored headings stay in the guide, at level 2 or above, or with a marker, apart from the two
    // exceptions below. An unmarked heading at level 3 in another part is dropped.
    if (section_kind == kGuide || item.Level <= 2 || hasExplicitAutoOutlineHierarchyMarker(title)) {
      return contains(core::ToLower(title), "boss boss") ||
             (section_kind == kPostgame && isAutoOutlineCollectionSectionTitle(title));
    }
    return true;
  }
  return false;
}

std::vector<pdfAutoOutlineAIItem> refinePDFAutoOutlineFinalAIItems(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int max_level) {
  if (items.empty()) return items;
  std::unordered_map<int, const pdfAutoOutlineCandidateLine*> by_line;
  // emplace keeps the first candidate when a line index repeats. The pointers refer to the
  // caller's vector, which does not change during the call.
  for (const auto& c : candidates) by_line.emplace(c.LineIndex, &c);
  const bool has_parts =
      std::any_of(items.begin(), items.end(), [](const auto& i) { return i.Source == kSourceProgramGroup; });
  const int cap = std::clamp(max_level, 1, 4);
  std::string kind;
  static const pdfAutoOutlineCandidateLine kNoCandidate;
  std::unordered_set<std::string> seen;
  std::vector<pdfAutoOutlineAIItem> kept;
  for (const auto& item : items) {
    pdfAutoOutlineAIItem next = item;
    next.Title = cleanAutoOutlineTitle(item.Title);
    if (next.Title.empty()) continue;
    if (next.Source == kSourceProgramGroup) {
      // The kind holds for the items that follow, up to the next part. Parts skip the drop, repeat
      // and level steps.
      kind = classifyPDFAutoOutlineProgramSection(next.Title);
      kept.push_back(std::move(next));
      continue;
    }
    auto it = by_line.find(next.SourceLineIndex);
    const pdfAutoOutlineCandidateLine& c = it == by_line.end() ? kNoCandidate : *it->second;
    // Must come before the levels are flattened: an unmarked heading at level 3 would reach the
    // test as level 2 and be kept.
    if (shouldDropPDFAutoOutlineFinalItem(next, c, kind, has_parts)) continue;
    // A title repeats only on the same page: per-chapter "Exercises" or "小结" items are
    // all kept.
    if (const std::string key = normalizeAutoOutlineComparable(next.Title); !key.empty()) {
      // The first of two equal titles on one page wins.
      if (!seen.insert(key + ":" + std::to_string(next.Page)).second) continue;
    }
    // Without a marker there is no evidence for a deeper level: an unmarked 4 becomes 2, while a
    // marked 4 under a cap of 3 becomes 3 in the clamp, which also lifts 0 to 1.
    if (next.Level > 2 && !hasExplicitAutoOutlineHierarchyMarker(next.Title)) next.Level = 2;
    next.Level = std::clamp(next.Level, 1, cap);
    kept.push_back(std::move(next));
  }
  return repairPDFAutoOutlineAIItemLevelsByGlobalSignals(kept, cap);
}

}  // namespace tarnwick::outline
