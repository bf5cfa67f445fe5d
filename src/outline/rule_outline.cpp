/*
 * Builds levelled outline items from candidate lines by fixed rules, and puts skeleton entries
 * back into a list that has lost them. Both paths clean the title, skip candidates with no title
 * or page, and take level and confidence from the candidate. Both then end in the same repair
 * pass, which sorts a copy by page and walks it once. Each level in that walk is limited by the
 * level settled just before it, so the sort has to come first.
 */
#include "outline/rule_outline.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "outline/family_vocabulary.h"
#include "outline/numbering.h"
#include "outline/runes.h"
#include "outline/section_titles.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// The level repair replaces the level of unmarked items from these two sources with one taken from
// their neighbours, and the neighbour search passes over them.
bool isSummarySource(std::string_view s) { return s == kSourcePageSummaryTopic || s == kSourcePageSummaryDetail; }

double ruleConfidence(const pdfAutoOutlineCandidateLine& c) {
  if (c.Source == kSourceBuiltinOutline) return 0.9;
  if (c.Source == kSourceTOCLine) return 0.82;
  if (c.Source == kSourceHeadingCandidate) return std::clamp(c.Score / 7, 0.62, 0.86);
  if (c.Source == kSourcePageChunkTopic) return std::clamp(c.Score / 7, 0.58, 0.76);
  if (c.Source == kSourcePageSummaryTopic) return 0.56;
  if (c.Source == kSourcePageSummaryDetail) return 0.5;
  return 0.74;
}

// An empty name has to be skipped because every string contains it, which would turn any title
// into a collectible.
bool namesPrimaryCollectible(std::string_view title) {
  for (const std::string& name : autoOutlineFamilyVocabulary().primaryCollectibleNames) {
    if (!name.empty() && contains(title, name)) return true;
  }
  return false;
}

std::string comparableKey(std::string_view title) { return core::ToLower(normalizeAutoOutlineComparable(title)); }

}  // namespace

// The PDF index is zero-based, so index 0 gives page 1. That leaves 0 free to mean "no page",
// which both builders treat as a reason to skip the candidate.
int pdfAutoOutlineRuleItemPage(const pdfAutoOutlineCandidateLine& c) {
  if (c.PrintedPage && *c.PrintedPage > 0) return *c.PrintedPage;
  if (c.SourcePdfPageIndex >= 0) return c.SourcePdfPageIndex + 1;
  return 0;
}

// A hint of 5 under a maximum of 3 gives 3. The inner max keeps the ceiling at 1 or more, so a
// maximum of 0 still yields level 1.
int pdfAutoOutlineRuleItemLevel(std::string_view title, const pdfAutoOutlineCandidateLine& c, int max_level) {
  const int hint = c.LevelHint > 0 ? c.LevelHint : inferAutoOutlineLevelFromTitle(title, max_level);
  return hint > 0 ? std::min(hint, std::max(max_level, 1)) : 1;
}

pdfAutoOutlineRuleOutline organizePDFAutoOutlineByRules(const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                        int max_level) {
  pdfAutoOutlineRuleOutline out;
  std::unordered_set<std::string> used;
  for (const auto& c : candidates) {
    std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    if (title.empty()) continue;
    const int page = pdfAutoOutlineRuleItemPage(c);
    if (page <= 0) continue;
    // The key joins title and page, so a title repeated on another page stays, while a repeat on
    // the same page is dropped. The earlier candidate wins, which makes the input order decide
    // source, level and confidence.
    if (!used.insert(comparableKey(title) + ":" + std::to_string(page)).second) continue;
    pdfAutoOutlineAIItem item;
    // The level has to be read before the title is moved into the item on the next line.
    item.Level = pdfAutoOutlineRuleItemLevel(title, c, max_level);
    item.Title = std::move(title);
    item.Page = page;
    item.SourceLineIndex = c.LineIndex;
    item.Confidence = ruleConfidence(c);
    item.Source = c.Source;
    out.items.push_back(std::move(item));
  }
  out.items = repairPDFAutoOutlineAIItemLevelsByGlobalSignals(out.items, max_level);
  return out;
}

