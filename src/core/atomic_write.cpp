#include "core/atomic_write.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/ids.h"
#include "core/path.h"

namespace tarnwick::core {

namespace {

namespace fs = std::filesystem;

// Guards the two test hooks; the hooks are copied out under the lock and called outside.
std::mutex hooks_mu;
RenameFn rename_hook;          // guarded by hooks_mu
SyncFn sync_hook;              // guarded by hooks_mu
InPlaceWriteFn in_place_hook;  // guarded by hooks_mu
std::atomic<uint64_t> sync_count{0};

int DoRename(const char* from, const char* to) {
  RenameFn fn;
  {
    std::lock_guard lock(hooks_mu);
    fn = rename_hook;
  }
  return fn ? fn(from, to) : ::rename(from, to);
}

// `data_only`: the content and the size, not the times (fdatasync).
int DoSync(int fd, bool data_only = false) {
  SyncFn fn;
  {
    std::lock_guard lock(hooks_mu);
    fn = sync_hook;
  }
  sync_count.fetch_add(1, std::memory_order_relaxed);
  if (fn) return fn(fd);
  return data_only ? ::fdatasync(fd) : ::fsync(fd);
}

int LastErrno() { return errno != 0 ? errno : EIO; }

Error RenameError(const std::string& from, const std::string& to, int err) {
  return FileError("rename", from, to, err);
}

// Flushes a folder's entries (a new name, a rename) to stable storage.
Status SyncDir(const fs::path& dir) {
  const std::string path = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  errno = 0;
  const int rc = DoSync(fd);
  const int err = LastErrno();
  ::close(fd);
  if (rc != 0) return Fail(FileError("sync", path, err));
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the temporary file however the write ends; closes it first if still open.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  // The name is gone: there is nothing left to remove.
  void Renamed() { renamed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

Result<std::unique_ptr<TempFile>> CreateTemp(const fs::path& dir, const std::string& base,
                                             std::string_view marker = ".tmp") {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t r = 0;
    if (!RandomBytes(&r, sizeof r)) r = static_cast<uint32_t>(::getpid() * 7919u + attempt);
    const std::string name = base + std::string(marker) + "." + std::to_string(r);
    const std::string path = dir.empty() ? name : (dir / name).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(fd, path);
    if (errno != EEXIST) return Fail(FileError("open", path, errno));
  }
  return Fail(FileError("open", dir / (base + std::string(marker) + ".*"), EEXIST));
}

}  // namespace

Status CreateDirectories(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FileError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // Strip trailing separators ("a/b/" has the parent "a/b").
  if (!dir.has_filename() && !parent.empty() && parent != dir) return CreateDirectories(parent, mode);
  if (!parent.empty() && parent != dir) {
    if (auto st2 = CreateDirectories(parent, mode); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine as long as a folder is there now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(FileError("mkdir", dir, err));
  }
  // The new folder exists for good only once its parent's entry is on disk.
  return SyncDir(parent);
}

Status SyncDirectory(const fs::path& dir) { return SyncDir(dir); }

namespace {

Status WriteReplacing(const fs::path& target, std::string_view data, mode_t mode, bool sync_dir);

}  // namespace

Status AtomicWriteFile(const fs::path& target, std::string_view data, mode_t mode) {
  return WriteReplacing(target, data, mode, true);
}

Status AtomicWriteFileDeferDirSync(const fs::path& target, std::string_view data, mode_t mode) {
  return WriteReplacing(target, data, mode, false);
}

namespace {

// The new content in a temporary file beside the target, with its mode, not yet flushed.
Result<std::unique_ptr<TempFile>> WriteTemp(const fs::path& target, std::string_view data,
                                            mode_t mode) {
  const fs::path dir = target.parent_path();
  if (auto st = CreateDirectories(dir, 0755); !st) return Fail(st.error());
  auto created = CreateTemp(dir, target.filename().string());
  if (!created) return Fail(created.error());
  TempFile& tmp = **created;
  if (auto st = WriteAll(tmp.fd(), data, tmp.path()); !st) return Fail(st.error());
  if (::fchmod(tmp.fd(), mode) != 0) return Fail(FileError("chmod", tmp.path(), errno));
  return created;
}

Status SyncAndCloseTemp(TempFile& tmp) {
  errno = 0;
  if (DoSync(tmp.fd()) != 0) return Fail(FileError("sync", tmp.path(), LastErrno()));
  if (tmp.Close() != 0) return Fail(FileError("close", tmp.path(), errno));
  return {};
}

// The file a rename is about to replace, held open across it. Once the rename has dropped
// its name, the old content is freed when the last descriptor closes, and the closer's
// thread does that: freeing a file costs its pages (megabytes for a large one) and, on a
// disk mounted to discard freed blocks, a wait for the disk even for a small one, which the
// rename would otherwise do on the writer's thread (a request's). An open descriptor leaves
// nothing on disk should the process end first.
class OldFileCloser {
 public:
  // More waiting than this and the writer closes its own: the closer is behind.
  static constexpr std::size_t kMaxWaiting = 256;

  void Close(int fd) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() < kMaxWaiting && started()) {
        waiting_.push_back(fd);
        cv_.notify_one();
        return;
      }
    }
    ::close(fd);
  }

