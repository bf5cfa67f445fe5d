// The outline a PDF shows before the user makes one: its bookmarks, else the entries of
// a printed contents page found in its first 60 pages, kept in the PDF's outline sidecar
// under a signature of everything it was made from, so that it is made again only when
// one of those changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "pdfium/records.h"
#include "pdfium/service.h"

namespace tarnwick::outline {

// The resource fields the cache is signed with.
struct pdfOutlineCacheResource {
  std::string ID, Kind, Name, OriginalName, FileName;
  int64_t Size = 0;
  std::string UpdatedAt;
  std::filesystem::path File;  // the PDF on disk
};

std::string normalizePDFOutlineCacheText(std::string_view text);
std::string firstNonEmptyPDFOutline(const std::vector<std::string_view>& texts);
std::string buildPDFOutlineCacheSignature(const pdfium::DocumentInfo& info,
                                          const std::vector<filesys::PDFCustomOutlineItem>& custom,
                                          const pdfOutlineCacheResource& resource);
std::vector<pdfium::OutlineItem> pdfOutlineCacheItemsToDocumentOutline(
    const std::vector<filesys::PDFOutlineCacheItem>& items, int page_count);

struct pdfTextOutlineEntry {
  std::string Title;
  int PageNumber = 0;
  int Level = 1;
};
std::optional<pdfTextOutlineEntry> parsePDFTextOutlineLine(std::string_view line, int page_count);
std::vector<std::string> buildPDFTextOutlineLogicalLines(const std::vector<std::string>& lines, int page_count);
std::vector<std::string> splitPDFTextOutlineLines(std::string_view text);
std::vector<std::string> buildPDFTextOutlineLinesFromRects(const std::vector<pdfium::PageTextRect>& rects);
std::vector<std::string> getPDFTextOutlineCandidateLines(const pdfium::PageText& text, int page_count);
bool isPDFTextMainTocPage(const std::vector<std::string>& lines);

struct pdfTextOutlinePage {
  int PageNumber = 0;
  std::vector<std::string> Lines;
};
std::vector<pdfium::OutlineItem> extractPDFTextOutlineFromPages(const std::vector<pdfTextOutlinePage>& pages,
                                                                int page_count);
// Reads pages 1 … min(count, 60) until the pages so far give 3 entries or more.
core::Result<std::vector<pdfium::OutlineItem>> extractPDFTextOutline(const core::Context& ctx,
                                                                     pdfium::Service& engine, int page_count,
                                                                     const pdfOutlineCacheResource& resource);

// Fills an empty document outline from the cache or a contents scan and writes the cache
// into the outline sidecar when its signature changed. Under the PDF's state lock it
// reads the sidecar again and replaces only the cache; a sidecar that exists but cannot
// be read is left alone (an error). A scan that finds nothing is remembered too.
core::Status persistPDFOutlineCacheForDocument(const core::Context& ctx, pdfium::Service& engine,
                                               pdfium::DocumentInfo* info, const pdfOutlineCacheResource& resource);
// The same after an import: the document information is read first; other kinds than
// "pdf" are left alone.
core::Status preparePDFOutlineCacheForResource(const core::Context& ctx, pdfium::Service& engine,
                                               const pdfOutlineCacheResource& resource);

}  // namespace tarnwick::outline
