// Page reads of the text index service: a page's merged items and its text index, and
// the search backfill. A page not indexed yet is queued here, so a reader never waits
// for it.
#include <fmt/core.h>

#include <unordered_map>

#include "pdfindex/page_indexing.h"
#include "pdfindex/page_storage.h"
#include "pdfindex/page_text_index.h"
#include "pdfindex/service.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

MergedPageRead Service::ReadMergedPage(const core::Context& ctx, const std::string& resource_id, const fs::path& file,
                                       int page) {
  MergedPageRead out;
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) {
    out.err = meta.error();
    return out;
  }
  out.meta = *meta;
  // A page the document does not have is never indexed: not queued, and not pending.
  if (page < 1 || page > meta->PageCount) {
    out.err = core::MakeError(fmt::format("page {} out of range", page), std::string(kPageOutOfRange));
    out.status.Page = page;
    return out;
  }
  auto db = openIndexDB(meta->PDFHash);
  if (!db) {
    out.err = db.error();
    return out;
  }
  // The page's file (with the rows it may name) and its status row are read without
  // holding the page, while a writer may replace both: a status that changed while the
  // file was read belongs to a newer page than the one read ("ready" beside the lines of
  // the page before its OCR), so both are read again until the status stays the same
  // around the file.
  const auto same = [](const core::Result<PageStatus>& a, const core::Result<PageStatus>& b) {
    if (a && b) return ToJSON(*a).dump() == ToJSON(*b).dump();
    return !a && !b && a.error().code == b.error().code;
  };
  auto before = getPageStatus(ctx, **db, page);
  auto merged = readPageItems(meta->PDFHash, page, "merged");
  auto status = getPageStatus(ctx, **db, page);
  for (int again = 0; again < 3 && !same(before, status); ++again) {
    before = std::move(status);
    merged = readPageItems(meta->PDFHash, page, "merged");
    status = getPageStatus(ctx, **db, page);
  }
  if (merged) out.page = std::move(*merged);
  if (!status && status.error().code != kNoRows) {
    out.err = status.error();
    return out;
  }
  if (status) {
    out.status = std::move(*status);
  } else {
    // Not indexed yet: pending to every reader, never an error of its own.
    out.status.Page = page;
    out.status.Status = "pending";
  }
  if (!merged && out.status.Status == "ready") {
    // The rows say ready but the page file is not there: either its writer is between
    // the two (the rows go in first), and the page is read again once it is done, or
    // the file was lost, and the page is queued below.
    if (holdPageWrites(ctx, meta->PDFHash, page) && (merged = readPageItems(meta->PDFHash, page, "merged"))) {
      out.page = std::move(*merged);
      if (auto again = getPageStatus(ctx, **db, page)) out.status = std::move(*again);
    }
  }
  if (merged) restoreNativeChars(resource_id, file, out.page);
  if (!merged) {
    // No page file yet (its rows go in first, so a page being written is here too):
    // queued, not readable, whatever its stored status says.
    queue_->Enqueue(core::Context::Background(), PageJob{resource_id, file, meta->PDFHash, page, 0, 0});
    out.page = PageItems{};
    out.err = merged.error();
    out.queued = true;
  }
  return out;
}

void Service::restoreNativeChars(const std::string& resource_id, const fs::path& file, PageItems& page) {
  std::unordered_map<std::string_view, TextItem*> wanting;
  for (auto& line : page.Items) {
    if (line.Source == "native" && line.Chars.empty()) wanting.emplace(line.ID, &line);
  }
  if (wanting.empty()) return;
  auto text = renderer_->GetPageText(resource_id, file, page.Page, 0);
  if (!text) return;  // answered without them; the page text index spreads the text instead
  // The size the page was indexed with, where the engine gives none.
  const bool sized = text->Width > 0 && text->Height > 0;
  const auto items = nativeTextItems(page.Page, &*text, sized ? text->Width : page.Width,
                                     sized ? text->Height : page.Height);
  for (auto& built : mergeTextItemsIntoLines(items, page.Page, "native")) {
    auto it = wanting.find(built.ID);
    if (it == wanting.end() || it->second->Text != built.Text) continue;
    for (auto& c : built.Chars) c = storedCharForm(std::move(c));
    it->second->Chars = std::move(built.Chars);
  }
}

PageTextIndexRead Service::ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                             const fs::path& file, int page) {
  MergedPageRead merged = ReadMergedPage(ctx, resource_id, file, page);
  PageTextIndexRead out;
  if (merged.err) {
    // The index of an empty page, sized from the status, so that callers can show it.
    PageItems none;
    none.Page = page;
    none.Width = merged.status.Width;
    none.Height = merged.status.Height;
    none.UpdatedAt = merged.status.UpdatedAt;
    out.index = PageTextIndexFromPageItems(none, merged.status);
  } else {
    out.index = PageTextIndexFromPageItems(merged.page, merged.status);
  }
  out.meta = std::move(merged.meta);
  out.status = std::move(merged.status);
  out.err = std::move(merged.err);
  out.queued = merged.queued;
  return out;
}

core::Result<std::vector<int>> Service::ScheduleSearchIndexBackfill(const core::Context& ctx,
                                                                    const std::string& resource_id,
                                                                    const fs::path& file, int page, int limit,
                                                                    Meta* meta_out) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  if (meta_out) *meta_out = *meta;
  if (limit <= 0) limit = 24;
  if (limit > 100) limit = 100;
  return queue_->SchedulePDFBatch(resource_id, file, meta->PDFHash, page, meta->PageCount, limit);
}

}  // namespace tarnwick::pdfindex
