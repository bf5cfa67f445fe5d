// The remote object store of sync and what both stores share: the not-found error, the
// key check every request passes, the temporary file a download fills, and the text of
// an unexpected answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sync/records.h"

namespace tarnwick::httpclient {
struct ResponseHead;
struct BodySource;
}

namespace tarnwick::sync {

// Keys are relative "/" paths below the store's own folder or prefix. Calls may come from
// several transfer workers at once; each ends when its context does.
class workspaceSyncRemoteStore {
 public:
  virtual ~workspaceSyncRemoteStore() = default;
  // Removing a key that does not exist succeeds.
  virtual core::Status Delete(const core::Context& ctx, std::string_view key) = 0;
  // The bytes go to a new temporary file that the caller owns and removes. A missing key
  // fails with errWorkspaceSyncRemoteNotFound().
  virtual core::Result<workspaceSyncRemoteObject> Download(const core::Context& ctx, std::string_view key) = 0;
  // Creates or replaces the key with the file's bytes; the bytes sent.
  virtual core::Result<int64_t> Upload(const core::Context& ctx, std::string_view key,
                                       const std::filesystem::path& local_path, std::string_view content_type) = 0;
};

// The one error of a missing key ("远端暂无同步数据"). Recognised by its code, also when
// wrapped: an empty remote, as opposed to a broken one.
inline constexpr std::string_view kSyncRemoteNotFound = "sync_remote_not_found";
core::Error errWorkspaceSyncRemoteNotFound();
bool IsWorkspaceSyncRemoteNotFound(const core::Error& e);
// A key that a manifest or the pointer lists but the remote no longer has: the remote is
// broken, not empty ("远端同步数据缺失：%s", code kSyncRemoteObjectMissing; a 502 reply).
// Only a missing "latest.json" or "manifest.json" means an empty remote.
inline constexpr std::string_view kSyncRemoteObjectMissing = "sync_remote_object_missing";
core::Error errWorkspaceSyncRemoteObjectMissing(std::string_view key);
// The download's own error, with a not-found turned into the missing-object error.
core::Error ListedObjectError(const core::Error& e, std::string_view key);

// Every key a store sends passes here: a key with a ".." segment, a NUL byte or nothing
// left after its leading "/" is refused, so that no manifest can steer a request (and the
// credentials it carries) outside the sync folder.
core::Status CheckRemoteKey(std::string_view key);

// A download's temporary file, "vzq-workspace-sync-download-*" in the system's temporary
// folder. Removed at destruction unless taken.
class DownloadFile {
 public:
  static core::Result<DownloadFile> Create();
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();
  // Appends; the first failure is kept and returned by Finish.
  bool Write(std::string_view piece);
  // Closes the file and hands it over; on a failure of a write or of the close the file
  // is removed and the failure given.
  core::Result<workspaceSyncRemoteObject> Finish(std::string modified_at);

 private:
  DownloadFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::optional<core::Error> failed_;
  bool taken_ = false;
};

// The local file of an upload, open from its size to the last byte sent: the body streams
// from it (never held whole), and a redirect that repeats the request starts it over.
class UploadFile {
 public:
  static core::Result<UploadFile> Open(const std::filesystem::path& path);
  int64_t Size() const;
  // SHA-256 of the whole file as lower-case hex; the body starts from the beginning after.
  core::Result<std::string> SHA256Hex();
  // The body for the request; it keeps the file open while the request holds it.
  std::shared_ptr<httpclient::BodySource> Body() const;

 private:
  struct Handle;
  explicit UploadFile(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

// How much of an unexpected answer's body an error text shows.
inline constexpr std::size_t kResponseExcerptBytes = 4096;
// "<code> <reason>" (the standard phrase when the answer had none), or "HTTP <code>",
// then ": " and the trimmed excerpt when it is not blank.
std::string ResponseStatusText(const httpclient::ResponseHead& head, std::string_view excerpt);

// Keeps the start of an unexpected answer's body for its error text.
struct ResponseExcerpt {
  std::string text;
  // False once enough is kept: the rest of the body is not read.
  bool Add(std::string_view piece);
};

// Takes a download's answer as it arrives: the body of a 2xx answer goes into a new
// DownloadFile, the start of any other into an excerpt for the error text.
class DownloadSink {
 public:
  bool Add(const httpclient::ResponseHead& head, std::string_view piece);
  // After a 2xx answer: the file (made now when the body was empty) or the failure of
  // making or writing it.
  core::Result<workspaceSyncRemoteObject> Finish(const httpclient::ResponseHead& head);
  const std::string& excerpt() const { return excerpt_.text; }

 private:
  std::optional<DownloadFile> file_;
  std::optional<core::Error> error_;
  ResponseExcerpt excerpt_;
};

// A JSON file of sync read whole: over 256 MiB is refused ("sync json file too large:
// %s"), else it is parsed.
inline constexpr int64_t kMaxSyncJSONBytes = 268435456;
core::Result<core::Json> readWorkspaceSyncJSONFile(const std::filesystem::path& path);

}  // namespace tarnwick::sync