// Looks outward from the position for the nearest item on each side that is not from a page
// summary. After a collection section the topic goes to level 2. After a level 1 item it becomes
// 2, unless the next such item is also level 1, in which case it joins them as a sibling. After
// deeper items it takes their level. With nothing before it, it follows previous_level, and the
// cap limits every result.
int contextualPDFAutoOutlineSummaryTopicLevel(const std::vector<pdfAutoOutlineAIItem>& items, std::size_t position,
                                              int previous_level, int level_cap) {
  const pdfAutoOutlineAIItem* prev = nullptr;
  const pdfAutoOutlineAIItem* next = nullptr;
  for (std::size_t i = position; i-- > 0;) {
    if (!isSummarySource(items[i].Source)) {
      prev = &items[i];
      break;
    }
  }
  for (std::size_t i = position + 1; i < items.size(); ++i) {
    if (!isSummarySource(items[i].Source)) {
      next = &items[i];
      break;
    }
  }
  const int cap = std::max(level_cap, 1);
  const int prev_level = prev ? prev->Level : 0;
  const int next_level = next ? next->Level : 0;
  if (prev && isAutoOutlineCollectionSectionTitle(prev->Title)) return cap < 2 ? cap : 2;
  if (prev_level > 0) {
    int level = prev_level;
    if (next_level == prev_level) {
      level = prev_level;
    } else if (prev_level == 1) {
      level = 2;
    }
    return std::min(level, cap);
  }
  return std::min(previous_level < 1 ? 1 : previous_level, cap);
}

std::vector<pdfAutoOutlineAIItem> repairPDFAutoOutlineAIItemLevelsByGlobalSignals(
    const std::vector<pdfAutoOutlineAIItem>& items, int max_level) {
  if (items.empty()) return items;
  std::vector<pdfAutoOutlineAIItem> out = items;
  // On one page the shallower item comes first, so a parent precedes its children. The incoming
  // levels are compared, and the list is not sorted again after they change.
  core::StableSort(out, [](const auto& a, const auto& b) {
    if (a.Page != b.Page) return a.Page < b.Page;
    if (a.Level != b.Level) return a.Level < b.Level;
    return a.SourceLineIndex < b.SourceLineIndex;
  });
  const int cap = std::clamp(max_level, 1, 4);
  int previous = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cleaned title is used for the tests only; the stored title stays as it came.
    auto& item = out[i];
    const std::string title = cleanAutoOutlineTitle(item.Title);
    const bool marker = hasExplicitAutoOutlineHierarchyMarker(title);
    int level = item.Level;
    if (isAutoOutlineCollectionSectionTitle(title)) {
      level = 1;
    } else if (looksLikeAutoOutlineCollectionEntry(title) || namesPrimaryCollectible(title)) {
      // Collection entries sit at level 2, but an entry already at 3 or deeper keeps its depth.
      if (level < 3) level = 2;
    } else if (marker || level <= 0) {
      // Numbering in the title overrides the level the item came with; without it, only a missing
      // level is inferred.
      level = inferAutoOutlineLevelFromTitle(title, cap);
    }
    if (isSummarySource(item.Source) && !marker) {
      // Items before i already have their repaired levels here, while those after i still carry
      // the incoming ones.
      level = contextualPDFAutoOutlineSummaryTopicLevel(out, i, previous, cap);
      item.Confidence = std::min(item.Confidence, 0.56);
      if (item.Source == kSourcePageSummaryDetail) {
        item.Confidence = std::min(item.Confidence, 0.5);
        if (level < 3) level = 2;
      }
    }
    // The first item opens the outline at level 1, unless its title reads as a detail section,
    // which may stay deeper.
    if (previous == 0) {
      if (level > 1 && !isLikelyAutoOutlineDetailSectionTitle(title)) level = 1;
    } else if (level > previous + 1) {
      // A level may drop freely but rises by at most one step: with a cap of 3 or more, unmarked
      // levels 1, 4, 4 become 1, 2, 3.
      level = previous + 1;
    }
    level = std::clamp(level, 1, cap);
    item.Level = level;
    previous = level;
  }
  return out;
}

