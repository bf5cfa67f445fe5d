#include "api/pdf/pdf_index_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/ocr/pdf_ocr_progress.h"
#include "api/pdf/pdfium_routes.h"
#include "api/shell/routes.h"
#include "core/file_identity.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/resource_files.h"
#include "index/connection.h"
#include "http/static_files.h"
#include "pdfindex/page_text_index.h"
#include "pdfocr/ocr_need.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

core::OrderedJson okBody() {
  core::OrderedJson body;
  body["ok"] = true;
  return body;
}

core::OrderedJson failBody(const pdfindex::Meta& meta, std::string_view error) {
  core::OrderedJson body;
  body["ok"] = false;
  body["meta"] = pdfindex::ToJSON(meta);
  body["error"] = std::string(error);
  return body;
}

// 200 {"ok": true, key: value} or 500 with the error's text.
template <class T, class ToJSON>
void replyOr500(http::Context& c, const core::Result<T>& r, const char* key, ToJSON to_json) {
  if (!r) return c.JSON(500, http::ErrorBody(r.error().text()));
  auto body = okBody();
  body[key] = to_json(*r);
  c.JSON(200, body);
}

core::OrderedJson intList(const std::vector<int>& pages) {
  core::OrderedJson a = core::OrderedJson::array();
  for (int p : pages) a.push_back(p);
  return a;
}

// Page images served lately, so that a viewer scrolling through cached pages is
// answered from memory: on the I/O thread the request arrived on, with two fstats and a
// sendfile from files held open, without a path lookup, the worker pool, the catalogue
// or the image cache. A hit holds only while
// - the resource catalogue is as it was when the row was read (no resource written
//   since, see index::ResourceCatalogueVersion), so that a deleted PDF answers 404;
// - the data folder is the one the row's PDF path was taken in;
// - the PDF and the image, as held open, keep the identity (device, inode, size, mtime,
//   ctime) they had and are still linked: a removed, replaced, rewritten or renamed file
//   fails this, so a changed PDF is never served stale and a missing one answers 404.
// A request that fails these goes to the pool, which checks the row itself and
// remembers the hit again. Each hit holds files open, which keeps a removed file's space
// taken while it lives, so the memory is kept small: cleared whole when full or when the
// catalogue has changed (a deleted PDF), and a hit found stale is dropped at once.
struct PageImageHit {
  uint64_t catalogue = 0;
  uint64_t data_dir = 0;  // filesys::DataDirGeneration() when `pdf` was taken
  std::string kind, file_name;  // of the resource row
  fs::path pdf;
  core::FileIdentity pdf_id;
  core::FileIdentity image_id;
  pdfrender::CachedPageImage image;
  std::shared_ptr<const http::OpenFile> pdf_file, image_file;
};
using PageImageHitPtr = std::shared_ptr<const PageImageHit>;
std::mutex g_page_images_mu;
// Both guarded by g_page_images_mu. The PDFs are held once for all their pages.
std::unordered_map<std::string, PageImageHitPtr> g_page_images;
std::unordered_map<std::string, std::shared_ptr<const http::OpenFile>> g_page_image_pdfs;
uint64_t g_page_images_catalogue = 0;  // guarded by g_page_images_mu: the catalogue they were kept for
constexpr std::size_t kMaxPageImageHits = 256;

void clearPageImagesLocked() {
  g_page_images.clear();
  g_page_image_pdfs.clear();
}

std::string pageImageKey(std::string_view resource_id, int64_t page, int width) {
  return fmt::format("{}\n{}\n{}", resource_id, page, width);
}

PageImageHitPtr findPageImage(const std::string& key) {
  const uint64_t catalogue = index::ResourceCatalogueVersion();
  std::lock_guard lock(g_page_images_mu);
  if (catalogue != g_page_images_catalogue) {
    clearPageImagesLocked();
    g_page_images_catalogue = catalogue;
  }
  auto it = g_page_images.find(key);
  return it == g_page_images.end() ? nullptr : it->second;
}

bool filesUnchanged(const PageImageHit& hit) {
  return core::IdentityOfOpen(hit.pdf_file->fd()) == hit.pdf_id &&
         core::IdentityOfOpen(hit.image_file->fd()) == hit.image_id;
}

