/*
 * Moves object bytes between local files and HTTP bodies, and builds the errors by which sync
 * tells an empty remote from a broken one. A download's pieces pass through DownloadSink::Add into
 * a temporary DownloadFile, and Finish closes that file and hands its path on. An upload opens its
 * file once; hashing and the request body then share that one descriptor and its read position,
 * which has to be back at zero before sending. A failure in the middle of a download is remembered
 * and returned by Finish, since Add can only answer true or false.
 */
#include "sync/remote_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/hash.h"
#include "core/path.h"
#include "core/unicode.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "sync/keys.h"

namespace tarnwick::sync {

core::Error errWorkspaceSyncRemoteNotFound() {
  return core::MakeError("远端暂无同步数据", std::string(kSyncRemoteNotFound));
}

bool IsWorkspaceSyncRemoteNotFound(const core::Error& e) { return e.Has(kSyncRemoteNotFound); }

core::Error errWorkspaceSyncRemoteObjectMissing(std::string_view key) {
  return core::MakeError("远端同步数据缺失：" + std::string(key), std::string(kSyncRemoteObjectMissing));
}

// The two codes must stay apart: a bidirectional run takes not-found as an empty remote and goes
// on to upload, while the missing-object error stops it.
core::Error ListedObjectError(const core::Error& e, std::string_view key) {
  return IsWorkspaceSyncRemoteNotFound(e) ? errWorkspaceSyncRemoteObjectMissing(key) : e;
}

core::Status CheckRemoteKey(std::string_view key) {
  std::string_view k = key;
  while (k.starts_with('/')) k.remove_prefix(1);
  // The ".." test looks at the normalised form, but the key itself is only judged here, not
  // changed. A key of just "//" is empty after the loop and refused.
  if (k.empty() || k.find('\0') != std::string_view::npos || HasDotDotSegment(NormalizeSyncPath(k))) {
    return core::Fail("invalid sync remote key: " + std::string(key), std::string(core::kInvalid));
  }
  return {};
}

core::Result<DownloadFile> DownloadFile::Create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "vzq-workspace-sync-download-XXXXXX").string();
  // mkostemp writes the chosen name over the X's, so from here on pattern is the real path.
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SystemError("create download file", errno));
  return DownloadFile(pattern, fd);
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_), failed_(std::move(other.failed_)),
      taken_(other.taken_) {
  // The emptied source must neither close the descriptor nor remove the file when it is destroyed,
  // which would pull both from under the new owner.
  other.fd_ = -1;
  other.taken_ = true;
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!taken_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

bool DownloadFile::Write(std::string_view piece) {
  if (failed_) return false;
  // One write may take only part of the piece: of 10 bytes it may take 6, then the loop offers the
  // remaining 4 and size_ goes up by 6 and by 4.
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for the reason.
      failed_ = core::FileError("write", path_, n < 0 ? errno : EIO);
      return false;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return true;
}

core::Result<workspaceSyncRemoteObject> DownloadFile::Finish(std::string modified_at) {
  const int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same number again after
  // another thread has been given it.
  fd_ = -1;
  // A close can report a write that failed late. An earlier write failure is the cause and is kept
  // instead.
  if (::close(fd) != 0 && !failed_) failed_ = core::FileError("close", path_, errno);
  if (failed_) return core::Fail(*failed_);
  // Set only on success; on the failure returns above, the destructor still removes the file.
  taken_ = true;
  return workspaceSyncRemoteObject{path_, size_, std::move(modified_at)};
}

// Owned jointly by the UploadFile and the bodies made from it; the last owner closes the
// descriptor. There is one read position for all of them, so two bodies must not be read at the
// same time.
struct UploadFile::Handle {
  std::filesystem::path path;
  int fd = -1;
  int64_t size = 0;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
  core::Status Rewind() const {
    if (::lseek(fd, 0, SEEK_SET) < 0) return core::Fail(core::FileError("seek", path, errno));
    return {};
  }
};

core::Result<UploadFile> UploadFile::Open(const std::filesystem::path& path) {
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h->fd < 0) return core::Fail(core::FileError("open", path, errno));
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return core::Fail(core::FileError("stat", path, errno));
  h->size = st.st_size;
  return UploadFile(std::move(h));
}

int64_t UploadFile::Size() const { return handle_->size; }

