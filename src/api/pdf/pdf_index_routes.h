// The PDF index routes: a PDF's index meta, manifest, status and outline, opening it at a
// page, page images at a width and urgency, a page's render model, merged items and text
// index, search with index and OCR back-fill, and cancelling a PDF's queued work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::api {

void handlePDFIndexMeta(http::Context& c);
void handlePDFIndexManifest(http::Context& c);
void handlePDFIndexStatus(http::Context& c);
void handlePDFIndexOutline(http::Context& c);
void handlePDFIndexOpen(http::Context& c);
void handlePDFIndexPageImage(http::Context& c);
// The page image route's inline_if: true (the hit left in inline_note) when the image is
// answered from memory of an earlier request, with the resource and both files unchanged.
bool pageImageFromMemory(http::Request& req);
void handlePDFIndexPageRenderModel(http::Context& c);
void handlePDFIndexPageMerged(http::Context& c);
void handlePDFIndexPageTextIndex(http::Context& c);
void handlePDFIndexSearch(http::Context& c);
void handlePDFIndexCancel(http::Context& c);

// "current", "visible", "viewport", "immediate": -100; "near", "prefetch": 50;
// "background": 200; a decimal integer clamped to -1000 … 1000; anything else 0.
int parsePDFPageImagePriority(std::string_view text);
// On for "1", "true", "yes", "on" and "ocr", trimmed and in any case.
bool parsePDFSearchOCREnabled(std::string_view text);
// The start page clamped into 1 … n, then start − d, start + d for d = 1, 2 … up to the
// limit (0 or less, or above n: n).
std::vector<int> searchBackfillPages(int start, int page_count, int limit);
// OCR jobs queued or re-prioritised for pages waiting for text, when automatic OCR is on.
int queuePDFSearchOCRBackfill(const std::string& resource_id, const std::filesystem::path& file, int page,
                              int pending_pages, int limit, const pdfindex::Meta& meta);

}  // namespace tarnwick::api
