// Whether a PDF page is read by OCR: the job reason words, the viewer's two OCR switches,
// the need rules over a page's status and text index, the version text a stored result
// is compared by, and the re-queue of a page whose stored result is out of date.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "pdfocr/scheduler.h"
#include "pdfrender/service.h"

namespace tarnwick::pdfocr {

// Reason words, compared trimmed and lower-cased.
bool pdfOCRJobAllowedWhenAutoOCRDisabled(const Job& job);
bool pdfOCRJobForcesRecognition(const Job& job);  // also any job with Force
bool pdfOCRJobRequestsMixedPageRecognition(const Job& job);
// A job that only carries this reason, for callers that have nothing else.
Job reasonOnlyJob(std::string_view reason);
// The job would get past the job's automatic-OCR gate right now.
bool pdfOCRJobAllowedNow(const Job& job);

// The viewer-state switches, read afresh on every call; unset or unreadable means off.
bool isPDFAutoOCREnabled(std::string_view resource_id);
// Only with automatic OCR on as well.
bool isPDFMixedPageOCREnabled(std::string_view resource_id);

// The active layout engine's tag (empty when none) and the version text of a result made
// now by a job: the layout tag after "+", ":mixed-contrast-v1" for mixed-page jobs.
// Applying it to its own output changes nothing.
std::string pdfOCRPipelineVersionForJob(std::string_view version, const Job& job);

// The stored OCR result's version of the page, empty when none is stored.
std::string storedPDFOCRVersion(std::string_view pdf_hash, int page);

// Layout refresh: the layout engine is active, the page is OCR'd or scanned, and its layout
// did not come from that engine. `stored_version` is the page's stored OCR version: a
// result made while the same engine was active already had its chance (the engine may
// have found no region on the page), so the page settles.
bool pdfPageNeedsOCRLayoutRefreshWithVersion(std::string_view layout_version, const pdfindex::PageStatus& status,
                                             const pdfindex::PageTextIndex& index,
                                             std::string_view stored_version = {});
// The same with the active layout engine; with a PDF hash the stored version is read
// (only when the other conditions hold).
bool pdfPageNeedsOCRLayoutRefresh(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index,
                                  std::string_view pdf_hash = {});
bool pdfPageNeedsOCR(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index,
                     std::string_view pdf_hash = {});
bool pdfMixedPageHasNativeText(const pdfindex::PageStatus& status, const pdfindex::PageTextIndex& index);
// May analyse the page with the engine (its images' share of the page).
bool pdfPageNeedsMixedPageOCR(pdfium::Service* engine, const std::string& resource_id,
                              const std::filesystem::path& file, int page, const pdfindex::PageStatus& status,
                              const pdfindex::PageTextIndex& index);

// The services page OCR works with; the scheduler is the one jobs are queued into.
struct OCRServices {
  std::shared_ptr<pdfindex::Service> text_index;
  std::shared_ptr<pdfrender::Service> renderer;
  std::shared_ptr<pdfium::Service> engine;
};

// Queues the page again (priority 0, forced) when its stored OCR result was made by
// another engine, version, resolution or rotation; the status to show and whether it was
// queued. A result recognised as a mixed page is compared as one, a whole-page result as
// such. A page is only marked queued when the job will run.
std::pair<pdfindex::PageStatus, bool> queueStalePDFOCRPageIfNeeded(
    const core::Context& ctx, pdfindex::Service& index, const std::shared_ptr<Scheduler>& scheduler,
    const std::string& resource_id, const std::filesystem::path& file, int page, const pdfindex::Meta& meta,
    const pdfindex::PageStatus& status);

}  // namespace tarnwick::pdfocr