// Drops a stale hit (unless a newer one took its place), closing what it held open.
void forgetPageImage(const std::string& key, const PageImageHitPtr& hit) {
  std::lock_guard lock(g_page_images_mu);
  if (auto it = g_page_images.find(key); it != g_page_images.end() && it->second == hit) g_page_images.erase(it);
}

// The PDF held open for its pages, when it still has the identity `id`.
std::shared_ptr<const http::OpenFile> openPagePDFLocked(const fs::path& pdf, const core::FileIdentity& id) {
  auto& held = g_page_image_pdfs[pdf.string()];
  if (held && core::IdentityOfOpen(held->fd()) == id) return held;
  held = http::OpenFile::Open(pdf);
  if (held && core::IdentityOfOpen(held->fd()) == id) return held;
  held.reset();
  return nullptr;
}

// The row was read (with `pdf` as its path) while the catalogue stood at `catalogue` and
// the data folder at `data_dir`; the PDF's identity was taken before the image lookup, so
// that a change during it leaves nothing remembered (or an entry the next request
// refuses).
void rememberPageImage(const std::string& key, uint64_t catalogue, uint64_t data_dir, const index::Resource& row,
                       const fs::path& pdf, const core::FileIdentity& pdf_id, const pdfrender::CachedPageImage& image) {
  auto image_file = http::OpenFile::Open(image.Path);
  if (!image_file) return;
  auto image_id = core::IdentityOfOpen(image_file->fd());
  if (!image_id) return;
  std::lock_guard lock(g_page_images_mu);
  if (g_page_images.size() >= kMaxPageImageHits) clearPageImagesLocked();
  auto pdf_file = openPagePDFLocked(pdf, pdf_id);
  if (!pdf_file) return;
  g_page_images.insert_or_assign(
      key, std::make_shared<const PageImageHit>(PageImageHit{catalogue, data_dir, row.Kind, row.FileName, pdf, pdf_id,
                                                             *image_id, image, std::move(pdf_file),
                                                             std::move(image_file)}));
}

// `hit`, when given, holds the image open with its identity just checked, which spares
// ServeContent its stat and the open.
void sendPageImage(http::Context& c, const pdfrender::CachedPageImage& image, const PageImageHit* hit = nullptr) {
  auto& h = c.w.Header();
  h.Set("Content-Type", image.ContentType);
  h.Set("Cache-Control", "public, max-age=604800, immutable");
  h.Set("X-PDF-Cache", "pdf-index");
  h.Set("X-PDF-Width", std::to_string(image.Width));
  h.Set("X-PDF-Height", std::to_string(image.Height));
  h.Set("X-PDF-Point-To-Pixel-Ratio", fmt::format("{:.6f}", image.PointToPixelRatio));
  if (!hit) return http::ServeContent(c, image.Path);
  const auto mtime = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(hit->image_id.mtime_ns));
  http::ServeContent(c, image.Path, static_cast<uint64_t>(hit->image_id.size), static_cast<std::time_t>(mtime.count()),
                     hit->image_file);
}

}  // namespace

int parsePDFPageImagePriority(std::string_view text) {
  const std::string t = core::TrimLower(text);
  if (t == "current" || t == "visible" || t == "viewport" || t == "immediate") return -100;
  if (t == "near" || t == "prefetch") return 50;
  if (t == "background") return 200;
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return static_cast<int>(std::clamp<int64_t>(v, -1000, 1000));
}

bool parsePDFSearchOCREnabled(std::string_view text) {
  const std::string t = core::TrimLower(text);
  return t == "1" || t == "true" || t == "yes" || t == "on" || t == "ocr";
}

std::vector<int> searchBackfillPages(int start, int page_count, int limit) {
  std::vector<int> out;
  if (page_count <= 0) return out;
  if (limit <= 0 || limit > page_count) limit = page_count;
  start = std::clamp(start, 1, page_count);
  out.push_back(start);
  for (int d = 1; d <= page_count && static_cast<int>(out.size()) < limit; ++d) {
    // Each side is taken while it lies inside the document; nothing repeats, since
    // start ± d are new for every d.
    if (start - d >= 1) out.push_back(start - d);
    if (static_cast<int>(out.size()) < limit && start <= page_count - d) out.push_back(start + d);
  }
  return out;
}