core::Result<std::string> UploadFile::SHA256Hex() {
  core::SHA256Stream hash;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::FileError("read", handle_->path, errno));
    if (n == 0) break;
    hash.Update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Without this the body's first read would start at the end of the file and fail as if the file
  // had shrunk.
  if (auto st = handle_->Rewind(); !st) return core::Fail(st.error());
  std::string digest = hash.HexDigest();
  if (digest.empty()) return core::Fail("sha256 failed: " + core::ShownPath(handle_->path));
  return digest;
}

std::shared_ptr<httpclient::BodySource> UploadFile::Body() const {
  auto body = std::make_shared<httpclient::BodySource>();
  body->length = handle_->size;
  std::shared_ptr<Handle> h = handle_;
  // Sends exactly the size measured at open: a file that shrinks meanwhile fails the call
  // instead of leaving the server waiting for bytes that never come.
  auto sent = std::make_shared<int64_t>(0);
  body->read = [h, sent](char* buf, std::size_t n) -> core::Result<std::size_t> {
    // Never asks for more than is still owed. With a size of 100000 and a 65536-byte buffer the
    // calls want 65536, then 34464, then 0, which ends the body; bytes added to the file meanwhile
    // are not sent.
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), h->size - *sent));
    if (want == 0) return std::size_t{0};
    for (;;) {
      const ssize_t got = ::read(h->fd, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::Fail(core::FileError("read", h->path, errno));
      if (got == 0) return core::Fail("file shrank while uploading: " + core::ShownPath(h->path));
      *sent += got;
      return static_cast<std::size_t>(got);
    }
  };
  // The counter and the file position go back together; resetting just one would cut the repeated
  // body short or make it fail.
  body->rewind = [h, sent]() -> core::Status {
    *sent = 0;
    return h->Rewind();
  };
  return body;
}

bool ResponseExcerpt::Add(std::string_view piece) {
  // The min keeps the unsigned subtraction from wrapping. With 4000 bytes held, a piece of 500
  // adds 96 and the answer is false.
  text.append(piece.substr(0, kResponseExcerptBytes - std::min(kResponseExcerptBytes, text.size())));
  return text.size() < kResponseExcerptBytes;
}

bool DownloadSink::Add(const httpclient::ResponseHead& head, std::string_view piece) {
  if (head.status < 200 || head.status > 299) return excerpt_.Add(piece);
  if (error_) return false;
  if (!file_) {
    auto made = DownloadFile::Create();
    if (!made) {
      error_ = made.error();
      return false;
    }
    file_.emplace(std::move(*made));
  }
  return file_->Write(piece);
}

core::Result<workspaceSyncRemoteObject> DownloadSink::Finish(const httpclient::ResponseHead& head) {
  if (error_) return core::Fail(*error_);
  // An empty body may bring no call to Add, yet the caller still needs a path, here to a file of
  // zero bytes.
  if (!file_) {
    auto made = DownloadFile::Create();
    if (!made) return core::Fail(made.error());
    file_.emplace(std::move(*made));
  }
  return file_->Finish(head.headers.Get("Last-Modified"));
}

std::string ResponseStatusText(const httpclient::ResponseHead& head, std::string_view excerpt) {
  std::string reason = head.reason.empty() ? http::ReasonPhrase(head.status) : head.reason;
  // The trim drops the space left over when no phrase is known for the status.
  std::string text(core::TrimSpace(std::to_string(head.status) + " " + reason));
  if (head.status == 0) text = "HTTP " + std::to_string(head.status);
  excerpt = excerpt.substr(0, kResponseExcerptBytes);
  if (const std::string_view body = core::TrimSpace(excerpt); !body.empty()) {
    text += ": ";
    text += body;
  }
  return text;
}

core::Result<core::Json> readWorkspaceSyncJSONFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::FileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxSyncJSONBytes) {
    ::close(fd);
    return core::Fail("sync json file too large: " + path.string(), std::string(core::kInvalid));
  }
  std::string data;
  // st stays zeroed if fstat failed, so the size is just a hint for the reservation; the check
  // inside the loop enforces the limit.
  data.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  // Read at most one byte past the limit: a file that grows meanwhile is refused too.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(core::FileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxSyncJSONBytes) {
      ::close(fd);
      return core::Fail("sync json file too large: " + path.string(), std::string(core::kInvalid));
    }
  }
  ::close(fd);
  return core::ParseJSON(data);
}

}  // namespace tarnwick::sync
