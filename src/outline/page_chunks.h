// The page-chunk fallback: for a document whose heading candidates are missing or thin,
// the page summaries of fixed chunks of pages go to the AI, which names the pages where a
// section clearly starts. An answer counts only when its title can be traced to that
// page's own text; accepted answers become "page_chunk_topic" candidates.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "outline/ai_concurrency.h"
#include "outline/ai_stage_tools.h"
#include "outline/build_plan.h"
#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr int kAutoOutlinePageChunkMaxBatches = 48;

struct pdfAutoOutlineAIChunkCandidateItem {
  std::string Title;
  int Page = 0;
  int LevelHint = 0;
  double Confidence = 0;
  std::string Evidence;
  std::string Reason;
};
using pdfAutoOutlineAIChunkCandidateResponse = pdfAutoOutlineAIReply<pdfAutoOutlineAIChunkCandidateItem>;

using pdfAutoOutlineUsableSummaries = std::map<int, const pdfAutoOutlinePageSummary*>;

// New candidates from the plan's fallback chunks (at most 48 requests). A failed chunk
// adds its warnings only; the first such error comes back beside the candidates found.
pdfAutoOutlineAIStageOutput<pdfAutoOutlineCandidateLine> runPDFAutoOutlinePageChunkCandidateAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& summaries,
    const pdfAutoOutlineGenerateRequest& request, const pdfAutoOutlineBuildPlan& plan,
    pdfAutoOutlineAILimiterRegistry& limiters = pdfAutoOutlineAILimiters());
pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIChunkCandidateItem> runPDFAutoOutlinePageChunkCandidateBatch(
    const core::Context& ctx, const pdfAutoOutlinePlanPageChunk& chunk, const pdfAutoOutlineGenerateRequest& request,
    const pdfAutoOutlineUsableSummaries& usable, pdfAutoOutlineAILimiterRegistry& limiters);
core::Result<pdfAutoOutlineAIChunkCandidateResponse> parsePDFAutoOutlineAIChunkCandidateResponse(std::string_view reply);
std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromChunkAIItems(
    const pdfAutoOutlinePlanPageChunk& chunk, const pdfAutoOutlineUsableSummaries& usable,
    const std::vector<pdfAutoOutlineAIChunkCandidateItem>& items);
// Page order, the best two a page, one per title and page.
std::vector<pdfAutoOutlineCandidateLine> dedupePDFAutoOutlineChunkCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates);
bool pdfAutoOutlineChunkTitleIsTraceable(std::string_view title, std::string_view evidence,
                                         const pdfAutoOutlinePageSummary& page);

}  // namespace tarnwick::outline
