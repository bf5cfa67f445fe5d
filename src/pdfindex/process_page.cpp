#include <fmt/format.h>

#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/page_files.h"
#include "pdfindex/page_indexing.h"
#include "pdfindex/service.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace {

core::Status cancelled(const core::Context& ctx) {
  if (!ctx.Done()) return {};
  auto err = ctx.Err();
  return core::Fail(err ? *err : core::MakeError("context canceled", std::string(core::kCancelled)));
}

}  // namespace

core::Status Service::beginPageWrite(const core::Context& ctx, const std::string& key) {
  {
    std::lock_guard lock(pagesMu_);
    if (pagesWriting_.insert(key).second) return {};
  }
  // Registered outside pagesMu_: the callback runs at once when the context has ended, and
  // it takes the lock.
  const uint64_t cb = ctx.OnCancel([this] {
    std::lock_guard lock(pagesMu_);
    pagesCv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(pagesMu_);
    pagesCv_.wait(lock, [&] { return !pagesWriting_.contains(key) || ctx.Done(); });
    got = !ctx.Done() && pagesWriting_.insert(key).second;
  }
  ctx.RemoveCallback(cb);
  if (got) return {};
  return cancelled(ctx);
}

bool Service::Idle() {
  if (Depth() > 0) return false;
  std::lock_guard lock(pagesMu_);
  return pagesWriting_.empty();
}

core::Result<Service::PageWriteHold> Service::holdPageWrites(const core::Context& ctx, std::string_view pdf_hash,
                                                             int page) {
  std::string key = fmt::format("{}:{}", pdf_hash, page);
  if (auto ok = beginPageWrite(ctx, key); !ok) return core::Fail(ok.error());
  return PageWriteHold(this, std::move(key));
}

void Service::endPageWrite(const std::string& key) {
  {
    std::lock_guard lock(pagesMu_);
    pagesWriting_.erase(key);
  }
  pagesCv_.notify_all();
}

core::Status Service::ProcessPage(const core::Context& ctx, const std::string& resource_id,
                                  const std::filesystem::path& file, const std::string& pdf_hash, int page) {
  if (page < 1) return core::Fail("page must be >= 1");
  auto writing = holdPageWrites(ctx, pdf_hash, page);
  if (!writing) return core::Fail(writing.error());
  if (auto ok = ensureCacheDirs(pdf_hash); !ok) return ok;
  auto opened = openIndexDB(pdf_hash);
  if (!opened) return core::Fail(opened.error());
  SQLite::Database& db = **opened;

  // Already done: one row read and one small file read, no engine call.
  auto stored = getPageStatus(ctx, db, page);
  if (stored && stored->Status == "ready" && pageItemsFileParses(pdf_hash, page, "merged")) return {};
  // A cancelled session stops here, before the engine is asked.
  if (auto ok = cancelled(ctx); !ok) return ok;

  {
    std::lock_guard lock(statsMu_);
    ++pageTextCalls_;
  }
  auto text = renderer_->GetPageText(resource_id, file, page, 0);
  if (!text) return core::Fail(text.error());
  const pdfium::PageText* pt = &*text;

  double width = pt->Width, height = pt->Height;
  if (!(width > 0) || !(height > 0)) {
    auto info = renderer_->GetDocumentInfo(resource_id, file);
    if (!info) return core::Fail(info.error());
    width = info->DefaultWidth;
    height = info->DefaultHeight;
  }
  const std::vector<TextItem> items = nativeTextItems(page, pt, width, height);
  const int64_t built_at = unixNow();

  // The page is marked as being indexed; a row it already has keeps what it says of the
  // page (a scan waiting for OCR stays one to the readers meanwhile).
  PageStatus mark = stored ? *stored : PageStatus{};
  mark.Page = page;
  mark.Width = width;
  mark.Height = height;
  mark.Status = "processing";
  mark.UpdatedAt = unixNow();
  (void)updatePageStatusOnly(ctx, db, mark);  // best effort

  const std::string_view trimmed = core::TrimSpace(pt->Text);
  std::vector<TextItem> lines = mergeTextItemsIntoLines(items, page, "native");

  TextSourceDecision decision = DecideTextSource(page, items, trimmed);
  if (auto analysis = analyzePageForTextSource(*renderer_, resource_id, file, page); analysis && *analysis) {
    decision = refineTextSourceDecisionWithPageAnalysis(decision, &**analysis, !lines.empty());
  }
  if (!lines.empty() && decision.NativeTextStatus != "garbled") preferNativeTextLayer(decision);
  if (auto ok = cancelled(ctx); !ok) return ok;

  PageItems pageItems;
  pageItems.Page = page;
  pageItems.Width = width;
  pageItems.Height = height;
  pageItems.CoordSystem = kCoordSystem;
  pageItems.Items = std::move(lines);
  const bool hasLines = !pageItems.Items.empty();
  // A page without lines that waits for OCR stays "processing" until the OCR lands.
  const PageStatus st = pageStatusFromDecision(
      decision, width, height, !hasLines && decision.OCRStatus == "pending" ? "processing" : "ready", hasLines,
      unixNow());
  // The rows and the status go in before the page files: a reader finds the page through
  // its merged file, and a merged file that names lines kept in the rows must never be
  // seen before those rows are there. A stop in between leaves no merged file, and the
  // next read indexes the page again.
  if (auto ok = replacePageIndex(ctx, db, pageItems.Items, st); !ok) return ok;
  if (hasLines) {
    pageItems.UpdatedAt = built_at;
    if (auto ok = writePageItemsInIndex(pdf_hash, "native", pageItems); !ok) return ok;
  }
  pageItems.UpdatedAt = unixNow();
  // The merged lines are the native lines: the merged file only names the native one.
  if (auto ok = hasLines ? writeMergedSameAsNative(pdf_hash, page, pageItems.UpdatedAt)
                         : writePageItems(pdf_hash, "merged", pageItems);
      !ok) {
    return ok;
  }
  pageItems.UpdatedAt = unixNow();
  (void)writeTextCachePage(pdf_hash, pageItems);  // best effort: nothing reads it back
  writing->release();  // the correction is stored as every OCR page is, holding the page again
  return restoreUserCorrection(ctx, resource_id, file, pdf_hash, page);
}

core::Status Service::restoreUserCorrection(const core::Context& ctx, const std::string& resource_id,
                                            const std::filesystem::path& file, const std::string& pdf_hash,
                                            int page) {
  // The cache directory's copy, else the resource's own, which no prune removes.
  std::optional<OCRPageResult> stored;
  if (auto r = readOCRCachePage(pdf_hash, page); r && r->UserCorrected) {
    stored = std::move(*r);
  } else if (!core::TrimSpace(resource_id).empty()) {
    if (auto own = readOCRCacheFile(resourceOCRCachePath(resource_id, page)); own && own->UserCorrected) {
      stored = std::move(*own);
    }
  }
  if (!stored) return {};
  const std::vector<TextItem> lines = textItemsFromOCRPageResult(*stored);
  if (lines.empty()) return {};
  OCRPageMetadata meta;
  meta.ResourceID = firstNonEmptyString({stored->ResourceID, resource_id});
  meta.SourceImageHash = stored->SourceImageHash;
  meta.OCREngine = stored->OCREngine;
  meta.OCREngineVersion = stored->OCREngineVersion;
  meta.DPI = stored->DPI;
  meta.Rotation = stored->Rotation;
  meta.UserCorrected = true;
  if (stored->Layout) meta.Layout = std::make_shared<const LayoutAnalysis>(*stored->Layout);
  auto r = StoreOCRPageWithMetadata(ctx, resource_id, file, page, stored->Width, stored->Height, lines, meta);
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace tarnwick::pdfindex