// Collection section titles are accepted before the fragment and word filters can reject them.
// Each listed word rejects a title wherever it occurs in it.
bool isLikelyAutoOutlineSummaryMajorTopicTitle(std::string_view title, bool collection_mode) {
  const std::string t = cleanAutoOutlineTitle(title);
  if (t.empty()) return false;
  if (isAutoOutlineCollectionSectionTitle(t)) return true;
  if (looksLikeAutoOutlineInlineBodyFragment(t) || looksLikeAutoOutlineCollectionEntry(t)) return false;
  static const char* const kNotTopics[] = {"正式杯", "嘀嗒", "小号手", "贝斯手", "鼓手", "咖啡座", "失物", "停车场",
                                           "跳到", "宝箱", "碎片", "音符", "购物", "照片", "女朋友", "帽子捉迷藏",
                                           "欢迎来到", "好冷", "大海沟", "水道", "花圃", "雾里徘徊"};
  for (const char* word : kNotTopics) {
    if (contains(t, word)) return false;
  }
  if (collection_mode) {
    static const RE2 kingdom("(王国|之国|国)$");
    return RE2::PartialMatch(t, kingdom) && runeCount(t) <= 16;
  }
  return isLikelyAutoOutlineMajorSectionTitle(t) || isLikelyAutoOutlineCollectionMajorSectionTitle(t);
}

// Contents lines and built-in outline entries count whatever their title says; headings and
// summary topics have to pass a title test.
bool isRequiredAutoOutlineProgramSkeletonCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c) {
  if (c.Source == kSourceTOCLine || c.Source == kSourceBuiltinOutline) return true;
  if (c.Source == kSourceHeadingCandidate) {
    return isAutoOutlineCollectionSectionTitle(title) || isLikelyAutoOutlineMajorSectionTitle(title);
  }
  if (c.Source == kSourcePageSummaryTopic) return isLikelyAutoOutlineSummaryMajorTopicTitle(title, true);
  return false;
}

// Titles are compared without their page, so an item that merely moved to another page is not
// added again. New items are appended at the end and reach their place through the sort in the
// closing repair.
std::vector<pdfAutoOutlineAIItem> restorePDFAutoOutlineProgramSkeleton(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int max_level) {
  if (candidates.empty()) return repairPDFAutoOutlineAIItemLevelsByGlobalSignals(items, max_level);
  std::vector<pdfAutoOutlineAIItem> out = items;
  std::unordered_set<std::string> present, topics;
  for (const auto& item : out) {
    if (std::string key = normalizeAutoOutlineComparable(item.Title); !key.empty()) present.insert(std::move(key));
  }
  for (const auto& c : candidates) {
    std::string title = cleanAutoOutlineTitle(c.CleanTitle);
    if (title.empty() || !isRequiredAutoOutlineProgramSkeletonCandidate(title, c)) continue;
    const std::string key = normalizeAutoOutlineComparable(title);
    if (key.empty() || present.contains(key)) continue;
    if (c.Source == kSourcePageSummaryTopic && !topics.insert(key).second) continue;
    const int page = pdfAutoOutlineRuleItemPage(c);
    if (page <= 0) continue;
    pdfAutoOutlineAIItem item;
    item.Level = pdfAutoOutlineRuleItemLevel(title, c, max_level);
    item.Title = std::move(title);
    item.Page = page;
    item.SourceLineIndex = c.LineIndex;
    if (c.Source == kSourceHeadingCandidate) {
      item.Confidence = std::clamp(c.Score / 7, 0.62, 0.8);
    } else if (c.Source == kSourcePageSummaryTopic) {
      item.Confidence = 0.56;
    } else {
      item.Confidence = 0.62;
    }
    item.Source = c.Source;
    out.push_back(std::move(item));
    // Recording the key stops a later candidate with the same title from being restored a second
    // time.
    present.insert(key);
  }
  return repairPDFAutoOutlineAIItemLevelsByGlobalSignals(out, max_level);
}

}  // namespace tarnwick::outline
