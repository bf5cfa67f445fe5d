// The OCR result store: one page's OCR items into its "ocr" file, its result files, its
// merged page (OCR only, native only, or native plus the OCR lines the native text lacks)
// and its index rows. A stored user correction outlives every automatic store.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/page_files.h"
#include "pdfindex/service.h"
#include "pdfindex/text_lines.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

namespace {

// Both boxes are normalised because rectIntersectionArea takes corners as they come. Boxes that
// merely touch share no area and do not overlap.
bool overlapsAny(const TextItem& item, const std::vector<TextItem>& lines) {
  const BBox a = normalizeBBox(item.Box);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const TextItem& l) { return rectIntersectionArea(a, normalizeBBox(l.Box)) > 0; });
}

// The native flag is tested before the source, so a page without native text is "ocr" whatever the
// source says. The size is that of the OCR page, and the caller may replace the reason.
PageStatus storedStatus(const PageItems& ocr, bool has_native, const std::string& source) {
  PageStatus s;
  s.Page = ocr.Page;
  s.Width = ocr.Width;
  s.Height = ocr.Height;
  s.Status = "ready";
  s.UpdatedAt = unixNow();
  s.HasNativeText = has_native;
  s.ScannedPage = !has_native;
  if (!has_native) {
    s.NativeTextStatus = "empty";
    s.OCRStatus = "ready";
    s.FinalTextSource = "ocr";
    s.Reason = "ocr result stored";
  } else if (source == "hybrid") {
    s.NativeTextStatus = "ready";
    s.OCRStatus = "ready";
    s.FinalTextSource = "hybrid";
  } else {
    s.NativeTextStatus = "ready";
    s.OCRStatus = "not_required";
    s.FinalTextSource = "native";
    s.Reason = "native text layer is preferred over OCR result";
  }
  return s;
}

}  // namespace

// A merged page that cannot be read leaves the default one with size 0 and is no error; a failing
// index or status is.
core::Result<Service::MergeBase> Service::readPageForOCRMerge(const core::Context& ctx, const std::string& hash,
                                                             int page) {
  MergeBase base;
  if (auto merged = readPageItems(hash, page, "merged")) base.merged = std::move(*merged);
  auto db = openIndexDB(hash);
  if (!db) return core::Fail(db.error());
  auto status = getPageStatus(ctx, **db, page);
  if (!status) return core::Fail(status.error());
  base.status = std::move(*status);
  return base;
}