int queuePDFSearchOCRBackfill(const std::string& resource_id, const fs::path& file, int page, int pending_pages,
                              int limit, const pdfindex::Meta& meta) {
  if (pending_pages < 1 || meta.PageCount < 1 || limit < 1 || !pdfocr::isPDFAutoOCREnabled(resource_id)) return 0;
  int count = 0;
  for (int p : searchBackfillPages(page, meta.PageCount, limit)) {
    pdfocr::Job job;
    job.ResourceID = resource_id;
    job.PDFPath = file.string();
    job.PDFHash = meta.PDFHash;
    job.Page = p;
    job.Priority = 40 + count;
    job.Reason = "search-backfill";
    const std::string r = pdfocr::Enqueue(Services().ocr_scheduler, std::move(job));
    if (r == "queued" || r == "reprioritized") ++count;
  }
  return count;
}

void handlePDFIndexMeta(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  replyOr500(c, Services().text_index->EnsureDocument(c.ctx, t->res.ID, t->file), "meta",
             [](const pdfindex::Meta& m) { return pdfindex::ToJSON(m); });
}

void handlePDFIndexManifest(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  replyOr500(c, Services().text_index->ReadManifest(c.ctx, t->res.ID, t->file), "manifest",
             [](const pdfindex::Manifest& m) { return pdfindex::ToJSON(m); });
}

void handlePDFIndexStatus(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  pdfindex::Service::IndexStatusResult partial;
  auto r = Services().text_index->IndexStatus(c.ctx, t->res.ID, t->file, &partial);
  if (!r) return c.JSON(500, failBody(partial.meta, r.error().text()));
  auto body = okBody();
  body["meta"] = pdfindex::ToJSON(r->meta);
  body["indexStatus"] = pdfindex::ToJSON(r->status);
  c.JSON(200, body);
}

void handlePDFIndexOutline(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  replyOr500(c, Services().text_index->ReadOutline(c.ctx, t->res.ID, t->file), "outline",
             [](const std::vector<pdfindex::OutlineItem>& items) { return pdfindex::OutlineToJSON(items); });
}

void handlePDFIndexOpen(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  const int page = std::max(1, positiveQueryInt(c, "page"));
  auto meta = Services().text_index->OpenDocument(c.ctx, t->res.ID, t->file, page);
  if (!meta) return c.JSON(500, http::ErrorBody(meta.error().text()));
  const auto resumed = resumePDFOCRProgress(c.ctx, t->res.ID, t->file, page, *meta);
  auto body = okBody();
  body["meta"] = pdfindex::ToJSON(*meta);
  body["resumedOcrPages"] = resumed ? intList(*resumed) : core::OrderedJson(nullptr);
  c.JSON(200, body);
}

bool pageImageFromMemory(http::Request& req) {
  // Several ranges are read from the file into the reply: that stays off the I/O thread.
  if (req.headers.Has("Range")) return false;
  const auto page = parsePositiveInt(req.Param("pageNumber"));
  if (!page) return false;
  const std::string key = pageImageKey(req.Param("id"), *page, positiveQueryInt(req, "width"));
  auto hit = findPageImage(key);
  if (!hit || hit->catalogue != index::ResourceCatalogueVersion() || hit->data_dir != filesys::DataDirGeneration()) {
    return false;
  }
  if (!filesUnchanged(*hit)) {
    forgetPageImage(key, hit);
    return false;
  }
  req.inline_note = std::move(hit);
  return true;
}

