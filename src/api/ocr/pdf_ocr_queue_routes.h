// The routes a PDF viewer drives background OCR with: schedule the pages around the page
// being read (or chosen pages), cancel a PDF's OCR, pause OCR while the user interacts,
// and the OCR status, which also resumes pending pages once the queue is idle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

struct pdfOCRScheduleRequest {
  std::vector<int64_t> Pages;
  int64_t CenterPage = 0;
  int64_t Radius = 0;
  bool All = false;
  std::string Reason;
  std::string Priority;
  bool Background = false;
};
core::Result<pdfOCRScheduleRequest> pdfOCRScheduleRequestFromJSON(const core::Json& j);

// The pages to queue, ascending and without repeats, all within 1 … page count. The
// radius counts only as far as the document reaches.
std::vector<int> normalizePDFOCRSchedulePages(int page_count, const pdfOCRScheduleRequest& req);
// The priority of the request's word (its priority, else its reason): 0 for the page in
// view, 10 near it, 20 a user's request, 40 search, 90 background.
int pdfOCRPriorityFromRequest(const pdfOCRScheduleRequest& req);

void handlePDFOCRStatusGet(http::Context& c);
void handlePDFOCRSchedulePost(http::Context& c);
void handlePDFOCRCancelPost(http::Context& c);
void handlePDFOCRActivityPost(http::Context& c);

}  // namespace tarnwick::api
