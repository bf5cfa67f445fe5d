// AI page summaries: the rule summaries sent six pages at a time to the user's chat
// endpoint, which rewrites each page's summary, keywords, possible title and topic
// judgement from the page's first lines. A page keeps its rule summary wherever the AI
// fails or says nothing usable about it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "outline/ai_concurrency.h"
#include "outline/ai_stage_tools.h"
#include "outline/page_summaries.h"
#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr int kAutoOutlineAIPageSummaryBatchSize = 6;
inline constexpr std::string_view kSummarySourceAI = "ai_page_summary";

// The summaries that have AI input, in order, in batches of `size` (0 or less: 6).
std::vector<std::vector<pdfAutoOutlinePageSummary>> buildPDFAutoOutlineAIPageSummaryBatches(
    const std::vector<pdfAutoOutlinePageSummary>& summaries, int size);
// One batch as one "page-summary-only" request.
pdfAutoOutlineAIStageOutput<pdfAutoOutlinePageSummary> runPDFAutoOutlineAIPageSummaryBatch(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& batch,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters);
using pdfAutoOutlineAIPageSummaryResponse = pdfAutoOutlineAIReply<pdfAutoOutlinePageSummary>;
core::Result<pdfAutoOutlineAIPageSummaryResponse> parsePDFAutoOutlineAIPageSummaryResponse(std::string_view reply);
// One summary per rule summary, in its order: the AI's where it gave a usable one.
std::vector<pdfAutoOutlinePageSummary> mergePDFAutoOutlineAIPageSummaries(
    const std::vector<pdfAutoOutlinePageSummary>& rule, const std::vector<pdfAutoOutlinePageSummary>& ai);
// The AI stage over all batches, on up to the AI worker count of workers. Never fails: a
// failed batch or a cancellation only adds a warning.
pdfAutoOutlinePageSummaries enhancePDFAutoOutlinePageSummariesWithAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlinePageSummary>& rule,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters);

}  // namespace tarnwick::outline
