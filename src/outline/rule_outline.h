// The rule outline: candidates turned into an ordered, levelled item list without any
// AI, which the job keeps as its skeleton whatever later stages do; the level repair every
// later stage ends with; and the restoring of skeleton nodes a later stage dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlineRuleOutline {
  std::vector<pdfAutoOutlineAIItem> items;
  std::vector<std::string> warnings;  // always empty
};
pdfAutoOutlineRuleOutline organizePDFAutoOutlineByRules(const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                        int max_level);
// A sorted (page, level, source line), repaired copy.
std::vector<pdfAutoOutlineAIItem> repairPDFAutoOutlineAIItemLevelsByGlobalSignals(
    const std::vector<pdfAutoOutlineAIItem>& items, int max_level);
int contextualPDFAutoOutlineSummaryTopicLevel(const std::vector<pdfAutoOutlineAIItem>& items, std::size_t position,
                                              int previous_level, int level_cap);
std::vector<pdfAutoOutlineAIItem> restorePDFAutoOutlineProgramSkeleton(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int max_level);
bool isRequiredAutoOutlineProgramSkeletonCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c);
// A page-summary topic that names a major part of the document (in collection mode: a
// kingdom-style name of at most 16 runes).
bool isLikelyAutoOutlineSummaryMajorTopicTitle(std::string_view title, bool collection_mode);

// The page an item of this candidate stands on: its printed page when above 0, else its
// PDF page number; 0 when it has neither.
int pdfAutoOutlineRuleItemPage(const pdfAutoOutlineCandidateLine& c);
// The candidate's level hint, else the title's inferred level, at most the maximum level;
// 1 without either.
int pdfAutoOutlineRuleItemLevel(std::string_view title, const pdfAutoOutlineCandidateLine& c, int max_level);

}  // namespace tarnwick::outline