void handlePDFIndexPageImage(http::Context& c) {
  if (const auto* hit = std::any_cast<PageImageHitPtr>(&c.req.inline_note)) {
    return sendPageImage(c, (*hit)->image, hit->get());
  }
  // Read before the row, so that a resource written meanwhile makes the memory stale.
  const uint64_t catalogue = index::ResourceCatalogueVersion();
  const uint64_t data_dir = filesys::DataDirGeneration();
  auto t = resolvePDF(c);
  if (!t) return;
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  const int width = positiveQueryInt(c, "width");
  std::string word = c.req.Query("priority");
  if (core::TrimSpace(word).empty()) word = c.req.headers.Get("X-PDF-Render-Priority");
  if (core::TrimSpace(word).empty()) word.clear();
  const std::string key = pageImageKey(t->res.ID, *page, width);
  if (auto hit = findPageImage(key); hit && hit->kind == t->res.Kind && hit->file_name == t->res.FileName &&
                                     hit->pdf == t->file && filesUnchanged(*hit)) {
    if (hit->catalogue != catalogue || hit->data_dir != data_dir) {
      rememberPageImage(key, catalogue, data_dir, t->res, t->file, hit->pdf_id, hit->image);
    }
    return sendPageImage(c, hit->image, hit.get());
  }
  const auto pdf_id = core::IdentityOf(t->file);
  auto img = Services().renderer->GetCachedPageImageWithOptions(c.ctx, t->res.ID, t->file, *page, width,
                                                                parsePDFPageImagePriority(word));
  if (img.Err) return c.JSON(500, http::ErrorBody(img.Err->text()));
  if (pdf_id) rememberPageImage(key, catalogue, data_dir, t->res, t->file, *pdf_id, img.Image);
  sendPageImage(c, img.Image);
}

void handlePDFIndexPageRenderModel(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  const int width = positiveQueryInt(c, "width");
  std::string url = fmt::format("/api/pdf/{}/index/pages/{}/image", t->res.ID, *page);
  if (width > 0) url += fmt::format("?width={}", width);
  auto m = Services().renderer->BuildPageRenderModel(c.ctx, t->res.ID, t->file, *page, width, url);
  if (m.Err) return c.JSON(500, http::ErrorBody(m.Err->text()));
  auto body = okBody();
  body["meta"] = pdfindex::ToJSON(m.Meta);
  body["status"] = pdfindex::ToJSON(m.Status);
  body["renderModel"] = pdfrender::ToJSON(m.Model);
  c.JSON(200, body);
}

namespace {

// 202 for a page queued for indexing; 400 for a page beyond the last; 500 otherwise.
int pageReadStatus(bool queued, const core::Error& err) {
  if (queued) return 202;
  return err.code == pdfindex::kPageOutOfRange ? 400 : 500;
}

}  // namespace

void handlePDFIndexPageMerged(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  auto r = Services().text_index->ReadMergedPage(c.ctx, t->res.ID, t->file, *page);
  core::OrderedJson body;
  body["ok"] = !r.err;
  body["meta"] = pdfindex::ToJSON(r.meta);
  body["status"] = pdfindex::ToJSON(r.status);
  // Not readable yet: the page has been queued for indexing. A page the document does
  // not have, or a document that does not load, is an error and never pending.
  if (r.err) {
    body["error"] = r.err->text();
    return c.JSON(pageReadStatus(r.queued, *r.err), body);
  }
  body["page"] = pdfindex::ToJSON(r.page);
  c.JSON(200, body);
}

void handlePDFIndexPageTextIndex(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  const auto page = pdfPageNumberOr400(c);
  if (!page) return;
  auto r = Services().text_index->ReadPageTextIndex(c.ctx, t->res.ID, t->file, *page);
  core::OrderedJson body;
  body["ok"] = !r.err;
  body["meta"] = pdfindex::ToJSON(r.meta);
  if (r.err) {
    body["status"] = pdfindex::ToJSON(r.status);
    body["textIndex"] = pdfindex::ToJSON(r.index);
    body["error"] = r.queued ? std::string("page text index is pending") : r.err->text();
    return c.JSON(pageReadStatus(r.queued, *r.err), body);
  }
  auto [status, queued] = pdfocr::queueStalePDFOCRPageIfNeeded(c.ctx, *Services().text_index, Services().ocr_scheduler,
                                                                t->res.ID, t->file, *page, r.meta, r.status);
  if (queued) {
    // A new OCR of the page is under way: show its status over the stored text.
    r.status = status;
    r.index.Status = status.Status;
    r.index.ScannedPage = status.ScannedPage;
    r.index.NativeTextStatus = status.NativeTextStatus;
    r.index.OCRStatus = status.OCRStatus;
    r.index.FinalTextSource = status.FinalTextSource;
    r.index.Reason = status.Reason;
    r.index.UpdatedAt = status.UpdatedAt;
  }
  body["status"] = pdfindex::ToJSON(r.status);
  body["textIndex"] = pdfindex::ToJSON(r.index);
  c.JSON(200, body);
}

