// The PDF engine routes that ask the engine directly, and the three helpers every PDF
// route shares: the ":id" lookup, the answer to engine errors and positive counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "http/context.h"
#include "index/resources.h"

namespace tarnwick::api {

// The PDF resource of the route's ":id" whose original is present (repaired from a twin
// row when missing); nothing after it has answered the request itself (404 unknown or
// unsafe id, 400 not a PDF, 404 "resource_file_missing").
std::optional<index::Resource> getPDFResourceOrFail(http::Context& c);
// That resource with the path of its file; nothing after answering.
struct PDFTarget {
  index::Resource res;
  std::filesystem::path file;
};
std::optional<PDFTarget> resolvePDF(http::Context& c);
// 413 with the numbers for a PDF over the size limit, else 500 with the error's text.
void respondPDFRenderError(http::Context& c, const core::Error& err);
// A decimal 64-bit integer of at least 1 (an optional sign, digits, nothing else).
std::optional<int64_t> parsePositiveInt(std::string_view text);
// The route's ":pageNumber"; nothing after answering 400 "invalid pageNumber".
std::optional<int> pdfPageNumberOr400(http::Context& c);
// A positive count from the query, else 0.
int positiveQueryInt(const http::Request& req, std::string_view name);
int positiveQueryInt(http::Context& c, std::string_view name);

void handlePDFDocumentInfo(http::Context& c);
void handlePDFDocumentRelease(http::Context& c);
void handlePDFPageAnalysis(http::Context& c);
void handlePDFRuntimePageTextIndex(http::Context& c);

}  // namespace tarnwick::api