 private:
  // Under mu_.
  bool started() {
    if (started_) return true;
    try {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: each writer closes its own.
    }
    return started_;
  }
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !waiting_.empty(); });
      const int fd = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> waiting_;  // guarded by mu_
  bool started_ = false;     // guarded by mu_
};

OldFileCloser& Closer() {
  static auto* closer = new OldFileCloser;  // its thread outlives every writer at exit
  return *closer;
}

// The regular file at `path` opened for holding, or -1 (none, a link, anything else).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Nothing was replaced: the file is let go here.
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The name is gone: the content is freed beside.
  void Replaced() {
    if (fd_ >= 0) Closer().Close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Renames the flushed temporary over the target, the folder not flushed.
Status InstallTemp(TempFile& tmp, const fs::path& target) {
  const std::string to = target.string();
  HeldFile old(to);
  errno = 0;
  // The rename is durable only once the folder is flushed; until then a power cut can
  // bring back the old file (or none) after the write was answered.
  if (DoRename(tmp.path().c_str(), to.c_str()) == 0) {
    tmp.Renamed();
    old.Replaced();
    return {};
  }
  const Error rename_err = RenameError(tmp.path(), to, LastErrno());

  struct stat st;
  if (::stat(to.c_str(), &st) != 0 && errno == ENOENT) return Fail(rename_err);

  // Some file systems refuse to rename over an existing file: move it aside first.
  const std::string backup = to + ".bak." + std::to_string(::getpid());
  ::unlink(backup.c_str());
  errno = 0;
  if (DoRename(to.c_str(), backup.c_str()) != 0) {
    return Fail(RenameError(to, backup, LastErrno()));
  }
  errno = 0;
  if (DoRename(tmp.path().c_str(), to.c_str()) == 0) {
    tmp.Renamed();
    ::unlink(backup.c_str());
    old.Replaced();
    return {};
  }
  const Error replace_err = RenameError(tmp.path(), to, LastErrno());
  errno = 0;
  if (DoRename(backup.c_str(), to.c_str()) == 0) return Fail(replace_err);
  const Error restore_err = RenameError(backup, to, LastErrno());
  return Fail(WrapWithText(replace_err, "replace failed: " + replace_err.message +
                                            "; restore failed: " + restore_err.message));
}

Status WriteReplacing(const fs::path& target, std::string_view data, mode_t mode, bool sync_dir) {
  auto created = WriteTemp(target, data, mode);
  if (!created) return Fail(created.error());
  TempFile& tmp = **created;
  if (auto st = SyncAndCloseTemp(tmp); !st) return st;
  if (auto st = InstallTemp(tmp, target); !st) return st;
  return sync_dir ? SyncDir(target.parent_path()) : Status();
}

// Starts writing the file's dirty pages out without waiting, so that the flushes that
// follow find them under way. Only where the flushes are real: a test's stand-in for them
// would otherwise still cost the writes.
void StartWriteback(int fd) {
  {
    std::lock_guard lock(hooks_mu);
    if (sync_hook) return;
  }
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

// Flushes and closes every temporary, the flushes waited for side by side: a disk (and
// the file system's log) serves many waiting flushes about as fast as one, so a batch of
// files costs a few flushes' time rather than one per file. The first failure, in the
// files' order, is the result.
Status SyncAndCloseTemps(const std::vector<std::unique_ptr<TempFile>>& temps) {
  constexpr std::size_t kFilesPerFlusher = 8;
  constexpr std::size_t kMaxFlushers = 32;
  const std::size_t n = temps.size();
  const std::size_t flushers = std::min(kMaxFlushers, n / kFilesPerFlusher);
  std::vector<std::optional<Error>> failed(n);
  auto flush = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < n; i += step) {
      if (auto st = SyncAndCloseTemp(*temps[i]); !st) failed[i] = st.error();
    }
  };
  if (flushers <= 1) {
    flush(0, 1);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(flushers);
    std::size_t t = 0;
    try {
      for (; t < flushers; ++t) threads.emplace_back(flush, t, flushers);
    } catch (const std::system_error&) {
      // No thread to spare: this one takes the slices left.
    }
    for (std::size_t rest = t; rest < flushers; ++rest) flush(rest, flushers);
    for (std::thread& th : threads) th.join();
  }
  for (auto& e : failed) {
    if (e) return Fail(std::move(*e));
  }
  return {};
}

