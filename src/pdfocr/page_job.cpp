#include "pdfocr/page_job.h"

#include <memory>
#include <mutex>

namespace tarnwick::pdfocr {

namespace {

std::mutex mark_mu;
std::shared_ptr<const MarkOCRErrorFunc> mark_fn;  // guarded by mark_mu

}  // namespace

void SetMarkOCRError(MarkOCRErrorFunc fn) {
  auto next = fn ? std::make_shared<const MarkOCRErrorFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(mark_mu);
  mark_fn = std::move(next);
}

Runner PageOCRJobRunner() {
  return [](const core::Context&, const Job&) -> core::Status {
    return core::Fail("page ocr is not available");
  };
}

ErrorHandler MarkOCRErrorHandler() {
  return [](const core::Context&, const Job& job, const core::Error& err) {
    std::shared_ptr<const MarkOCRErrorFunc> fn;
    {
      std::lock_guard lock(mark_mu);
      fn = mark_fn;
    }
    // Called outside the lock: recording touches the page's files.
    if (fn) (*fn)(job.ResourceID, job.PDFPath, job.Page, err.text());
  };
}

}  // namespace tarnwick::pdfocr