// Stores in a fixed order: settle the page size, let a stored correction replace the given items,
// drop unusable items, write the OCR files, then build the merged page and its index rows. An
// error on the way returns at once and leaves the files already written.
core::Result<Service::StoredOCRPage> Service::StoreOCRPageWithMetadata(const core::Context& ctx,
                                                                       const std::string& resource_id,
                                                                       const fs::path& file, int page, double width,
                                                                       double height,
                                                                       const std::vector<TextItem>& given,
                                                                       OCRPageMetadata meta, Meta* meta_out) {
  auto ensured = EnsureDocument(ctx, resource_id, file);
  if (!ensured) return core::Fail(ensured.error());
  const Meta m = *ensured;
  // Filled before the later checks, so the caller has the document's record even when storing
  // fails.
  if (meta_out) *meta_out = m;
  if (page < 1) return core::Fail("page must be >= 1", std::string(core::kInvalid));
  // Kept until the function returns, because the stored correction and the native lines are read
  // and then written back in merged form under the same hold.
  auto writing = holdPageWrites(ctx, m.PDFHash, page);
  if (!writing) return core::Fail(writing.error());
  // The page's files are written before its index connection opens: no prune may take
  // the directory away in between.
  const auto in_use = holdCacheDir(m.PDFHash);

  // Width and height are filled separately, each from the first source that knows it: the caller,
  // the merged page, the status, the engine's page, the document default. A given width of 500
  // stays when only the height is missing.
  if (width <= 0 || height <= 0) {
    if (auto base = readPageForOCRMerge(ctx, m.PDFHash, page)) {
      if (width <= 0) width = base->merged.Width > 0 ? base->merged.Width : base->status.Width;
      if (height <= 0) height = base->merged.Height > 0 ? base->merged.Height : base->status.Height;
    }
  }
  if (width <= 0 || height <= 0) {
    // Nothing of the page is stored yet: the engine knows its size.
    auto text = renderer_->GetPageText(resource_id, file, page, 0);
    if (text && width <= 0) width = text->Width;
    if (text && height <= 0) height = text->Height;
    if (width <= 0 || height <= 0) {
      if (auto info = renderer_->GetDocumentInfo(resource_id, file)) {
        if (width <= 0) width = info->DefaultWidth;
        if (height <= 0) height = info->DefaultHeight;
      }
    }
  }
  // The last resort, so that the page is never stored with a size of 0.
  if (width <= 0) width = 612;
  if (height <= 0) height = 792;

  if (meta.ResourceID.empty()) meta.ResourceID = resource_id;
  if (meta.DPI < 1) meta.DPI = m.DPI;

  // Points at either the given items or the corrected ones. The vector is declared outside the
  // block below because the pointer is used after it.
  const std::vector<TextItem>* items = &given;
  std::vector<TextItem> corrected;
  if (auto stored = readOCRCachePage(m.PDFHash, page); stored && stored->UserCorrected && !meta.UserCorrected) {
    corrected = textItemsFromOCRPageResult(*stored);
    items = &corrected;
    // The corrected boxes were stored with this page size, so the size goes with them.
    if (stored->Width > 0) width = stored->Width;
    if (stored->Height > 0) height = stored->Height;
    // With the flag set, writeOCRCachePage builds the record from these items, and the merge below
    // takes the branch for corrections.
    meta.UserCorrected = true;
  }

  std::vector<TextItem> kept;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const TextItem& in = (*items)[i];
    const std::string text(core::TrimSpace(in.Text));
    // A box of infinite extent has no place on a page either; it could not be stored.
    const double w = in.Box[2] - in.Box[0], h = in.Box[3] - in.Box[1];
    // Written as !(w > 0) so that a NaN extent is dropped too; w <= 0 would let it through.
    if (text.empty() || !(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) continue;
    TextItem t = in;
    t.Text = text;
    t.ID = std::string(core::TrimSpace(in.ID));
    // The number is the position in the input: if the second item of page 4 is dropped, the third
    // is still "p4_o3".
    if (t.ID.empty()) t.ID = fmt::format("p{}_o{}", page, i + 1);
    t.Page = page;
    t.Source = "ocr";
    // An item without a positive confidence counts as certain from here on.
    if (t.Confidence <= 0) t.Confidence = 1;
    kept.push_back(std::move(t));
  }

  PageItems ocr;
  ocr.Page = page;
  ocr.Width = width;
  ocr.Height = height;
  if (meta.Layout) ocr.Layout = *meta.Layout;
  // From here on the page holds lines, not the single items that came in; the result files, the
  // merge and the returned page all use these.
  ocr.Items = mergeTextItemsIntoLines(kept, page, "ocr");
  ocr.UpdatedAt = unixNow();
  if (auto ok = writePageItems(m.PDFHash, "ocr", ocr); !ok) return core::Fail(ok.error());
  if (auto ok = writeOCRCachePage(m.PDFHash, ocr, meta); !ok) return core::Fail(ok.error());
  scheduleCachePrune(resource_id, m.PDFHash, page);

  // Without native text the merged page is simply the OCR page. A native file that cannot be read
  // or has no items counts as none.
  PageItems merged = ocr;
  bool has_native = false;
  std::string source = "ocr";
  std::string reason;
  if (auto native = readPageItems(m.PDFHash, page, "native"); native && !native->Items.empty()) {
    has_native = true;
    source = "native";
    merged = PageItems{};
    merged.Page = page;
    merged.Width = native->Width > 0 ? native->Width : ocr.Width;
    merged.Height = native->Height > 0 ? native->Height : ocr.Height;
    if (meta.Layout) merged.Layout = *meta.Layout;
    merged.UpdatedAt = unixNow();
    if (meta.UserCorrected) {
      // The user's lines replace the native lines under them; without this a correction
      // of a page with a text layer would be stored and never shown.
      const auto extra = filterDuplicateOCRLines(native->Items, ocr.Items);
      // Lines that repeat native text are not in extra, so their native form stays. If the native
      // line "Total 10" was corrected to "Total 70" in the same place, extra holds the new line
      // and the old one is dropped. With an empty extra the page stays "native".
      for (const auto& n : native->Items) {
        if (!overlapsAny(n, extra)) merged.Items.push_back(n);
      }
      merged.Items.insert(merged.Items.end(), extra.begin(), extra.end());
      if (!extra.empty()) {
        source = "hybrid";
        reason = "user correction merged with native text";
      }
    } else {
      // An automatic result removes no native line; only a mixed page adds the OCR lines that
      // native text does not repeat.
      merged.Items = native->Items;
      if (meta.MixedPage) {
        const auto extra = filterDuplicateOCRLines(native->Items, ocr.Items);
        merged.Items.insert(merged.Items.end(), extra.begin(), extra.end());
        if (!extra.empty()) {
          source = "hybrid";
          reason = "mixed page OCR merged with native text";
        }
      }
    }
  }
  // The index rows become the merged lines: a native file that kept its lines there
  // takes them back first, unless they stay the same lines.
  if (has_native && source != "native" && pageItemsInIndex(m.PDFHash, page, "native")) {
    if (auto native = readPageItems(m.PDFHash, page, "native")) {
      if (auto ok = writePageItems(m.PDFHash, "native", *native); !ok) return core::Fail(ok.error());
    } else {
      // Going on would replace index rows that hold the native lines, so the store stops while
      // they are still there.
      return core::Fail(native.error());
    }
  }
  if (auto ok = writePageItemsInIndex(m.PDFHash, "merged", merged); !ok) return core::Fail(ok.error());
  (void)writeTextCachePage(m.PDFHash, merged);

  PageStatus status = storedStatus(ocr, has_native, source);
  // A merge has its own reason; otherwise the one from storedStatus stands.
  if (!reason.empty()) status.Reason = reason;
  auto db = openIndexDB(m.PDFHash);
  if (!db) return core::Fail(db.error());
  if (auto ok = replacePageIndex(ctx, **db, merged.Items, status); !ok) return core::Fail(ok.error());
  // Returns the OCR lines, not the merged page.
  return StoredOCRPage{m, std::move(ocr)};
}

