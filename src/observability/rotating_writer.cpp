/*
 * Appends log lines to a dated file, moves to another file when the local date changes or the size
 * limit would be passed, and deletes old files. Write picks the file and reserves the bytes under
 * mu_, then writes outside the lock through a shared descriptor, so a rotation cannot close a file
 * under a running write. A file opened by Write is followed by a pass of pruneRotatingLogs on a
 * background thread, while Create prunes directly before it returns. Close and the destructor end
 * that thread through stopPruner, which lets a requested pass finish before joining.
 */
#include "observability/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "observability/logger.h"

namespace tarnwick::observability {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLogFiles = 8;
constexpr int64_t kMaxLogTotalBytes = 256LL * 1024 * 1024;

// mkdir -p with mode 0755 for every folder it has to create.
core::Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::SystemError(fmt::format("mkdir {}", dir.string()), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st2 = makeDirs(parent); !st2) return st2;
  }
  // EEXIST counts as success because another thread or process may create the folder between the
  // stat and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::Fail(core::SystemError(fmt::format("mkdir {}", dir.string()), errno));
  }
  return {};
}

// One write call for the whole buffer; only a short write (rare) continues with the rest.
core::Status writeAll(int fd, std::string_view data, int64_t* written) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("write log file", errno));
    }
    off += static_cast<std::size_t>(n);
    *written += n;
  }
  return {};
}

struct rotatingLogFile {
  fs::path path;
  int64_t size = 0;
  fs::file_time_type mod_time;
};

}  // namespace

std::string rotatingLogFileName(std::string_view prefix, std::string_view date, int index) {
  if (index <= 0) return fmt::format("{}-{}.log", prefix, date);
  return fmt::format("{}-{}-{:02d}.log", prefix, date, index);
}

rotatingWriter::rotatingWriter(fs::path dir, std::string prefix, int64_t max_bytes, ClockFn now)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_bytes_(max_bytes), now_(std::move(now)) {}

rotatingWriter::~rotatingWriter() { stopPruner(); }

core::Result<std::unique_ptr<rotatingWriter>> rotatingWriter::Create(fs::path dir,
                                                                      std::string prefix,
                                                                      int64_t max_bytes,
                                                                      ClockFn now) {
  std::unique_ptr<rotatingWriter> w(
      new rotatingWriter(std::move(dir), std::move(prefix), max_bytes, std::move(now)));
  // Declared after w so that on failure it unlocks before w is destroyed; the destructor takes mu_
  // in stopPruner.
  std::lock_guard lock(w->mu_);
  if (auto st = w->openLocked(core::FormatLocalDate(w->now_()), 0); !st) {
    return core::Fail(st.error());
  }
  pruneRotatingLogs(w->dir_, w->prefix_, w->path_);
  return w;
}

core::Status rotatingWriter::openLocked(const std::string& date, int index) {
  // Done before the old file is let go, so a failure here leaves that one open. It runs at every
  // open, so a deleted folder is created again.
  if (auto st = makeDirs(dir_); !st) return st;
  fd_.reset();
  path_.clear();
  fs::path path = dir_ / rotatingLogFileName(prefix_, date, index);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::SystemError(fmt::format("open {}", path.string()), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(core::SystemError(fmt::format("stat {}", path.string()), err));
  }
  fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  path_ = path;
  // An existing file is appended to, so counting starts from its present size, not from zero.
  size_ = static_cast<int64_t>(st.st_size);
  date_ = date;
  index_ = index;
  return {};
}

void rotatingWriter::requestPruneLocked() {
  // After a stop no thread may be started, since stopPruner reads pruner_ without mu_.
  if (prune_stop_) return;
  prune_wanted_ = true;
  if (!pruner_.joinable()) {
    // The new thread needs no notify: it blocks on mu_ until the caller releases it and then finds
    // prune_wanted_ set.
    pruner_ = std::thread([this] { runPruner(); });
  } else {
    prune_cv_.notify_one();
  }
}

void rotatingWriter::runPruner() {
  std::unique_lock lock(mu_);
  while (true) {
    prune_cv_.wait(lock, [this] { return prune_wanted_ || prune_stop_; });
    // A pending request wins over a stop, so the last pass runs before the thread ends.
    if (!prune_wanted_) return;
    prune_wanted_ = false;
    // The file open now: a move after this pass asks for a pass of its own.
    const fs::path current = path_;
    // Lets Write go on during the deletions; dir_ and prefix_ are const and need no lock. Requests
    // arriving meanwhile merge into one further pass.
    lock.unlock();
    if (!current.empty()) pruneRotatingLogs(dir_, prefix_, current);
    lock.lock();
  }
}

