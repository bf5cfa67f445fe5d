// A page's OCR states (queued, failed, still waiting) and the user's correction of a
// selection, which replaces the OCR lines under its rectangle and is stored like any OCR
// result.
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <set>

#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/page_files.h"
#include "pdfindex/service.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

namespace {

// EnsureDocument, then in a write transaction for each page that `admit` takes: its
// status (a page without a row as `fresh`), `change`, the status written alone; the
// pages' text rows stay. `admit` is asked for every page, in order, also when the marks
// cannot be written (the error comes back after).
template <class Change>
core::Status markPages(Service& svc, const core::Context& ctx, const std::string& resource_id, const fs::path& file,
                       std::span<const int> pages, const PageStatus& fresh, Change change,
                       const std::function<bool(int page)>& admit, Meta* meta_out,
                       std::vector<PageStatus>* written = nullptr) {
  size_t asked = 0;
  auto askRest = [&] {
    for (; asked < pages.size(); ++asked) (void)admit(pages[asked]);
  };
  auto meta = svc.EnsureDocument(ctx, resource_id, file);
  if (!meta) {
    askRest();
    return core::Fail(meta.error());
  }
  if (meta_out) *meta_out = *meta;
  auto db = openIndexDB(meta->PDFHash);
  if (!db) {
    askRest();
    return core::Fail(db.error());
  }
  const int64_t now = unixNow();
  const PageStatusChange mark = [&](int page, std::optional<PageStatus> stored) -> std::optional<PageStatus> {
    ++asked;
    if (!admit(page)) return std::nullopt;
    PageStatus s = stored ? std::move(*stored) : fresh;
    s.Page = page;
    change(s);
    s.UpdatedAt = now;
    if (written) written->push_back(s);
    return s;
  };
  // A transaction per run of pages bounds how long the index's other writers (the page
  // indexer, the OCR workers) wait for its lock on a very long document.
  constexpr size_t kPagesPerTransaction = 1024;
  for (size_t from = 0; from < pages.size(); from += kPagesPerTransaction) {
    const auto run = pages.subspan(from, std::min(kPagesPerTransaction, pages.size() - from));
    if (auto st = updatePageStatuses(ctx, **db, run, mark); !st) {
      if (written) written->clear();  // rolled back
      askRest();
      return st;
    }
  }
  return {};
}

// One page through markPages, its written status and error in a StatusMark.
template <class Change>
Service::StatusMark markPage(Service& svc, const core::Context& ctx, const std::string& resource_id,
                             const fs::path& file, int page, const PageStatus& fresh, Change change) {
  Service::StatusMark out;
  std::vector<PageStatus> written;
  const int pages[] = {page};
  auto st = markPages(svc, ctx, resource_id, file, pages, fresh, change, [](int) { return true; }, &out.meta, &written);
  if (!st) {
    out.err = st.error();
  } else if (!written.empty()) {
    out.status = std::move(written.front());
  }
  return out;
}

void fillEmpty(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

// A queued page's status; a page with native text is not queued.
void markQueued(PageStatus& s) {
  if (s.HasNativeText) {
    // Native text is preferred: such a page is not queued.
    s.Status = "ready";
    s.OCRStatus = "not_required";
    s.FinalTextSource = "native";
    fillEmpty(s.NativeTextStatus, "ready");
    s.Reason = "native text layer is preferred over automatic OCR";
    return;
  }
  s.Status = "processing";
  s.OCRStatus = "queued";
  fillEmpty(s.FinalTextSource, "ocr");
  fillEmpty(s.NativeTextStatus, "empty");
  s.Reason = "ocr page queued";
}

PageStatus pendingPage() {
  PageStatus fresh;
  fresh.Status = "pending";
  return fresh;
}

}  // namespace

Service::StatusMark Service::MarkOCRQueued(const core::Context& ctx, const std::string& resource_id,
                                           const fs::path& file, int page) {
  return markPage(*this, ctx, resource_id, file, page, pendingPage(), markQueued);
}

core::Status Service::MarkOCRQueuedPages(const core::Context& ctx, const std::string& resource_id,
                                         const fs::path& file, std::span<const int> pages,
                                         const std::function<bool(int page)>& admit) {
  return markPages(*this, ctx, resource_id, file, pages, pendingPage(), markQueued, admit, nullptr);
}

Service::StatusMark Service::MarkOCRError(const core::Context& ctx, const std::string& resource_id,
                                          const fs::path& file, int page, std::string_view message) {
  const std::string text(core::TrimSpace(message));
  return markPage(*this, ctx, resource_id, file, page, PageStatus{}, [&](PageStatus& s) {
    if (s.Width <= 0) s.Width = 612;
    if (s.Height <= 0) s.Height = 792;
    s.Reason = "ocr failed";
    s.Error = text;
    if (s.HasNativeText && s.Status == "ready") {
      // The page still reads from its own text layer: only its OCR failed.
      s.OCRStatus = "error";
      return;
    }
    s.Status = "error";
    s.OCRStatus = "error";
    fillEmpty(s.FinalTextSource, "ocr");
    fillEmpty(s.NativeTextStatus, "empty");
  });
}

core::Result<Service::PageList> Service::PendingOCRPages(const core::Context& ctx, const std::string& resource_id,
                                                         const fs::path& file, int limit) {
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) return core::Fail(meta.error());
  auto db = openIndexDB(meta->PDFHash);
  if (!db) return core::Fail(db.error());
  if (limit <= 0) limit = 32;
  if (limit > 200) limit = 200;
  PageList out;
  out.meta = *meta;
  try {
    SQLite::Statement q(**db,
                        "SELECT page FROM pages WHERE page >= 1 AND page <= ? "
                        "AND ocr_status IN ('queued', 'processing', 'pending') "
                        "AND final_text_source IN ('ocr', 'hybrid') "
                        "ORDER BY CASE ocr_status WHEN 'queued' THEN 0 WHEN 'processing' THEN 1 ELSE 2 END, "
                        "updated_at ASC, page ASC LIMIT ?");
    q.bind(1, meta->PageCount);
    q.bind(2, limit);
    while (q.executeStep()) out.pages.push_back(q.getColumn(0).getInt());
    if (static_cast<int>(out.pages.size()) < limit) {
      // Pages never indexed wait too, in page order.
      std::set<int> with_row;
      SQLite::Statement rows(**db, "SELECT page FROM pages WHERE page >= 1 AND page <= ?");
      rows.bind(1, meta->PageCount);
      while (rows.executeStep()) with_row.insert(rows.getColumn(0).getInt());
      const std::set<int> listed(out.pages.begin(), out.pages.end());
      for (int p = 1; p <= meta->PageCount && static_cast<int>(out.pages.size()) < limit; ++p) {
        if (!with_row.count(p) && !listed.count(p)) out.pages.push_back(p);
      }
    }
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
  if (auto err = ctx.Err()) return core::Fail(*err);
  return out;
}

core::Result<Service::StoredOCRPage> Service::StoreOCRSelectionCorrection(const core::Context& ctx,
                                                                          const std::string& resource_id,
                                                                          const fs::path& file, int page,
                                                                          OCRSelectionCorrection c,
                                                                          Meta* meta_out) {
  const std::string text(core::TrimSpace(c.Text));
  if (text.empty()) return core::Fail("corrected text is required", std::string(core::kInvalid));
  const BBox rect = normalizeBBox(c.Rect);
  const double w = rect[2] - rect[0], h = rect[3] - rect[1];
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) {
    return core::Fail("correction rect is invalid", std::string(core::kInvalid));
  }
  auto ensured = EnsureDocument(ctx, resource_id, file);
  if (!ensured) return core::Fail(ensured.error());
  const Meta m = *ensured;
  if (meta_out) *meta_out = m;
  OCRPageMetadata meta = std::move(c.Metadata);
  if (meta.ResourceID.empty()) meta.ResourceID = resource_id;
  if (meta.DPI < 1) meta.DPI = m.DPI;
  meta.UserCorrected = true;

