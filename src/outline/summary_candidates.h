// Candidates from AI page summaries: what scored headings missed. A page whose summary
// announces a new major topic gives a topic candidate; summary keywords that read as short
// section titles give level-2 detail candidates. Only titles not yet present are added,
// and every new candidate asks for human review.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"

namespace tarnwick::outline {

std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const std::vector<pdfAutoOutlineCandidateLine>& existing,
    int page_count);
std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineDetailCandidatesFromPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const std::vector<pdfAutoOutlineCandidateLine>& existing,
    const std::vector<pdfAutoOutlineCandidateLine>& topics, int page_count);

std::string deriveAutoOutlineMajorSummaryTopicTitle(const pdfAutoOutlinePageSummary& summary, bool collection_mode);
std::string extractAutoOutlineMajorTopicFromText(std::string_view text);
// A compound title ("A 与 B") narrowed to the part the summary's keywords confirm.
std::string refineAutoOutlineSummaryCandidateTitle(std::string_view title, const pdfAutoOutlinePageSummary& summary);
// Without a leading number or circled number.
std::string trimAutoOutlineDetailTopicTitle(std::string_view title);

}  // namespace tarnwick::outline
