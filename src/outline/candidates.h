// What every candidate list goes through before the outline is organised: wrapped titles
// joined into one candidate, titles cleaned, exact repeats dropped, heading candidates
// judged again against the whole set, re-levelled, re-scored and thinned where they crowd
// one page. The output keeps the input order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"
#include "outline/section_titles.h"

namespace tarnwick::outline {

inline constexpr std::string_view kMergedWrappedTitleWarning = "merged_wrapped_title";

// A candidate at the line's place, in its style (X and Indent its left edge, Y its top);
// title, pages, level, score and source are the caller's.
pdfAutoOutlineCandidateLine autoOutlineCandidateFromLine(const pdfAutoOutlineExtractedLine& line);

std::vector<pdfAutoOutlineCandidateLine> postProcessPDFAutoOutlineCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count, std::string_view source_mode);

// The printed page when set, else the PDF page number, else 0: a grouping key only.
int pdfAutoOutlineCandidatePage(const pdfAutoOutlineCandidateLine& c);
double estimateAutoOutlineCandidateBodyFont(const std::vector<pdfAutoOutlineCandidateLine>& candidates);
int detectAutoOutlineCollectionSectionStartPage(const std::vector<pdfAutoOutlineCandidateLine>& candidates);
bool isLowQualityAutoOutlineHeadingCandidate(const autoOutlineRepeatCounts& repeats, int page_count,
                                             int collection_start_page, double body_font_size,
                                             const pdfAutoOutlineCandidateLine& c);
int refineAutoOutlineHeadingCandidateLevel(double body_font_size, const pdfAutoOutlineCandidateLine& c);
double autoOutlineHeadingCandidateQualityBoost(double body_font_size, const pdfAutoOutlineCandidateLine& c);
double scoreAutoOutlineCandidateForPagePruning(double body_font_size, const pdfAutoOutlineCandidateLine& c);

// Joins a candidate with the next when the next continues its title; pairs only.
std::vector<pdfAutoOutlineCandidateLine> mergePDFAutoOutlineWrappedCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates);
bool canMergeAutoOutlineCandidateWithNext(const pdfAutoOutlineCandidateLine& a, const pdfAutoOutlineCandidateLine& b);
// Two CJK runes meet without a blank; anything else takes one.
std::string joinAutoOutlineTitleFragments(std::string_view first, std::string_view second);

}  // namespace tarnwick::outline
