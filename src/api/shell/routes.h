// The one router both listeners serve, and the PDF services the HTTP layer holds.
#pragma once

#include <memory>

#include "http/router.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "pdfocr/scheduler.h"
#include "pdfrender/service.h"

namespace tarnwick::api {

// Builds the router: the global chain (trace, counters, request log, recovery, CORS),
// the "/api" group, the families of the other subsystems and the front-end fallback.
std::unique_ptr<http::Router> SetupRouter();

// The process-wide PDF services, created once on first use in their fixed order:
// engine, text index, page renderer, OCR scheduler.
struct PDFServices {
  std::shared_ptr<pdfium::Service> engine;
  std::shared_ptr<pdfindex::Service> text_index;
  std::shared_ptr<pdfrender::Service> renderer;
  std::shared_ptr<pdfocr::Scheduler> ocr_scheduler;
};
PDFServices& Services();

}  // namespace tarnwick::api