// Having no stored result, a stale one or one without usable items is no error: the call succeeds
// with used still false, and the caller knows that OCR has to run.
core::Result<Service::ReusedOCRPage> Service::StoreCachedOCRPageIfValid(const core::Context& ctx,
                                                                        const std::string& resource_id,
                                                                        const fs::path& file, int page,
                                                                        OCRPageMetadata meta) {
  auto ensured = EnsureDocument(ctx, resource_id, file);
  if (!ensured) return core::Fail(ensured.error());
  ReusedOCRPage out;
  out.meta = *ensured;
  auto stored = readOCRCachePage(out.meta.PDFHash, page);
  if (!stored) return out;
  if (meta.ResourceID.empty()) meta.ResourceID = resource_id;
  // Must come before the match, where a DPI of 0 would count as unknown. With 0 given, a document
  // DPI of 300 and a stored 150, the record is now turned down.
  if (meta.DPI <= 0) meta.DPI = out.meta.DPI;
  // A correction that does not match is not reused here either, but removeStaleOCRCachePage leaves
  // its files alone.
  if (!ocrPageCacheMatches(*stored, meta)) {
    (void)removeStaleOCRCachePage(out.meta.PDFHash, meta.ResourceID, page, *stored);
    return out;
  }
  const auto items = textItemsFromOCRPageResult(*stored);
  if (items.empty()) return out;
  // Reuse goes through the full store, so the merged page and the index rows are rebuilt as after
  // a new OCR run.
  auto r = StoreOCRPageWithMetadata(ctx, resource_id, file, page, stored->Width, stored->Height, items, meta);
  if (!r) return core::Fail(r.error());
  out.meta = r->meta;
  out.page = std::move(r->page);
  out.used = true;
  return out;
}

// Looks only at the file under the PDF hash, not at the resource's copy.
bool Service::CachedOCRPageNeedsRefresh(const std::string& hash, int page, const OCRPageMetadata& meta) const {
  return ocrCachePageNeedsRefresh(hash, page, meta);
}

}  // namespace tarnwick::pdfindex
