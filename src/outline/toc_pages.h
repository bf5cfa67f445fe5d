// The document's own structure as outline candidates: its bookmarks, and its printed
// contents pages found among the first pages and parsed into (title, printed page).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"
#include "outline/services.h"
#include "pdfium/records.h"

namespace tarnwick::outline {

// Bookmarks in the engine's (flattened) order; a page outside 1..page count is dropped.
std::vector<pdfAutoOutlineCandidateLine> pdfAutoOutlineCandidatesFromBookmarks(
    const std::vector<pdfium::OutlineItem>& bookmarks, int page_count);

struct pdfAutoOutlineTOCDetection {
  std::vector<int> pages;  // contents page indexes, 0-based, consecutive
  std::vector<pdfAutoOutlineCandidateLine> candidates;
};
// Scans pages 1..min(count, 30) for the first contents page and follows it up to 4 pages.
core::Result<pdfAutoOutlineTOCDetection> detectPDFAutoOutlineTOCPages(const pdfAutoOutlineServices& svc,
                                                                      const core::Context& ctx,
                                                                      std::string_view resource_id,
                                                                      std::string_view path, int page_count);
int scorePDFAutoOutlineTOCPage(const pdfAutoOutlinePageLines& page, int page_count);
int countParseableTOCLines(const pdfAutoOutlinePageLines& page, int page_count);

struct autoOutlineTOCEntry {
  std::string title;
  int page = 0;
};
std::optional<autoOutlineTOCEntry> parseAutoOutlineTOCLine(std::string_view text);
std::string stripAutoOutlineTOCAuthorTail(std::string_view title);
std::string stripCompactChineseEtAlTail(std::string_view text);
bool isAcceptablePDFAutoOutlineTOCLine(std::string_view title, int printed_page, int page_count,
                                       const pdfAutoOutlineExtractedLine& line);

}  // namespace tarnwick::outline
