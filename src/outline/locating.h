// Placing the refined outline items on PDF pages: the map from printed page numbers to
// PDF pages (a user's calibration, the bookmarks, the numbers printed in page heads and
// feet), the search for each title on and around its page, and the normalising of the
// nodes a user confirms into the stored custom outline.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filesys/pdf_state/pdf_state_records.h"
#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlinePageNumberMapItem {
  int PrintedPage = 0;
  int PDFPageIndex = 0;
  std::string Source;  // "manual_calibration", "builtin_outline" or "page_header_footer"
  double Confidence = 0;
  int SourceLineIndex = 0;
  int SourcePdfPageIndex = 0;
};

struct pdfAutoOutlinePageNumberMap {
  std::string CacheKey;
  std::vector<pdfAutoOutlinePageNumberMapItem> Items;  // by printed page
  std::optional<int> Offset;                           // PDF page number - printed page
};
void to_json(core::OrderedJson& j, const pdfAutoOutlinePageNumberMapItem& item);
void to_json(core::OrderedJson& j, const pdfAutoOutlinePageNumberMap& map);

struct pdfAutoOutlinePageNumberMapResult {
  pdfAutoOutlinePageNumberMap map;
  std::vector<std::string> warnings;
};
// The head and foot scan reads at most 120 pages, and only for contents-page outlines
// without a calibration.
pdfAutoOutlinePageNumberMapResult buildPDFAutoOutlinePageNumberMap(
    const core::Context& ctx, std::string_view resource_id, std::string_view path, int page_count,
    const std::optional<pdfAutoOutlinePageCalibration>& calibration,
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, std::string_view cache_key,
    const pdfAutoOutlinePageLinesLoader& loader);

struct pdfAutoOutlineLocateInput {
  std::vector<pdfAutoOutlineAIItem> items;
  std::vector<pdfAutoOutlineCandidateLine> candidates;
  pdfAutoOutlinePageNumberMap map;
  bool useAI = false;
};
// The draft nodes, sorted and repaired; a cancelled context keeps those placed so far.
std::vector<pdfAutoOutlineDraftItem> locatePDFAutoOutlineItems(const core::Context& ctx, std::string_view resource_id,
                                                               std::string_view path, int page_count,
                                                               std::string_view selected_source,
                                                               const pdfAutoOutlineLocateInput& input,
                                                               const pdfAutoOutlinePageLinesLoader& loader);
int resolvePDFAutoOutlinePDFPageIndex(int page, const pdfAutoOutlinePageNumberMap& map, int page_count,
                                      const pdfAutoOutlineCandidateLine& candidate);

using pdfAutoOutlinePageTextCache = std::map<int, pdfAutoOutlinePageLines>;
struct pdfAutoOutlineTitleHit {
  int pageIndex = -1;  // -1: not found
  double y = 0;
  double locateConfidence = 0;
};
// Looks on the page, then the one before and the one after; `skip` pages (the printed
// contents pages, which name every title) are never searched.
pdfAutoOutlineTitleHit findAutoOutlineTitleNearPage(const core::Context& ctx, std::string_view resource_id,
                                                    std::string_view path, int page_index, int page_count,
                                                    pdfAutoOutlinePageTextCache& cache, std::string_view title,
                                                    const pdfAutoOutlinePageLinesLoader& loader,
                                                    const std::set<int>& skip = {});
std::vector<pdfAutoOutlineDraftItem> sortAndRepairPDFAutoOutlineDraftItems(std::vector<pdfAutoOutlineDraftItem> items);

// The custom-outline entries to store for the nodes a user confirms: every node with a
// title on one of the PDF's pages, repeated ids renamed.
std::vector<filesys::PDFCustomOutlineItem> normalizeConfirmedAutoOutlineItems(
    const std::vector<pdfAutoOutlineDraftItem>& items, int page_count);

}  // namespace tarnwick::outline
