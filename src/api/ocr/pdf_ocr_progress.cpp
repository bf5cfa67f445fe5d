/*
 * Takes pending pages from the text index, orders them by distance from the reader's page and
 * enqueues at most eight as separate jobs, reporting the ones the scheduler accepted.
 */
#include "api/ocr/pdf_ocr_progress.h"

#include <algorithm>
#include <cstdlib>

#include "api/shell/routes.h"
#include "core/unicode.h"
#include "pdfocr/ocr_need.h"

namespace tarnwick::api {

std::optional<std::vector<int>> resumePDFOCRProgress(const core::Context& ctx, const std::string& resource_id,
                                                     const std::filesystem::path& file, int page,
                                                     const pdfindex::Meta& meta) {
  if (meta.PDFHash.empty() || meta.PageCount <= 0 || !pdfocr::isPDFAutoOCREnabled(resource_id)) return std::nullopt;
  auto pending = Services().text_index->PendingOCRPages(ctx, resource_id, file, 32);
  if (!pending || pending->pages.empty()) return std::nullopt;
  std::vector<int> pages = std::move(pending->pages);
  // Clamped before the sort, because the lambda copies page by value.
  page = std::max(page, 1);
  // Nearest the reader first; at equal distance the lower page.
  std::ranges::stable_sort(pages, [page](int a, int b) {
    const int da = std::abs(a - page), db = std::abs(b - page);
    return da != db ? da < db : a < b;
  });
  if (pages.size() > 8) pages.resize(8);
  std::vector<int> out;
  for (size_t i = 0; i < pages.size(); ++i) {
    const int distance = std::abs(pages[i] - page);
    pdfocr::Job job;
    job.ResourceID = resource_id;
    job.PDFPath = file.string();
    job.PDFHash = meta.PDFHash;
    job.Page = pages[i];
    // The reader's own page gets 0, pages one or two away get 11 or 12, and farther ones 90 plus
    // their place in the sorted list: at page 10, pending pages 10, 12 and 20 get 0, 12 and 92.
    job.Priority = distance == 0 ? 0 : distance <= 2 ? distance + 10 : 90 + static_cast<int>(i);
    job.Reason = "resume";
    const std::string r = pdfocr::Enqueue(Services().ocr_scheduler, std::move(job));
    if (r == "queued" || r == "reprioritized" || r == "running") out.push_back(pages[i]);
  }
  return out;
}

}  // namespace tarnwick::api
