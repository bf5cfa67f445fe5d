// The title-list outline: the AI organises the candidate titles into a contents tree
// without seeing the body text. It gets the framework list (large layout-derived titles
// that may form the top levels) and the full title list, each entry with its page and
// layout evidence, and must answer with items that point back to a candidate by line
// index; the pipeline checks the answer against the candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "outline/ai_concurrency.h"
#include "outline/ai_stage_tools.h"
#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlineAIPayloadList {
  core::Json entries = core::Json::array();
  std::vector<std::string> warnings;
};

pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem> runPDFAutoOutlineTitleListAI(
    const core::Context& ctx, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const pdfAutoOutlineGenerateRequest& request, pdfAutoOutlineAILimiterRegistry& limiters = pdfAutoOutlineAILimiters());
// `max` 0 or less: 180.
pdfAutoOutlineAIPayloadList buildPDFAutoOutlineAIFrameworkTitleCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int max);
bool isPDFAutoOutlineFrameworkCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c);
// `max` 0 or less: 900.
pdfAutoOutlineAIPayloadList buildPDFAutoOutlineAITitleListCandidates(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int max);
// One object of 12 keys per candidate with a page.
core::Json pdfAutoOutlineCandidatesToAIPayload(const std::vector<const pdfAutoOutlineCandidateLine*>& candidates);
std::string inferAutoOutlineCandidateLayoutRole(const pdfAutoOutlineCandidateLine& c);

}  // namespace tarnwick::outline
