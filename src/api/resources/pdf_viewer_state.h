// Where a reader left a PDF (page, zoom, side tab, colours, the two automatic OCR
// switches), read from and saved into the viewer sidecar under the PDF state's revision
// check; and the search of all PDFs' annotations by tag.
#pragma once

#include <optional>

#include "filesys/pdf_state/pdf_state_records.h"
#include "http/context.h"

namespace tarnwick::api {

// Always a new state: the defaults for none; a given one with its schema, page, scale,
// scale mode and side tab brought into range, everything else kept.
filesys::PDFViewerState normalizePDFViewerState(const std::optional<filesys::PDFViewerState>& given);

void handlePDFViewerStateGet(http::Context& c);
void handlePDFViewerStatePut(http::Context& c);
void handleAnnotationsSearch(http::Context& c);

}  // namespace tarnwick::api
