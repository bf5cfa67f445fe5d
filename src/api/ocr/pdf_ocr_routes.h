// The page OCR routes: OCR text a client already holds (text items, or raw engine items
// in the pixels of the page's OCR image) stored into the PDF's text index, a page OCR job
// queued when the client sends neither, and the user's correction of a selection. Both
// refuse a base revision other than the PDF's current hash.
#pragma once

#include <filesystem>
#include <string>

#include "http/context.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::api {

void handlePDFOCRPagePost(http::Context& c);
void handlePDFOCRPageCorrectionPost(http::Context& c);

// Queues the page's OCR job (priority 0 for a page marked "queued", else 20): the
// scheduler's answer, "skipped" for a page whose native text is preferred, or "failed"
// when an argument is missing.
std::string queuePDFPageOCRIfNeeded(const std::string& resource_id, const std::filesystem::path& file, int page,
                                    const pdfindex::Meta& meta, const pdfindex::PageStatus& status);

}  // namespace tarnwick::api
