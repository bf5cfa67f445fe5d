// The agent correction: one request that shows the AI the whole rule outline and asks it
// to look again at the doubtful items only (low confidence, repeated, crowded, or of a
// suspect level). It may fix levels, merge repeats into an existing line index and raise
// confidence; it may not invent titles. Also the merge of corrected items and the reader
// of the organising stages' replies.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "outline/ai_concurrency.h"
#include "outline/ai_stage_tools.h"
#include "outline/records.h"

namespace tarnwick::outline {

using pdfAutoOutlineAIResponse = pdfAutoOutlineAIReply<pdfAutoOutlineAIItem>;
core::Result<pdfAutoOutlineAIResponse> parsePDFAutoOutlineAIResponse(std::string_view reply);

std::set<int> selectPDFAutoOutlineAgentReviewLineIndexes(const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                        const std::vector<pdfAutoOutlineAIItem>& items);
// Nothing to review: no items, no warnings, no error, and no request.
pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> runPDFAutoOutlineAgentCorrection(
    const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const std::vector<pdfAutoOutlinePageSummary>& summaries, const pdfAutoOutlineGenerateRequest& request,
    const std::vector<pdfAutoOutlineAIItem>& items,
    pdfAutoOutlineAILimiterRegistry& limiters = pdfAutoOutlineAILimiters());
// The items (same count and order) with the corrections' titles, levels and raised
// confidences, matched by source line index.
std::vector<pdfAutoOutlineAIItem> mergePDFAutoOutlineAgentCorrections(const std::vector<pdfAutoOutlineAIItem>& items,
                                                                      const std::vector<pdfAutoOutlineAIItem>& corrections);
// The items followed by the further items whose line index and title-and-page are new.
std::vector<pdfAutoOutlineAIItem> appendMissingPDFAutoOutlineAIItems(const std::vector<pdfAutoOutlineAIItem>& items,
                                                                     const std::vector<pdfAutoOutlineAIItem>& more);

}  // namespace tarnwick::outline