Status AtomicWriteFiles(std::span<const FileReplacement> files, mode_t mode) {
  std::vector<std::unique_ptr<TempFile>> temps;
  temps.reserve(files.size());
  for (const FileReplacement& f : files) {
    auto created = WriteTemp(f.target, f.data, mode);
    if (!created) return Fail(created.error());
    temps.push_back(std::move(*created));
  }
  // Every file's pages go out together; the flushes below then mostly wait for one batch
  // of writes and one commit of the file system's log, not one of each per file.
  for (const auto& tmp : temps) StartWriteback(tmp->fd());
  if (auto st = SyncAndCloseTemps(temps); !st) return st;
  std::vector<fs::path> dirs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto st = InstallTemp(*temps[i], files[i].target); !st) return st;
    fs::path dir = files[i].target.parent_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const fs::path& dir : dirs) {
    if (auto st = SyncDir(dir); !st) return st;
  }
  return {};
}

Result<uint64_t> WriteFileFromStream(const fs::path& target, std::istream& in,
                                     std::string_view marker, mode_t mode) {
  const fs::path dir = target.parent_path();
  if (auto st = CreateDirectories(dir, 0755); !st) return Fail(st.error());
  auto created = CreateTemp(dir, target.filename().string(), marker);
  if (!created) return Fail(created.error());
  TempFile& tmp = **created;

  constexpr std::size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t total = 0;
  while (in) {
    in.read(buf.get(), kChunk);
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (auto st = WriteAll(tmp.fd(), std::string_view(buf.get(), static_cast<std::size_t>(n)), tmp.path()); !st) {
      return Fail(st.error());
    }
    total += static_cast<uint64_t>(n);
  }
  if (in.bad()) return Fail(FileError("read source of", target, EIO));
  if (::fchmod(tmp.fd(), mode) != 0) return Fail(FileError("chmod", tmp.path(), errno));
  errno = 0;
  if (DoSync(tmp.fd()) != 0) return Fail(FileError("sync", tmp.path(), LastErrno()));
  if (tmp.Close() != 0) return Fail(FileError("close", tmp.path(), errno));
  HeldFile old(target.string());
  errno = 0;
  if (DoRename(tmp.path().c_str(), target.c_str()) != 0) {
    return Fail(RenameError(tmp.path(), target.string(), LastErrno()));
  }
  tmp.Renamed();
  old.Replaced();
  if (auto st = SyncDir(dir); !st) return Fail(st.error());
  return total;
}