void rotatingWriter::stopPruner() {
  // Held through the join, so a second caller waits and then finds pruner_ no longer joinable.
  std::lock_guard join_lock(prune_mu_);
  {
    std::lock_guard lock(mu_);
    prune_stop_ = true;
  }
  prune_cv_.notify_one();
  if (pruner_.joinable()) pruner_.join();
}

namespace {

// The local date of a time, remembered per thread for its second: the date lookup takes
// the C library's time-zone lock, which every logging thread would otherwise meet.
std::string localDateOf(core::TimePoint t) {
  // No time can yield this second, so a thread's first call has to look the date up.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local std::string cached_date;
  const int64_t second = core::UnixNanos(t) / 1'000'000'000;
  if (second != cached_second) {
    cached_date = core::FormatLocalDate(t);
    cached_second = second;
  }
  return cached_date;
}

}  // namespace

core::Status rotatingWriter::Write(std::string_view data) {
  const int64_t n = static_cast<int64_t>(data.size());
  const std::string today = localDateOf(now_());
  std::shared_ptr<const int> fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // With a limit of 100 and 90 bytes counted, a 20-byte line moves to the next index. The new
    // file is not tested again, so a line longer than the limit is still written whole.
    const bool fits = size_ + n <= max_bytes_;
    if (!fd_ || today != date_ || !fits) {
      int index;
      if (today != date_) {
        index = 0;
      } else if (fd_ && !fits) {
        index = index_ + 1;
      } else {
        index = index_;  // the last open failed: try the same file again
      }
      if (auto st = openLocked(today, index); !st) return st;
      requestPruneLocked();
    }
    // Counted before the write, so that writers at once share out the room left.
    size_ += n;
    fd = fd_;
  }
  int64_t written = 0;
  return writeAll(*fd, data, &written);
}

core::Status rotatingWriter::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before stopPruner, so that no later Write can change files or ask for another pass.
    // path_ is cleared only after the join because runPruner skips an empty path.
    closed_ = true;
  }
  // The pass asked for still runs, against the file that was open.
  stopPruner();
  std::lock_guard lock(mu_);
  path_.clear();
  // A write still running keeps the file open until it ends.
  fd_.reset();
  return {};
}

fs::path rotatingWriter::CurrentPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

void pruneRotatingLogs(const fs::path& dir, std::string_view prefix, const fs::path& current) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string head = std::string(prefix) + "-";
  std::vector<rotatingLogFile> files;
  int64_t total = 0;
  for (const auto& entry : it) {
    std::error_code eec;
    if (entry.is_directory(eec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(head) || !name.ends_with(".log")) continue;
    rotatingLogFile f;
    f.path = entry.path();
    auto size = fs::file_size(f.path, eec);
    if (eec) continue;
    f.mod_time = fs::last_write_time(f.path, eec);
    if (eec) continue;
    f.size = static_cast<int64_t>(size);
    total += f.size;
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const rotatingLogFile& a, const rotatingLogFile& b) {
    return a.mod_time > b.mod_time;
  });

  // Normalising makes "logs/./a.log" and "logs/a.log" compare equal, so the open file is
  // recognised however the folder was spelled.
  const fs::path keep = current.lexically_normal();
  auto isCurrent = [&](const rotatingLogFile& f) { return f.path.lexically_normal() == keep; };

  // Newest first: at most kMaxLogFiles remain, the current one always among them.
  std::vector<rotatingLogFile> remaining;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i >= kMaxLogFiles && !isCurrent(files[i])) {
      std::error_code rec;
      // A file that could not be deleted stays in remaining and in total, so the size pass below
      // may try it again.
      if (fs::remove(files[i].path, rec) && !rec) {
        total -= files[i].size;
        continue;
      }
    }
    remaining.push_back(files[i]);
  }

  // Then the oldest go until the total fits.
  for (auto it2 = remaining.rbegin(); it2 != remaining.rend() && total > kMaxLogTotalBytes; ++it2) {
    if (isCurrent(*it2)) continue;
    std::error_code rec;
    // Six files of 50 MiB make 300 MiB; deleting the oldest, if it is not the open one, leaves
    // 250, which is under 256 and ends the loop.
    if (fs::remove(it2->path, rec) && !rec) total -= it2->size;
  }
}

}  // namespace tarnwick::observability
