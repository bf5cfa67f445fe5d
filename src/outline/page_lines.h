// Pages as positioned, styled text lines for the outline's stages: built from the PDF
// engine's characters or from the text index's merged items (after OCR the better text),
// annotated with spacing and page position, and loaded many at once by a bounded set of
// workers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"
#include "outline/services.h"
#include "pdfium/records.h"

namespace tarnwick::outline {

// TARNWICK_PDF_OUTLINE_SCAN_WORKERS: 1 to 16, 8 when unset or not a positive number.
int configuredPDFAutoOutlineScanWorkerCount();
// TARNWICK_PDF_OUTLINE_AI_WORKERS: the same rule.
int configuredPDFAutoOutlineAIWorkerCount();

// The engine's lines of the page, or the index's when the engine's text layer is not
// reliable and the index has reliable OCR lines for it; through the services' page-lines
// cache when they have one.
core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlinePageLines(const pdfAutoOutlineServices& svc,
                                                                  const core::Context& ctx,
                                                                  std::string_view resource_id,
                                                                  std::string_view path, int page_number);
// The same read past the services' page-lines cache.
core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlinePageLinesUncached(const pdfAutoOutlineServices& svc,
                                                                          const core::Context& ctx,
                                                                          std::string_view resource_id,
                                                                          std::string_view path, int page_number);
// For contents-page detection: the index's lines first (native ones included).
core::Result<pdfAutoOutlinePageLines> loadPDFAutoOutlineTOCPageLines(const pdfAutoOutlineServices& svc,
                                                                     const core::Context& ctx,
                                                                     std::string_view resource_id,
                                                                     std::string_view path, int page_number);
// The two loaders bound to the services (which must outlive them).
pdfAutoOutlinePageLinesLoader pdfAutoOutlinePageLinesLoaderFor(const pdfAutoOutlineServices& svc);
pdfAutoOutlinePageLinesLoader pdfAutoOutlineTOCPageLinesLoaderFor(const pdfAutoOutlineServices& svc);

// Loads the pages on min(max(workers, 1), pages) threads; any page's failure (the first
// one met) fails the whole scan. Pages not started when the context ends fail with it.
core::Result<std::map<int, pdfAutoOutlinePageLines>> loadPDFAutoOutlinePagesConcurrently(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, const std::vector<int>& pages,
    int workers, const pdfAutoOutlinePageLinesLoader& loader);

// Lines of the engine's page text, top of the page first, annotated.
std::vector<pdfAutoOutlineExtractedLine> extractAutoOutlineLinesFromPageText(const pdfium::PageText* text);
struct autoOutlineBBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
autoOutlineBBox rectToAutoOutlineBBox(const pdfium::PageTextRect& rect);
// The most frequent trimmed non-empty string; the first to reach the top count wins ties.
std::string mostCommonAutoOutlineString(const std::vector<std::string>& values);

// --- the text index's merged items ---

// The page's index lines; found false when the index has none (or only native text and
// `allow_native` is off). Never an error: the index failing only means no lines.
struct pdfAutoOutlineIndexPageLines {
  pdfAutoOutlinePageLines lines;
  bool found = false;
};
pdfAutoOutlineIndexPageLines loadPDFAutoOutlineIndexPageLinesWithOptions(const pdfAutoOutlineServices& svc,
                                                                         const core::Context& ctx,
                                                                         std::string_view resource_id,
                                                                         std::string_view path, int page_number,
                                                                         bool allow_native);
pdfAutoOutlinePageLines pdfAutoOutlinePageLinesFromIndex(const pdfindex::PageItems& page,
                                                         std::string_view text_source);

// Which layout region an index item lies in: regions by scope key (the best kind per key)
// and in reading order for the overlap fallback.
class pdfAutoOutlineLayoutRegionIndex {
 public:
  void put(std::string_view key, const pdfindex::LayoutRegion& region);
  // The item's normalised kind, or "".
  std::string kindForItem(const pdfindex::TextItem& item) const;
  const std::vector<pdfindex::LayoutRegion>& regions() const { return list_; }
  void append(pdfindex::LayoutRegion region) { list_.push_back(std::move(region)); }

 private:
  std::map<std::string, pdfindex::LayoutRegion, std::less<>> byKey_;
  std::vector<pdfindex::LayoutRegion> list_;
};
pdfAutoOutlineLayoutRegionIndex buildPDFAutoOutlineLayoutRegionIndex(const pdfindex::LayoutAnalysis* layout);
std::vector<std::string> pdfAutoOutlineLayoutRegionKeys(std::string_view region_id, std::string_view column_id);
std::string baseAutoOutlineLayoutScopeID(std::string_view id);
double autoOutlineBBoxOverlapRatio(const pdfindex::BBox& item, const pdfindex::BBox& region);

// Fills LineSpacing, ParagraphSpacing and PagePosition of lines in reading order.
void annotatePDFAutoOutlineLineLayout(std::vector<pdfAutoOutlineExtractedLine>& lines);
// "top-left" … "bottom-right" from the line's centre and its page size.
std::string classifyPDFAutoOutlinePagePosition(const pdfAutoOutlineExtractedLine& line);

}  // namespace tarnwick::outline
