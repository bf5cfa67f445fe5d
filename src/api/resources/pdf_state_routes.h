// The routes of a PDF's reading state: GET/PUT /api/pdf/:id/state and the annotation
// routes under /api/pdf/:id/annotations. Every write goes through the revision-checked
// transaction (pdfannot/state_store.h).
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handlePDFStateGet(http::Context& c);
void handlePDFStatePut(http::Context& c);
void handlePDFAnnotationsGet(http::Context& c);
void handlePDFAnnotationPost(http::Context& c);
void handlePDFAnnotationPatch(http::Context& c);
void handlePDFAnnotationDelete(http::Context& c);

}  // namespace tarnwick::api