  // The page size stays unknown (0) until a stored result tells it: the store then looks
  // it up as for any OCR result, never from the rectangle.
  double width = 0, height = 0;
  std::vector<TextItem> lines;
  if (auto stored = readOCRCachePage(m.PDFHash, page)) {
    lines = textItemsFromOCRPageResult(*stored);
    if (stored->Width > 0) width = stored->Width;
    if (stored->Height > 0) height = stored->Height;
    if (core::TrimSpace(meta.SourceImageHash).empty()) meta.SourceImageHash = core::TrimSpace(stored->SourceImageHash);
    if (core::TrimSpace(meta.OCREngine).empty()) meta.OCREngine = core::TrimSpace(stored->OCREngine);
    if (core::TrimSpace(meta.OCREngineVersion).empty()) {
      meta.OCREngineVersion = core::TrimSpace(stored->OCREngineVersion);
    }
  } else if (auto ocr = readPageItems(m.PDFHash, page, "ocr")) {
    lines = std::move(ocr->Items);
    if (ocr->Width > 0) width = ocr->Width;
    if (ocr->Height > 0) height = ocr->Height;
  }

  std::vector<TextItem> items;
  for (auto& l : lines) {
    if (rectIntersectionArea(normalizeBBox(l.Box), rect) <= 0) items.push_back(std::move(l));
  }
  TextItem user;
  user.ID = fmt::format("p{}_user_{}", page, unixNow());
  user.Page = page;
  user.Text = text;
  user.Box = rect;
  user.Confidence = 1;
  user.Source = "ocr";
  user.LineID = fmt::format("p{}_user_l1", page);
  user.WordID = user.ID;
  user.BlockID = fmt::format("p{}_user_b1", page);
  user.DPI = meta.DPI;
  user.Rotation = meta.Rotation;
  items.push_back(std::move(user));
  if (core::TrimSpace(meta.OCREngine).empty()) meta.OCREngine = "manual-correction";
  return StoreOCRPageWithMetadata(ctx, resource_id, file, page, width, height, items, std::move(meta), meta_out);
}

}  // namespace tarnwick::pdfindex
