/*
 * Serves PDF page images from a disk cache and renders what is missing. Callers wanting the same
 * render share one in-flight call: the first starts a detached thread that queues the render,
 * stores the image with its JSON record and wakes the waiters. A caller may leave early, and the
 * render is cancelled only when none is left. The service's mu guards the in-flight map and each
 * call's waiter count and priority, the call's own mu its result; the two are not held together.
 * The OCR copy and the page model are built on top of this path.
 */
#include "pdfrender/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/file_identity.h"
#include "core/path.h"
#include "core/process.h"
#include "core/unicode.h"
#include "pdfium/service.h"

namespace tarnwick::pdfrender {

namespace fs = std::filesystem;
using pdfium::RenderedPage;
using pdfium::RenderedPagePtr;

namespace {

core::Error invalidArgument() { return core::MakeError("invalid argument"); }

// What the page itself caused: not a render nobody waited for any more, nor the lack of
// a free engine.
bool isPageFailure(const core::Error& e) {
  // Remembered, one of these would answer later visits with an error the page did not cause.
  return !e.Has(core::kCancelled) && !e.Has(core::kDeadline) && !e.Has(pdfium::kEngineUnavailableCode);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file does not set badbit on the input, so it gives an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool isRegularFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The record beside a stored image; an empty object when absent or unreadable.
core::Json readImageMeta(const fs::path& p) {
  auto text = readSmallFile(p);
  if (!text) return core::Json::object();
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) return core::Json::object();
  return *j;
}

// A missing key and a value that get<T> rejects by throwing both give the fallback, so a damaged
// record costs single fields, not the whole read.
template <class T>
T field(const core::Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Holds the bare file name, no folder: readCachedPageImage joins it to the render folder itself.
core::OrderedJson imageMetaJSON(const std::string& file_name, const CachedPageImage& img) {
  core::OrderedJson j;
  j["fileName"] = file_name;
  j["contentType"] = img.ContentType;
  j["width"] = img.Width;
  j["height"] = img.Height;
  j["pointToPixelRatio"] = img.PointToPixelRatio;
  j["cachedAt"] = img.CachedAt;
  return j;
}

// Encodes the page as WebP into the render folder; the path when the encoder succeeded.
std::optional<fs::path> writeCachedWebPPageImage(const core::Context& ctx, const std::string& type,
                                                 const std::string& bytes, const pdfcache::RenderKey& rk) {
  // Without the encoder, as after any later failure here, nullopt tells writeCachedPageImage to
  // store the bytes as rendered.
  auto cwebp = core::LookPath("cwebp");
  if (!cwebp) return std::nullopt;
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  // mkdtemp replaces the X's in place, so it needs a writable buffer of our own.
  std::string tmpl = (tmp_root / "vzq-pdf-page-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const fs::path tmp(tmpl);
  // Its destructor clears the temporary folder on every return below, whether the encoding worked
  // or not.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{tmp};
  const fs::path input = tmp / ("page" + imageExtension(normalizeImageContentType(type)));
  if (!core::AtomicWriteFile(input, bytes, 0600)) return std::nullopt;
  // The encoder writes beside the target and the result is moved in whole, so that a
  // killed encoder never leaves half an image under the cached name.
  const fs::path target = pdfcache::PageImagePath(rk, ".webp");
  const fs::path partial = tmp / "page.webp";
  core::ProcessOptions opts;
  opts.argv = {cwebp->string(), "-quiet", "-q", "78", input.string(), "-o", partial.string()};
  opts.context = &ctx;
  auto r = core::RunProcess(opts);
  if (!r || r->exit_code != 0 || r->cancelled || r->timed_out) return std::nullopt;
  // The temporary folder may lie on another file system, where a rename to the target would fail,
  // so the bytes are read back and written there atomically.
  auto data = readSmallFile(partial);
  if (!data || data->empty()) return std::nullopt;
  if (!core::AtomicWriteFile(target, *data, 0644)) return std::nullopt;
  return target;
}

// Narrows the PDFium service to the one call needed here. No context is passed on, so a render
// that has reached the engine is not interrupted through this class.
class PDFiumEngine final : public Engine {
 public:
  explicit PDFiumEngine(std::shared_ptr<pdfium::Service> e) : engine_(std::move(e)) {}
  core::Result<RenderedPagePtr> RenderPage(const std::string& resource_id, const fs::path& file, int page,
                                           int width) override {
    return engine_->RenderPage(resource_id, file, page, width);
  }

 private:
  std::shared_ptr<pdfium::Service> engine_;
};

}  // namespace

std::shared_ptr<Engine> EngineFromPDFium(std::shared_ptr<pdfium::Service> engine) {
  return std::make_shared<PDFiumEngine>(std::move(engine));
}

// Maps every type to one of three: " IMAGE/PNG " gives "image/png", while an empty or unknown type
// such as "image/gif" is taken as "image/jpeg".
std::string normalizeImageContentType(std::string_view type) {
  const std::string t = core::ToLower(core::TrimSpace(type));
  if (t == "image/png" || t == "image/webp") return t;
  return "image/jpeg";
}

// Expects a type already normalised; "IMAGE/PNG" would fall through to ".jpg".
std::string imageExtension(std::string_view t) {
  if (t == "image/png") return ".png";
  if (t == "image/webp") return ".webp";
  return ".jpg";
}

// A hit needs both the record and the image it names. Either one missing is a miss, and the caller
// then renders the page again.
std::optional<CachedPageImage> readCachedPageImage(const pdfcache::RenderKey& rk) {
  auto text = readSmallFile(pdfcache::PageImageMetaPath(rk));
  if (!text) return std::nullopt;
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const std::string name = field(*j, "fileName", std::string());
  const std::string type = field(*j, "contentType", std::string());
  if (core::TrimSpace(name).empty() || core::TrimSpace(type).empty()) return std::nullopt;
  // Only a file of the render folder itself is ever served.
  const fs::path base = fs::path(name).filename();
  // filename() cuts "../x/page.png" down to "page.png"; names like "x/" or ".." leave nothing
  // usable and are refused.
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  const fs::path path = pdfcache::PageRenderDir(rk) / base;
  if (!isRegularFile(path)) return std::nullopt;
  CachedPageImage img;
  img.Path = path;
  img.ContentType = type;
  // Sizes absent from the record become 0 and do not turn the hit into a miss.
  img.Width = field(*j, "width", 0);
  img.Height = field(*j, "height", 0);
  img.PointToPixelRatio = field(*j, "pointToPixelRatio", 0.0);
  img.CachedAt = field(*j, "cachedAt", int64_t{0});
  return img;
}

core::OrderedJson ToJSON(const PageRenderModel& m) {
  core::OrderedJson t;
  t["coordSystem"] = m.Transform.CoordSystem;
  t["pointToPixelRatio"] = m.Transform.PointToPixelRatio;
  t["imageWidth"] = m.Transform.ImageWidth;
  t["imageHeight"] = m.Transform.ImageHeight;
  t["pdfToImageScaleX"] = m.Transform.PdfToImageScaleX;
  t["pdfToImageScaleY"] = m.Transform.PdfToImageScaleY;
  t["yAxis"] = "pdf-bottom-left";
  core::OrderedJson j;
  j["pageNumber"] = m.PageNumber;
  j["pageWidth"] = m.PageWidth;
  j["pageHeight"] = m.PageHeight;
  j["imageUrl"] = m.ImageURL;
  j["imageWidth"] = m.ImageWidth;
  j["imageHeight"] = m.ImageHeight;
  j["transform"] = std::move(t);
  j["textIndexVersion"] = m.TextIndexVersion;
  j["textIndexStatus"] = m.TextIndexStatus;
  // The one key left out when empty; the others are written even when blank or zero.
  if (!m.TextSource.empty()) j["textSource"] = m.TextSource;
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

// ---- the service ----

struct Service::pageImageInflightCall {
  std::mutex mu;
  std::condition_variable cv;  // bound to mu
  bool done = false;           // guarded by mu
  CachedPageImage image;       // guarded by mu; set before done
  // Guarded by mu and set before done, like image; empty after a success.
  std::optional<core::Error> err;
  int waiters = 0;             // guarded by the service's mu
  int priority = 0;            // guarded by the service's mu: the most urgent asked for
  // The render's own context: cancelled only when the last waiter has gone.
  core::Context renderCtx = core::Context::Background().WithCancel();
};

Service::Service(std::shared_ptr<Engine> engine, std::shared_ptr<pdfindex::DocumentIndex> index, Config cfg)
    : engine_(std::move(engine)), index_(std::move(index)), cfg_(std::move(cfg)) {
  // DPI and RendererVersion both go into the render key, so the defaults must be in place before
  // the first key is made.
  if (cfg_.DPI <= 0) cfg_.DPI = 180;
  if (core::TrimSpace(cfg_.RendererVersion).empty()) cfg_.RendererVersion = "pdfium-v1";
  if (cfg_.MaxConcurrentRenderJobs <= 0) cfg_.MaxConcurrentRenderJobs = 2;
  queue_ = NewRenderJobQueue(cfg_.MaxConcurrentRenderJobs);
}

std::shared_ptr<Service> NewService(std::shared_ptr<Engine> engine, std::shared_ptr<pdfindex::DocumentIndex> index,
                                    Config cfg) {
  // The service must be owned by a shared_ptr: ensurePageImage calls shared_from_this to keep it
  // alive for its render thread.
  return std::make_shared<Service>(std::move(engine), std::move(index), std::move(cfg));
}

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine,
                                    std::shared_ptr<pdfindex::DocumentIndex> index, Config cfg) {
  return NewService(EngineFromPDFium(std::move(engine)), std::move(index), std::move(cfg));
}

// A width below 1 is derived from the DPI: at 180 it is 180 / 72 * 612 = 1530. The result is then
// held between 480 and 3600, so 200 becomes 480 and 5000 becomes 3600.
int Service::normalizePageImageWidth(int width) const {
  if (width < 1) width = static_cast<int>(static_cast<double>(cfg_.DPI) / 72.0 * 612.0);
  return std::clamp(width, 480, 3600);
}

// The rotation is fixed at 0, matching the jobs that renderJob makes.
pdfcache::RenderKey Service::pageRenderKey(const std::string& hash, int page, int width) const {
  return {hash, page, width, cfg_.DPI, 0, cfg_.RendererVersion};
}

namespace {

// Names one render for both the in-flight map and the remembered failures. Any field that changes
// the picture must be part of it, or two different renders would share one result.
std::string inflightKey(const pdfcache::RenderKey& k) {
  return fmt::format("{}:{}:{}:{}:{}:{}", k.PDFHash, k.Page, k.Width, k.DPI, k.Rotation, k.RendererVersion);
}

}  // namespace

// The index is asked first because its PDFHash is part of the render key. When only the image
// fails, Meta is still filled in, so callers must look at Err before using Image.
PageImageResult Service::GetCachedPageImageWithOptions(const core::Context& ctx, const std::string& resource_id,
                                                       const fs::path& file, int page, int width, int priority) {
  PageImageResult out;
  auto meta = index_->EnsureDocument(ctx, resource_id, file);
  if (!meta) {
    out.Err = meta.error();
    return out;
  }
  out.Meta = *meta;
  auto img = ensurePageImage(ctx, resource_id, file, meta->PDFHash, page, width, priority);
  if (img) {
    out.Image = std::move(*img);
  } else {
    out.Err = img.error();
  }
  return out;
}

PageImageResult Service::GetCachedPageImage(const core::Context& ctx, const std::string& resource_id,
                                            const fs::path& file, int page, int width) {
  return GetCachedPageImageWithOptions(ctx, resource_id, file, page, width, 0);
}

// Builds the work that the queue runs later on its own thread, so everything it needs is captured
// by value or shared pointer. The work ignores the context it is given: a render once begun goes
// to its end, and runRenderJob then discards a success whose context has ended.
RenderJob Service::renderJob(const std::string& resource_id, const fs::path& file, const pdfcache::RenderKey& rk,
                             int priority, const std::optional<core::FileIdentity>& source) {
  RenderJob job;
  job.ResourceHash = rk.PDFHash;
  job.Page = rk.Page;
  job.Width = rk.Width;
  job.Rotation = 0;
  job.Priority = priority;
  // The failure is remembered here, where the engine answers, so that it counts also
  // when every caller has gone; a job queued before it was remembered ends at once.
  job.Run = [engine = engine_, failed = failed_, key = inflightKey(rk), source, resource_id, file, page = rk.Page,
             width = rk.Width](const core::Context&) -> core::Result<RenderedPagePtr> {
    if (auto err = failed->Find(key, source, FailedRenders::Clock::now())) return core::Fail(*err);
    auto r = engine->RenderPage(resource_id, file, page, width);
    // source was taken before the render, so a file replaced meanwhile has another identity and is
    // not held back by this failure.
    if (!r && isPageFailure(r.error())) failed->Remember(key, source, r.error(), FailedRenders::Clock::now());
    return r;
  };
  return job;
}

// Joins the call under way for the key or creates one; true tells the caller that it is the first
// and must start the render.
std::pair<Service::CallPtr, bool> Service::beginInflight(const std::string& key, int priority) {
  std::lock_guard lock(mu);
  // A key not yet present gets a null pointer here, which is what marks the first caller.
  auto& slot = inflight[key];
  const bool leader = !slot;
  if (leader) {
    slot = std::make_shared<pageImageInflightCall>();
    slot->priority = priority;
  }
  // The smallest number wins: a call begun at 0 and joined at -1 becomes -1, which runInflight
  // picks up if it has not read the priority yet.
  slot->priority = std::min(slot->priority, priority);
  // Counted under the same lock as the lookup, so the last waiter cannot leave and cancel the
  // render between a newcomer's finding the call and joining it.
  ++slot->waiters;
  return {slot, leader};
}

// Call it only after image or err is set, since done lets the waiters read them.
void Service::finishInflight(const std::string& key, const CallPtr& call) {
  {
    std::lock_guard lock(mu);
    // The entry may already belong to a newer call, started after leaveInflight dropped this one,
    // so it is erased only if it is still this call.
    if (auto it = inflight.find(key); it != inflight.end() && it->second == call) inflight.erase(it);
  }
  {
    // done changes under the call's mu, so a waiter cannot miss the notification between its test
    // and its sleep.
    std::lock_guard lock(call->mu);
    call->done = true;
  }
  call->cv.notify_all();
}

// For a caller that gives up before the call is done. Callers that receive a result do not come
// here, so the count falls only by those who left: of three waiters, two may go and the render
// continues; the third one's leaving cancels it.
void Service::leaveInflight(const std::string& key, const CallPtr& call) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    last = --call->waiters == 0;
    // A caller arriving after this starts a render of its own instead of joining one
    // that is being cancelled.
    if (last) {
      if (auto it = inflight.find(key); it != inflight.end() && it->second == call) inflight.erase(it);
    }
  }
  // Cancelled after mu is released, because this runs the callbacks registered on the context,
  // such as the wake in the queue's Enqueue.
  if (last) call->renderCtx.Cancel();
}

// Body of the render thread. The arguments are taken by value, as the caller that started it may
// return long before it ends. Each outcome, hit or error, is stored in the call and then announced
// by finishInflight.
void Service::runInflight(const std::string& key, CallPtr call, std::string resource_id, fs::path file,
                          pdfcache::RenderKey rk, std::optional<core::FileIdentity> source) {
  core::Result<CachedPageImage> out = core::Fail(invalidArgument());
  // Looked up again, because an earlier call may have stored the image between this caller's first
  // lookup and its entry into the in-flight map.
  if (auto hit = readCachedPageImage(rk)) {
    out = std::move(*hit);
  } else {
    int priority = 0;
    {
      std::lock_guard lock(mu);  // a joiner may have made the render more urgent already
      priority = call->priority;
    }
    // Blocks until the render ends or the last waiter cancels renderCtx.
    auto page = queue_->Enqueue(call->renderCtx, renderJob(resource_id, file, rk, priority, source));
    if (!page) {
      out = core::Fail(page.error());
    } else if (!*page || (*page)->Bytes.empty()) {
      // A success without a page or without bytes counts as an error, so that no empty image
      // enters the cache.
      out = core::Fail(invalidArgument());
    } else {
      // The render slot is free again by now, so encoding and writing hold up no other render.
      out = writeCachedPageImage(call->renderCtx, **page, rk);
    }
  }
  {
    std::lock_guard lock(call->mu);
    if (out) {
      call->image = *out;
    } else {
      call->err = out.error();
    }
  }
  finishInflight(key, call);
}

// Goes from cheapest to dearest: the stored image, then a remembered failure, then a render under
// way, and last a new one. It blocks until the shared call is done or the caller's own context
// ends.
core::Result<CachedPageImage> Service::ensurePageImage(const core::Context& ctx, const std::string& resource_id,
                                                       const fs::path& file, const std::string& hash, int page,
                                                       int width, int priority) {
  if (page <= 0) return core::Fail(invalidArgument());
  // The width is settled before the key is made, so requests for 100 and 480 share one render and
  // one stored image.
  const auto rk = pageRenderKey(hash, page, normalizePageImageWidth(width));
  if (auto hit = readCachedPageImage(rk)) return *hit;
  const std::string key = inflightKey(rk);
  const auto source = core::IdentityOf(file);
  if (auto err = failed_->Find(key, source, FailedRenders::Clock::now())) return core::Fail(*err);
  auto [call, leader] = beginInflight(key, priority);
  if (leader) {
    // The render runs on a task of its own, so that it outlives a first caller that
    // goes away while others still wait for it.
    std::thread([self = shared_from_this(), key, call, resource_id, file, rk, source] {
      self->runInflight(key, call, resource_id, file, rk, source);
    }).detach();
  } else if (priority < 0) {
    // Only a means to the queue's key, with Rotation left at 0 as in renderJob; this job is never
    // queued. Lowering the number can let a waiting render take the urgent slot.
    RenderJob same;
    same.ResourceHash = hash;
    same.Page = rk.Page;
    same.Width = rk.Width;
    queue_->Reprioritize(renderJobKey(same), priority);
  }
  const uint64_t wake = ctx.OnCancel([c = call] {
    std::lock_guard lock(c->mu);
    c->cv.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
    done = call->done;
  }
  ctx.RemoveCallback(wake);
  // A result that is already there is served even if the caller's context has ended too.
  if (!done) {
    leaveInflight(key, call);
    return core::Fail(*ctx.Err());
  }
  std::lock_guard lock(call->mu);
  if (call->err) return core::Fail(*call->err);
  // What the disk holds is preferred; the copy kept in the call serves when the record or its
  // image cannot be read back.
  if (auto hit = readCachedPageImage(rk)) return *hit;
  return call->image;
}

// Stores the image first and its record last. The record is what makes the image findable, so it
// must not name a file that is not there yet.
core::Result<CachedPageImage> Service::writeCachedPageImage(const core::Context& ctx, const RenderedPage& page,
                                                            const pdfcache::RenderKey& rk) {
  if (auto st = pdfcache::EnsurePageRenderDirs(rk); !st) return core::Fail(st.error());
  CachedPageImage img;
  img.ContentType = normalizeImageContentType(page.ContentType);
  img.Width = page.Width;
  img.Height = page.Height;
  img.PointToPixelRatio = page.PointToPixelRatio;
  // WebP is a saving, not a requirement: when encoding fails, the original bytes are stored under
  // their own type. The encoder is not told to resize, so the pixel sizes hold for both forms.
  if (auto webp = writeCachedWebPPageImage(ctx, img.ContentType, page.Bytes, rk)) {
    img.Path = *webp;
    img.ContentType = "image/webp";
  } else {
    img.Path = pdfcache::PageImagePath(rk, imageExtension(img.ContentType));
    if (auto st = core::AtomicWriteFile(img.Path, page.Bytes, 0644); !st) return core::Fail(st.error());
  }
  img.CachedAt = unixNow();
  if (auto st = pdfcache::WriteJSONAtomic(pdfcache::PageImageMetaPath(rk),
                                          imageMetaJSON(img.Path.filename().string(), img));
      !st) {
    return core::Fail(st.error());
  }
  return img;
}

// ---- the OCR copy ----

namespace {

fs::path ocrMetaPath(const pdfcache::RenderKey& rk) { return pdfcache::PageRenderDir(rk) / "page.ocr.json"; }

// Here the image file alone makes a hit, and the record only adds details. If both forms exist,
// the PNG is taken, being tried first.
std::optional<CachedPageImage> readOCRSourcePageImage(const pdfcache::RenderKey& rk) {
  const core::Json meta = readImageMeta(ocrMetaPath(rk));
  const fs::path dir = pdfcache::PageRenderDir(rk);
  for (const auto& [ext, type] : {std::pair{".png", "image/png"}, std::pair{".jpg", "image/jpeg"}}) {
    const fs::path p = dir / (std::string("page.ocr") + ext);
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    CachedPageImage img;
    img.Path = p;
    const std::string recorded = field(meta, "contentType", std::string());
    // Without a recorded type, the file extension decides.
    img.ContentType = core::TrimSpace(recorded).empty() ? type : recorded;
    img.Width = field(meta, "width", 0);
    img.Height = field(meta, "height", 0);
    img.PointToPixelRatio = field(meta, "pointToPixelRatio", 0.0);
    const int64_t at = field(meta, "cachedAt", int64_t{0});
    // Falls back to the file's modification time when the record has no positive time, and to 0
    // when that is not positive either.
    img.CachedAt = at > 0 ? at : (st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0);
    return img;
  }
  return std::nullopt;
}

core::Result<CachedPageImage> writeOCRSourcePageImage(const pdfcache::RenderKey& rk, const RenderedPage& page) {
  if (auto st = pdfcache::EnsurePageRenderDirs(rk); !st) return core::Fail(st.error());
  CachedPageImage img;
  img.ContentType = normalizeImageContentType(page.ContentType);
  // readOCRSourcePageImage looks only for PNG and JPEG, so a stored WebP copy would never be
  // found.
  if (img.ContentType == "image/webp") return core::Fail(invalidArgument());
  img.Width = page.Width;
  img.Height = page.Height;
  img.PointToPixelRatio = page.PointToPixelRatio;
  img.Path = pdfcache::PageRenderDir(rk) / ("page.ocr" + imageExtension(img.ContentType));
  if (auto st = core::AtomicWriteFile(img.Path, page.Bytes, 0644); !st) return core::Fail(st.error());
  img.CachedAt = unixNow();
  if (auto st = pdfcache::WriteJSONAtomic(ocrMetaPath(rk), imageMetaJSON(img.Path.filename().string(), img)); !st) {
    return core::Fail(st.error());
  }
  return img;
}

}  // namespace

// Gives a page image that is not WebP. The ordinary image serves as it is when it has another
// type; otherwise a separate PNG or JPEG copy is read or rendered. The caller's own context
// governs that second render, so its leaving cancels it.
PageImageResult Service::GetOCRPageImage(const core::Context& ctx, const std::string& resource_id,
                                         const fs::path& file, int page, int width) {
  PageImageResult base = GetCachedPageImage(ctx, resource_id, file, page, width);
  if (base.Err || normalizeImageContentType(base.Image.ContentType) != "image/webp") return base;
  // Must be built like the key of the page image, so that the copy lands in the same render
  // folder.
  const auto rk = pageRenderKey(base.Meta.PDFHash, page, normalizePageImageWidth(width));
  if (auto copy = readOCRSourcePageImage(rk)) {
    base.Image = std::move(*copy);
    return base;
  }
  // No join here: an OCR copy is asked for rarely and never by many at once.
  auto rendered = queue_->Enqueue(ctx, renderJob(resource_id, file, rk, 0, core::IdentityOf(file)));
  if (rendered && *rendered && !(*rendered)->Bytes.empty()) {
    if (auto stored = writeOCRSourcePageImage(rk, **rendered)) base.Image = std::move(*stored);
  }
  return base;  // on any failure the WebP page image serves
}

// An empty hash or a page below 1 is a quiet success. The width has to be the one the copy was
// asked for, since it is part of the key that picks the folder.
core::Status Service::RemoveOCRPageImage(const std::string& pdf_hash, int page, int width) {
  if (core::TrimSpace(pdf_hash).empty() || page <= 0) return {};
  const fs::path dir = pdfcache::PageRenderDir(pageRenderKey(pdf_hash, page, normalizePageImageWidth(width)));
  std::optional<core::Error> first;
  for (const char* name : {"page.ocr.json", "page.ocr.png", "page.ocr.jpg", "page.ocr.jpeg"}) {
    const fs::path p = dir / name;
    // A file that is not there is no error. Other failures do not stop the loop: the remaining
    // names are still tried, and the first error is reported.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) first = core::FileError("remove", p, errno);
  }
  if (first) return core::Fail(*first);
  return {};
}

// Ends the queued work only; callers waiting on such a render get the cancellation error through
// runInflight.
int Service::CancelResourceExcept(const std::string& pdf_hash, const std::map<int, bool>& keep_pages) {
  if (core::TrimSpace(pdf_hash).empty()) return 0;
  return queue_->CancelResourceExcept(pdf_hash, keep_pages);
}

// Joins the page image with what the text index knows of the page. Only an image failure is an
// error here; a page without a text index still gets a model.
RenderModelResult Service::BuildPageRenderModel(const core::Context& ctx, const std::string& resource_id,
                                                const fs::path& file, int page, int width,
                                                const std::string& image_url) {
  RenderModelResult out;
  PageImageResult img = GetCachedPageImage(ctx, resource_id, file, page, width);
  out.Meta = img.Meta;
  if (img.Err) {
    out.Err = img.Err;
    return out;
  }
  pdfindex::PageTextIndexRead text = index_->ReadPageTextIndex(ctx, resource_id, file, page);  // errors ignored
  // Takes the first positive size, from the status, then the index, then the image itself: 1530
  // pixels at a ratio of 2.5 give 612.
  auto pick = [&](double status, double index, int pixels) {
    if (status > 0) return status;
    if (index > 0) return index;
    if (img.Image.PointToPixelRatio > 0) return pixels / img.Image.PointToPixelRatio;
    return index;
  };
  const double pw = pick(text.status.Width, text.index.Width, img.Image.Width);
  const double ph = pick(text.status.Height, text.index.Height, img.Image.Height);
  out.Status = text.status;
  // The model's TextIndexStatus is copied from here further down, so the default has to be set
  // first.
  if (out.Status.Status.empty()) out.Status.Status = "pending";
  PageRenderModel& m = out.Model;
  m.PageNumber = page;
  m.PageWidth = pw;
  m.PageHeight = ph;
  m.ImageURL = image_url;
  m.ImageWidth = img.Image.Width;
  m.ImageHeight = img.Image.Height;
  m.Transform.CoordSystem = img.Meta.CoordSystem;
  m.Transform.PointToPixelRatio = img.Image.PointToPixelRatio;
  m.Transform.ImageWidth = img.Image.Width;
  m.Transform.ImageHeight = img.Image.Height;
  // Pixels per page unit, for instance 1530 / 612 = 2.5. An unknown page size gives 0 instead of a
  // division by zero.
  m.Transform.PdfToImageScaleX = pw > 0 ? img.Image.Width / pw : 0;
  m.Transform.PdfToImageScaleY = ph > 0 ? img.Image.Height / ph : 0;
  m.TextIndexVersion = img.Meta.IndexVersion;
  m.TextIndexStatus = out.Status.Status;
  m.TextSource = text.index.Source;
  // The later of the two times, so a new image and a new text index state can each move it
  // forward.
  m.UpdatedAt = std::max(img.Image.CachedAt, out.Status.UpdatedAt);
  return out;
}

}  // namespace tarnwick::pdfrender