namespace {

// An in-place rewrite with its content written and cut to length, not yet flushed. The
// file stays open for its flush.
struct InPlaceFile {
  int fd = -1;
  bool created = false;
  std::string name;
  InPlaceFile() = default;
  InPlaceFile(const InPlaceFile&) = delete;
  InPlaceFile& operator=(const InPlaceFile&) = delete;
  InPlaceFile(InPlaceFile&& o) noexcept : fd(o.fd), created(o.created), name(std::move(o.name)) {
    o.fd = -1;
  }
  ~InPlaceFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<InPlaceFile> WriteInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path dir = path.parent_path();
  if (auto st = CreateDirectories(dir, 0755); !st) return Fail(st.error());
  InPlaceWriteFn hook;
  {
    std::lock_guard lock(hooks_mu);
    hook = in_place_hook;
  }
  InPlaceFile f;
  f.name = path.string();
  errno = 0;
  if (hook && hook(f.name.c_str()) != 0) return Fail(FileError("write", f.name, LastErrno()));
  f.created = true;
  f.fd = ::open(f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (f.fd < 0 && errno == EEXIST) {
    f.created = false;
    f.fd = ::open(f.name.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (f.fd < 0) return Fail(FileError("open", f.name, errno));
  auto fail = [&](const std::string& what, int err) { return Fail(FileError(what, f.name, err)); };
  if (f.created && ::fchmod(f.fd, mode) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(f.fd, static_cast<off_t>(data.size())) != 0) return fail("truncate", errno);
  return f;
}

Status SyncAndCloseInPlace(InPlaceFile& f) {
  errno = 0;
  if (DoSync(f.fd, true) != 0) return Fail(FileError("sync", f.name, LastErrno()));
  const int rc = ::close(f.fd);
  f.fd = -1;
  if (rc != 0) return Fail(FileError("close", f.name, errno));
  // A new name is on disk only once its folder is.
  return f.created ? SyncDir(fs::path(f.name).parent_path()) : Status();
}

}  // namespace

Status AppendFileDurably(const fs::path& path, std::string_view data, mode_t mode) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (auto st = CreateDirectories(path.parent_path(), 0755); !st) return st;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    created = fd >= 0;
  }
  if (fd < 0) return Fail(FileError("open", path, errno));
  auto st = WriteAll(fd, data, path.string());
  if (st) {
    errno = 0;
    if (DoSync(fd, true) != 0) st = Fail(FileError("sync", path, LastErrno()));
  }
  if (::close(fd) != 0 && st) st = Fail(FileError("close", path, errno));
  if (st && created) st = SyncDir(path.parent_path());
  return st;
}

Status RewriteFileInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  auto f = WriteInPlace(path, data, mode);
  if (!f) return Fail(f.error());
  return SyncAndCloseInPlace(*f);
}

Status RewriteFilesInPlaceThenReplace(std::span<const FileReplacement> in_place,
                                      const FileReplacement& target, mode_t mode,
                                      std::size_t* touched) {
  if (touched) *touched = 0;
  std::vector<InPlaceFile> files;
  files.reserve(in_place.size());
  for (const FileReplacement& f : in_place) {
    // A write that failed part-way may have changed its file.
    if (touched) *touched = files.size() + 1;
    auto w = WriteInPlace(f.target, f.data, mode);
    if (!w) return Fail(w.error());
    files.push_back(std::move(*w));
  }
  auto tmp = WriteTemp(target.target, target.data, mode);
  if (!tmp) return Fail(tmp.error());
  // All the pages go out together; the flushes below then wait for one batch of writes
  // rather than one after another.
  for (const InPlaceFile& f : files) StartWriteback(f.fd);
  StartWriteback((*tmp)->fd());
  for (InPlaceFile& f : files) {
    if (auto st = SyncAndCloseInPlace(f); !st) return st;
  }
  if (auto st = SyncAndCloseTemp(**tmp); !st) return st;
  // Only now, with every rewritten file on disk, may the target's rename reach the disk.
  if (auto st = InstallTemp(**tmp, target.target); !st) return st;
  return SyncDir(target.target.parent_path());
}

Status SyncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(FileError("open", path, errno));
  }
  errno = 0;
  const int rc = DoSync(fd, true);
  const int err = LastErrno();
  ::close(fd);
  if (rc != 0) return Fail(FileError("sync", path, err));
  return {};
}

Status AtomicWriteJSON(const fs::path& target, const OrderedJson& value, mode_t mode) {
  auto text = TryEncodeJSONIndent(value);
  if (!text) return Fail(text.error());
  return AtomicWriteFile(target, *text, mode);
}

Status AtomicWriteJSON(const fs::path& target, const Json& value, mode_t mode) {
  auto text = TryEncodeJSONIndent(value);
  if (!text) return Fail(text.error());
  return AtomicWriteFile(target, *text, mode);
}

void SetAtomicWriteRenameForTest(RenameFn fn) {
  std::lock_guard lock(hooks_mu);
  rename_hook = std::move(fn);
}

void SetAtomicWriteSyncForTest(SyncFn fn) {
  std::lock_guard lock(hooks_mu);
  sync_hook = std::move(fn);
}

void SetInPlaceWriteForTest(InPlaceWriteFn fn) {
  std::lock_guard lock(hooks_mu);
  in_place_hook = std::move(fn);
}

uint64_t AtomicWriteSyncCount() { return sync_count.load(std::memory_order_relaxed); }

}  // namespace tarnwick::core
