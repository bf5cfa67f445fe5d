// What the outline's page-reading stages use of the rest of the system: the PDF engine's
// page text, the PDF text index and the OCR scheduler. The generate route fills it from
// the process's services; tests and benchmarks give their own.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "outline/records.h"
#include "pdfindex/service.h"
#include "pdfocr/scheduler.h"

namespace tarnwick::outline {

// The lines of one PDF's pages as a job has read them, so that its later stages do not
// read them again. Cleared when the pages' text changes (after OCR).
class pdfAutoOutlinePageLinesCache {
 public:
  std::optional<pdfAutoOutlinePageLines> get(int page_number) const {
    std::lock_guard lock(mu_);
    auto it = pages_.find(page_number);
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  void put(const pdfAutoOutlinePageLines& page) {
    std::lock_guard lock(mu_);
    pages_.insert_or_assign(page.PageNumber, page);
  }
  void clear() {
    std::lock_guard lock(mu_);
    pages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<int, pdfAutoOutlinePageLines> pages_;  // guarded by mu_
};

struct pdfAutoOutlineServices {
  // Page text and document information; must accept calls from several threads at once.
  std::shared_ptr<pdfindex::PDFRenderer> engine;
  // The text index; absent means no index lines and no OCR back-fill.
  std::shared_ptr<pdfindex::Service> textIndex;
  // Absent means nothing is queued for OCR.
  std::shared_ptr<pdfocr::Scheduler> ocrScheduler;
  // One job's page lines (one PDF); absent means every read goes to the engine.
  std::shared_ptr<pdfAutoOutlinePageLinesCache> pageLines;
  // Lets the engine close the PDF's open document; may be empty.
  std::function<void(const std::string& resource_id, const std::filesystem::path& file)> releaseDocument;
};

// Over the process's engine service: its page text and its document release.
pdfAutoOutlineServices pdfAutoOutlineServicesFor(std::shared_ptr<pdfium::Service> engine,
                                                 std::shared_ptr<pdfindex::Service> text_index,
                                                 std::shared_ptr<pdfocr::Scheduler> ocr_scheduler);

}  // namespace tarnwick::outline
