// The outline's OCR back-fill: pages without usable text are queued in the OCR scheduler
// and the job waits for them, reporting progress, re-queueing pages when the queue runs
// dry while pages still wait, and giving stalled pages up so that a job never waits for
// ever. The heading stage uses the queueing walk alone, at background priority.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "outline/jobs.h"
#include "outline/records.h"
#include "outline/services.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::outline {

inline constexpr std::string_view kAutoOutlineOCRReason = "auto-outline";
inline constexpr std::string_view kAutoOutlineOCRMixedReason = "auto-outline-mixed";
inline constexpr std::string_view kAutoOutlineOCRStalledError = "auto outline OCR skipped after queue stalled";

struct pdfAutoOutlineOCRBackfillOptions {
  std::chrono::milliseconds poll{850};
};

// Waits until every queued page is done or given up; the context's end cancels the PDF's
// OCR jobs and returns its error.
core::Result<pdfAutoOutlineOCRWaitStatus> runPDFAutoOutlineOCRBackfillAndWait(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, pdfAutoOutlineJob& job,
    std::string_view resource_id, std::string_view path, bool whole_page, const pdfindex::Meta& meta,
    pdfAutoOutlineOCRBackfillOptions options = {});
// Queues the pages that need OCR at base priority + page number; the pages accepted.
int schedulePDFAutoOutlineOCRBackfillWithOptions(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                                 std::string_view resource_id, std::string_view path,
                                                 int base_priority, bool mark_queued, bool whole_page,
                                                 const pdfindex::Meta& meta);
// On failure the status holds whatever counts were read.
core::Result<pdfAutoOutlineOCRWaitStatus> collectPDFAutoOutlineOCRWaitStatus(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, const pdfindex::Meta& meta, pdfAutoOutlineOCRWaitStatus* partial = nullptr);
int reschedulePDFAutoOutlinePendingOCRPages(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                            std::string_view resource_id, std::string_view path, int base_priority,
                                            bool whole_page, const pdfindex::Meta& meta);
int skipStalledPDFAutoOutlinePendingOCRPages(const pdfAutoOutlineServices& svc, const core::Context& ctx,
                                             std::string_view resource_id, std::string_view path, int limit,
                                             const pdfindex::Meta& meta);
std::string formatPDFAutoOutlineOCRCompletionWarning(bool whole_page, const pdfAutoOutlineOCRWaitStatus& status);

}  // namespace tarnwick::outline
