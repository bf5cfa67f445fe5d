// The page image service: one page of a PDF at one width as an image file in the page
// image cache. A cached file is served as it is; otherwise the request joins a render of
// the same page under way or queues one at its priority. A shared render goes on while
// any of its callers still waits, so one caller going away costs the others nothing.
// Stored as WebP when "cwebp" is on the search path, else as the engine's PNG or JPEG.
// A render the engine failed is answered from memory for a while (see FailedRenders).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "pdfcache/cache.h"
#include "core/file_identity.h"
#include "pdfindex/text_index_contract.h"
#include "pdfium/records.h"
#include "pdfrender/failed_renders.h"
#include "pdfrender/job_queue.h"

namespace tarnwick::pdfium {
class Service;
}

namespace tarnwick::pdfrender {

inline constexpr int kOCRPageImageWidth = 1400;

struct Config {
  int DPI = 180;
  std::string RendererVersion = "pdfium-v1";
  int MaxConcurrentRenderJobs = 2;
};

// The PDF engine as this service needs it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual core::Result<pdfium::RenderedPagePtr> RenderPage(const std::string& resource_id,
                                                           const std::filesystem::path& file, int page,
                                                           int width) = 0;
};
std::shared_ptr<Engine> EngineFromPDFium(std::shared_ptr<pdfium::Service> engine);

struct CachedPageImage {
  std::filesystem::path Path;
  std::string ContentType;  // "image/png", "image/jpeg" or "image/webp"
  int Width = 0, Height = 0;
  double PointToPixelRatio = 0;
  int64_t CachedAt = 0;  // Unix seconds
};

// An image with the text index Meta it was found under; Err set on failure.
struct PageImageResult {
  CachedPageImage Image;
  pdfindex::Meta Meta;
  std::optional<core::Error> Err;
};

struct PageRenderTransform {
  std::string CoordSystem;
  double PointToPixelRatio = 0;
  int ImageWidth = 0, ImageHeight = 0;
  double PdfToImageScaleX = 0, PdfToImageScaleY = 0;
};
struct PageRenderModel {
  int PageNumber = 0;
  double PageWidth = 0, PageHeight = 0;
  std::string ImageURL;
  int ImageWidth = 0, ImageHeight = 0;
  PageRenderTransform Transform;
  int TextIndexVersion = 0;
  std::string TextIndexStatus;
  std::string TextSource;
  int64_t UpdatedAt = 0;
};
core::OrderedJson ToJSON(const PageRenderModel& m);

struct RenderModelResult {
  pdfindex::Meta Meta;
  pdfindex::PageStatus Status;
  PageRenderModel Model;
  std::optional<core::Error> Err;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<Engine> engine, std::shared_ptr<pdfindex::DocumentIndex> index, Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  PageImageResult GetCachedPageImageWithOptions(const core::Context& ctx, const std::string& resource_id,
                                                const std::filesystem::path& file, int page, int width,
                                                int priority);
  PageImageResult GetCachedPageImage(const core::Context& ctx, const std::string& resource_id,
                                     const std::filesystem::path& file, int page, int width);
  // A PNG or JPEG copy beside a WebP page image (OCR engines read no WebP); the page
  // image itself when it is not WebP or the copy cannot be made.
  PageImageResult GetOCRPageImage(const core::Context& ctx, const std::string& resource_id,
                                  const std::filesystem::path& file, int page, int width);
  core::Status RemoveOCRPageImage(const std::string& pdf_hash, int page, int width);
  int CancelResourceExcept(const std::string& pdf_hash, const std::map<int, bool>& keep_pages);
  RenderModelResult BuildPageRenderModel(const core::Context& ctx, const std::string& resource_id,
                                         const std::filesystem::path& file, int page, int width,
                                         const std::string& image_url);

  const Config& config() const { return cfg_; }
  RenderJobQueue& queue() { return *queue_; }
  // 0 or less: DPI / 72 × 612; then clamped to 480 … 3600.
  int normalizePageImageWidth(int width) const;
  pdfcache::RenderKey pageRenderKey(const std::string& hash, int page, int width) const;

 private:
  struct pageImageInflightCall;
  using CallPtr = std::shared_ptr<pageImageInflightCall>;

  core::Result<CachedPageImage> ensurePageImage(const core::Context& ctx, const std::string& resource_id,
                                                const std::filesystem::path& file, const std::string& hash,
                                                int page, int width, int priority);
  // The call for the key and whether this caller started it; counts the caller as waiting.
  std::pair<CallPtr, bool> beginInflight(const std::string& key, int priority);
  void finishInflight(const std::string& key, const CallPtr& call);
  // A waiter gone: the last one out cancels the render.
  void leaveInflight(const std::string& key, const CallPtr& call);
  void runInflight(const std::string& key, CallPtr call, std::string resource_id, std::filesystem::path file,
                   pdfcache::RenderKey rk, std::optional<core::FileIdentity> source);
  core::Result<CachedPageImage> writeCachedPageImage(const core::Context& ctx, const pdfium::RenderedPage& page,
                                                     const pdfcache::RenderKey& rk);
  // `source` is the file's state the render is asked for, under which a failure is kept.
  RenderJob renderJob(const std::string& resource_id, const std::filesystem::path& file,
                      const pdfcache::RenderKey& rk, int priority, const std::optional<core::FileIdentity>& source);

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<pdfindex::DocumentIndex> index_;
  Config cfg_;
  std::shared_ptr<RenderJobQueue> queue_;
  // Shared with the jobs, which may outlive the service.
  std::shared_ptr<FailedRenders> failed_ = std::make_shared<FailedRenders>();
  std::mutex mu;
  std::map<std::string, CallPtr> inflight;  // guarded by mu
};

std::shared_ptr<Service> NewService(std::shared_ptr<Engine> engine, std::shared_ptr<pdfindex::DocumentIndex> index,
                                    Config cfg);
std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine,
                                    std::shared_ptr<pdfindex::DocumentIndex> index, Config cfg);

// "image/png" and "image/webp" stay, anything else is "image/jpeg".
std::string normalizeImageContentType(std::string_view type);
std::string imageExtension(std::string_view normalized_type);
// The cached image the render folder's record names, when its file is there.
std::optional<CachedPageImage> readCachedPageImage(const pdfcache::RenderKey& rk);

}  // namespace tarnwick::pdfrender
