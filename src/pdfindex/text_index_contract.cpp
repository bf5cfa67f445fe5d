#include "pdfindex/text_index_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/hash.h"

namespace tarnwick::pdfindex {

namespace {

constexpr int64_t kHashPart = 1 << 20;

core::Status readAt(int fd, int64_t offset, int64_t n, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(n));
  int64_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + base + done, static_cast<std::size_t>(n - done), offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(core::SystemError("read pdf", errno));
    if (r == 0) break;
    done += r;
  }
  out.resize(base + static_cast<std::size_t>(done));
  return {};
}

}  // namespace

core::Result<std::string> GetPdfHash(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SystemError("open " + file.string(), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::Fail(core::SystemError("stat " + file.string(), errno));
  const int64_t size = st.st_size;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string data = fmt::format("{}:{}:", size, mtime);
  if (auto r = readAt(fd, 0, std::min(size, kHashPart), data); !r) return core::Fail(r.error());
  if (size > kHashPart) {
    const int64_t tail = std::max(kHashPart, size - kHashPart);
    if (auto r = readAt(fd, tail, size - tail, data); !r) return core::Fail(r.error());
  }
  return core::SHA256Hex(data);
}

core::OrderedJson ToJSON(const Meta& m) {
  core::OrderedJson j;
  j["indexVersion"] = m.IndexVersion;
  j["pdfHash"] = m.PDFHash;
  if (!m.FullHash.empty()) j["fullHash"] = m.FullHash;
  j["fileSize"] = m.FileSize;
  j["modifiedTime"] = m.ModifiedTime;
  j["pageCount"] = m.PageCount;
  j["dpi"] = m.DPI;
  j["coordSystem"] = m.CoordSystem;
  j["createdAt"] = m.CreatedAt;
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

core::OrderedJson ToJSON(const PageStatus& s) {
  core::OrderedJson j;
  j["page"] = s.Page;
  j["width"] = s.Width;
  j["height"] = s.Height;
  j["status"] = s.Status;
  j["hasNativeText"] = s.HasNativeText;
  if (s.ScannedPage) j["scannedPage"] = true;
  if (!s.NativeTextStatus.empty()) j["nativeTextStatus"] = s.NativeTextStatus;
  if (!s.OCRStatus.empty()) j["ocrStatus"] = s.OCRStatus;
  if (!s.FinalTextSource.empty()) j["finalTextSource"] = s.FinalTextSource;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  j["updatedAt"] = s.UpdatedAt;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

}  // namespace tarnwick::pdfindex
