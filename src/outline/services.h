// What the outline's page-reading stages use of the rest of the system: the PDF engine's
// page text, the PDF text index and the OCR scheduler. The generate route fills it from
// the process's services; tests and benchmarks give their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pdfindex/service.h"
#include "pdfocr/scheduler.h"

namespace tarnwick::outline {

struct pdfAutoOutlineServices {
  // Page text and document information; must accept calls from several threads at once.
  std::shared_ptr<pdfindex::PDFRenderer> engine;
  // The text index; absent means no index lines and no OCR back-fill.
  std::shared_ptr<pdfindex::Service> textIndex;
  // Absent means nothing is queued for OCR.
  std::shared_ptr<pdfocr::Scheduler> ocrScheduler;
  // Lets the engine close the PDF's open document; may be empty.
  std::function<void(const std::string& resource_id, const std::filesystem::path& file)> releaseDocument;
};

// Over the process's engine service: its page text and its document release.
pdfAutoOutlineServices pdfAutoOutlineServicesFor(std::shared_ptr<pdfium::Service> engine,
                                                 std::shared_ptr<pdfindex::Service> text_index,
                                                 std::shared_ptr<pdfocr::Scheduler> ocr_scheduler);

}  // namespace tarnwick::outline
