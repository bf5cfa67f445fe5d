// The page OCR job the process's OCR scheduler runs: whether the page still needs OCR,
// its preparation (index, need decision, OCR image) under the one process-wide
// preparation slot, the reuse of a stored result of the same image, the recognition with
// its contrast retry, the page layout and the store. Also the recorder of a failed job.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pdfindex/records.h"
#include "pdfocr/ocr_need.h"
#include "pdfocr/scheduler.h"
#include "pdfrender/service.h"

namespace tarnwick::pdfocr {

// Runs `work` while holding the process's one page-preparation slot; the context's error,
// without running it, when the context ends first. The slot is freed however work ends.
core::Status withPDFOCRPagePreparationSlot(const core::Context& ctx, const std::function<core::Status()>& work);
// Called with each wait for the slot (benchmarks); none by default.
void SetPreparationSlotWaitObserver(std::function<void(std::chrono::nanoseconds)> observer);

struct PreparedPDFOCRPage {
  pdfindex::Meta meta;
  pdfindex::PageStatus status;
  pdfrender::CachedPageImage image;
  bool ready = false;  // the page needs OCR and its image is there
};
// The document, the page's need decision, its queued mark and its OCR image at 1400 px.
core::Result<PreparedPDFOCRPage> preparePDFPageForOCR(const OCRServices& svc, const core::Context& ctx,
                                                      const Job& job);

struct RecognizedPDFOCRPage {
  std::vector<pdfindex::TextItem> items;
  std::string engine, version;  // as the pipeline reported them
  std::optional<pdfindex::LayoutAnalysis> layout;
};
core::Result<RecognizedPDFOCRPage> recognizePDFPageForOCR(const core::Context& ctx,
                                                          const pdfrender::CachedPageImage& image, const Job& job,
                                                          const pdfindex::Meta& meta,
                                                          const pdfindex::PageStatus& status);
// The layout model's analysis, else the pixel rules'; none when the image cannot be read.
std::optional<pdfindex::LayoutAnalysis> analyzePDFPageLayoutForOCR(const core::Context& ctx,
                                                                   const std::filesystem::path& image_path,
                                                                   const pdfindex::PageStatus& status,
                                                                   const pdfrender::CachedPageImage& image);

core::Status runPDFOCRJob(const OCRServices& svc, const core::Context& ctx, const Job& job);

// Removes the page's OCR copy of its image (width 1400); errors are ignored.
void cleanupPDFOCRSourceImage(pdfrender::Service* renderer, const std::string& pdf_hash, int page);

// What one job may take: the wait for the slot and the render, up to three recognitions
// (the first reading and two contrast variants) and the layout program.
std::chrono::milliseconds pdfOCRJobTimeout();

Runner PageOCRJobRunner(OCRServices svc);
// Records the failure on the page through the text index (MarkOCRError).
ErrorHandler MarkOCRErrorHandler(std::shared_ptr<pdfindex::Service> index);

// The process's OCR scheduler: DefaultWorkerCount workers running runPDFOCRJob, failures
// recorded on their pages, each job limited to pdfOCRJobTimeout.
std::shared_ptr<Scheduler> newPDFOCRScheduler(OCRServices svc);

}  // namespace tarnwick::pdfocr
