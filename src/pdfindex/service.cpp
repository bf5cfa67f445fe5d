#include "pdfindex/service.h"

#include <sys/stat.h>

#include <chrono>

namespace tarnwick::pdfindex {

Service::Service(std::shared_ptr<pdfium::Service> engine, Config cfg)
    : engine_(std::move(engine)), cfg_(cfg) {
  if (cfg_.IndexVersion <= 0) cfg_.IndexVersion = 20;
  if (cfg_.DPI <= 0) cfg_.DPI = 180;
  if (cfg_.MaxTextCacheMB <= 0) cfg_.MaxTextCacheMB = 128;
}

std::shared_ptr<Service> NewService(std::shared_ptr<pdfium::Service> engine, Config cfg) {
  return std::make_shared<Service>(std::move(engine), cfg);
}

core::Result<Meta> Service::EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                           const std::filesystem::path& file) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return core::Fail(core::SystemError("stat " + file.string(), errno));
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string path = file.string();
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(path); it != known_.end() && it->second.FileSize == st.st_size &&
                                     it->second.ModifiedTime == mtime) {
      return it->second;
    }
  }
  auto hash = GetPdfHash(file);
  if (!hash) return core::Fail(hash.error());
  if (!engine_) return core::Fail("pdf engine is not available");
  auto info = engine_->GetDocumentInfoFast(resource_id, file);
  if (!info) return core::Fail(info.error());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Meta m;
  m.IndexVersion = cfg_.IndexVersion;
  m.PDFHash = *hash;
  m.FileSize = st.st_size;
  m.ModifiedTime = mtime;
  m.PageCount = info->PageCount;
  m.DPI = cfg_.DPI;
  m.CoordSystem = kCoordSystem;
  m.CreatedAt = now;
  m.UpdatedAt = now;
  std::lock_guard lock(mu_);
  known_[path] = m;
  return m;
}

PageTextIndexRead Service::ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                             const std::filesystem::path& file, int page) {
  PageTextIndexRead out;
  auto meta = EnsureDocument(ctx, resource_id, file);
  if (!meta) {
    out.err = meta.error();
    return out;
  }
  out.meta = *meta;
  out.status.Page = page;
  out.status.Status = "pending";
  out.index.PageIndex = page - 1;
  out.index.Status = "pending";
  return out;
}

}  // namespace tarnwick::pdfindex
