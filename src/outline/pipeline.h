// The body of one outline job: the evidence in its order of trust (the PDF's bookmarks,
// its printed contents pages, scored headings, topics from page summaries, then the
// page-chunk fallback), the stages in order, progress and warnings reported through the
// job, the work files written as it goes, and one terminal report: completed, needs_ocr, failed or canceled. It never
// invents an outline: without evidence it ends without items.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "outline/ai_concurrency.h"
#include "outline/ai_stage_tools.h"
#include "outline/build_plan.h"
#include "outline/jobs.h"
#include "outline/page_summaries.h"
#include "outline/records.h"
#include "outline/services.h"

namespace tarnwick::outline {

// The AI stages a job may run when its request has usable AI settings. An absent stage is
// not run; a stage's error only adds a warning, and its items count only after they pass
// the validation against the candidates.
struct pdfAutoOutlineAIStages {
  // Rewrites the rule page summaries.
  pdfAutoOutlinePageSummaryAI pageSummaries;
  // Candidates found by reading the fallback chunks of the plan's pages.
  std::function<pdfAutoOutlineAIStageOutput<pdfAutoOutlineCandidateLine>(
      const core::Context&, const std::vector<pdfAutoOutlinePageSummary>&, const pdfAutoOutlineGenerateRequest&,
      const pdfAutoOutlineBuildPlan&)>
      pageChunks;
  // The candidates organised into a tree.
  std::function<pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem>(
      const core::Context&, const std::vector<pdfAutoOutlineCandidateLine>&, const pdfAutoOutlineGenerateRequest&)>
      titleList;
  // A global look at the doubtful items of the current outline.
  std::function<pdfAutoOutlineAIStageOutput<pdfAutoOutlineAIItem>(
      const core::Context&, const std::vector<pdfAutoOutlineCandidateLine>&,
      const std::vector<pdfAutoOutlinePageSummary>&, const pdfAutoOutlineGenerateRequest&,
      const std::vector<pdfAutoOutlineAIItem>&)>
      agentCorrection;
};
// Every stage, each request through the limiters of `limiters` (which must outlive the
// stages).
pdfAutoOutlineAIStages pdfAutoOutlineAIStagesFor(pdfAutoOutlineAILimiterRegistry& limiters);

// "<hash>:<hash>:<detector>:<prompt>:<ocr>".
std::string pdfAutoOutlineCacheKey(std::string_view pdf_hash);

// Runs on the job's own thread (the registry's runPDFAutoOutlineJob arms the clean-up and
// turns a fault into "failed"); reports everything through the job.
void runPDFAutoOutlineJob(const pdfAutoOutlineServices& svc, pdfAutoOutlineJob& job, std::string_view resource_id,
                          const std::filesystem::path& file, const pdfAutoOutlineGenerateRequest& request,
                          const pdfAutoOutlineAIStages& ai = {});

}  // namespace tarnwick::outline