void handlePDFIndexSearch(http::Context& c) {
  auto t = resolvePDF(c);
  if (!t) return;
  const std::string q(core::TrimSpace(c.req.Query("q")));
  if (q.empty()) {
    auto body = okBody();
    body["results"] = core::OrderedJson::array();
    body["partial"] = false;
    body["pendingPages"] = 0;
    return c.JSON(200, body);
  }
  const int page = std::max(1, positiveQueryInt(c, "page"));
  const bool ocr = parsePDFSearchOCREnabled(c.req.Query("ocr"));
  auto& svc = *Services().text_index;
  pdfindex::Meta meta;
  auto found = svc.Search(c.ctx, t->res.ID, t->file, q, &meta);
  if (!found) return c.JSON(500, failBody(meta, found.error().text()));

  std::vector<int> scheduled;
  if (found->pendingPages >= 1) {
    if (auto pages = svc.ScheduleSearchIndexBackfill(c.ctx, t->res.ID, t->file, page, 24)) scheduled = *pages;
  }
  const int ocrScheduled =
      ocr ? queuePDFSearchOCRBackfill(t->res.ID, t->file, page, found->pendingPages, 1, found->meta) : 0;

  auto body = okBody();
  body["meta"] = pdfindex::ToJSON(found->meta);
  if (found->hits.empty()) {
    body["results"] = nullptr;
  } else {
    core::OrderedJson hits = core::OrderedJson::array();
    for (const auto& h : found->hits) hits.push_back(pdfindex::ToJSON(h));
    body["results"] = std::move(hits);
  }
  body["partial"] = found->partial;
  body["pendingPages"] = found->pendingPages;
  body["scheduledIndexPages"] = intList(scheduled);
  body["scheduledOcrPages"] = ocrScheduled;
  body["ocrQueue"] = pdfocr::Snapshot(Services().ocr_scheduler, found->meta.PDFHash);
  c.JSON(200, body);
}

void handlePDFIndexCancel(http::Context& c) {
  // The body is read leniently: what decodes is used, the rest ignored.
  std::string bodyHash;
  std::map<int, bool> keep;
  if (auto j = c.BindJSON(); j && j->is_object()) {
    if (auto h = j->find("pdfHash"); h != j->end() && h->is_string()) bodyHash = h->get<std::string>();
    if (auto k = j->find("keepPages"); k != j->end() && k->is_array()) {
      for (const auto& p : *k) {
        if (!p.is_number_integer()) continue;
        const int64_t v = p.get<int64_t>();
        if (v >= 1 && v <= std::numeric_limits<int>::max()) keep[static_cast<int>(v)] = true;
      }
    }
  }
  // The hash is always the resource's own: a hash from the body is only accepted when it
  // names this PDF, so that no request can cancel another PDF's work.
  auto t = resolvePDF(c);
  if (!t) return;
  auto meta = Services().text_index->EnsureDocument(c.ctx, t->res.ID, t->file);
  if (!meta) return c.JSON(500, http::ErrorBody(meta.error().text()));
  const std::string wanted(core::TrimSpace(bodyHash));
  if (!wanted.empty() && wanted != meta->PDFHash) {
    return c.JSON(409, http::ErrorBody("pdfHash does not belong to this PDF"));
  }
  const std::string& hash = meta->PDFHash;
  Services().text_index->Cancel(hash);
  const int renders = Services().renderer->CancelResourceExcept(hash, keep);
  const int ocr = pdfocr::Cancel(Services().ocr_scheduler, hash);
  auto body = okBody();
  body["renderCancelled"] = renders;
  body["ocrCancelled"] = ocr;
  c.JSON(200, body);
}

}  // namespace tarnwick::api
