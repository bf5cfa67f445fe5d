// Small file-system helpers shared by the stores of this module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace tarnwick::filesys {

// What the stores compare to tell whether a file changed: an atomic replace always gives
// a new inode, so the inode catches a rewrite of equal size within one clock tick.
struct FileStatus {
  int64_t size = 0;
  timespec mod_time{};
  ino_t inode = 0;
  bool is_dir = false;

  bool SameFile(const FileStatus& o) const {
    return size == o.size && mod_time.tv_sec == o.mod_time.tv_sec &&
           mod_time.tv_nsec == o.mod_time.tv_nsec && inode == o.inode;
  }
};

// The fields of a stat result the stores compare.
FileStatus FileStatusOf(const struct stat& st);

// True when a is later than b.
bool ModTimeAfter(const timespec& a, const timespec& b);

// The status of a path (following links), or the system error (code kNotExist when it
// does not exist).
core::Result<FileStatus> StatPath(const std::filesystem::path& p);
bool PathExists(const std::filesystem::path& p);

// Creates the folder and its missing parents with `mode`; existing folders are kept.
core::Status MakeDirs(const std::filesystem::path& p, mode_t mode = 0755);

// The whole content of a file.
core::Result<std::string> ReadFileBytes(const std::filesystem::path& p);

// A value made from a file, kept by the file's identity: a file whose identity is unchanged
// since the value was made answers the kept value without a read. Every write of the stores
// replaces the file (a new inode), so an unchanged identity means unchanged bytes. Keep it in
// a leaked static: request threads may still use it at exit.
template <class T>
class FileIdentityCache {
 public:
  // The kept value while the file at `path` is the one it was made from; else read(path), a
  // core::Result<T>, kept when it succeeds. A missing file answers missing() without a read.
  template <class Missing, class Read>
  core::Result<T> Get(const std::filesystem::path& path, Missing&& missing, Read&& read) {
    // Examined before it is read, so that a file replaced in between is read again next time.
    auto status = StatPath(path);
    if (status) {
      std::lock_guard lock(mu_);
      if (path_ == path.string() && status_.SameFile(*status)) return value_;
    } else if (status.error().Has(core::kNotExist)) {
      return std::forward<Missing>(missing)();  // what reading the missing file would give
    }
    core::Result<T> value = std::forward<Read>(read)(path);
    if (value && status && !status->is_dir) {
      std::lock_guard lock(mu_);
      path_ = path.string();
      status_ = *status;
      value_ = *value;
    }
    return value;
  }

  // Forgets the kept value: the next Get reads the file.
  void Clear() {
    std::lock_guard lock(mu_);
    path_.clear();
  }

 private:
  std::mutex mu_;
  std::string path_;  // guarded by mu_, like the rest; empty while nothing is kept
  FileStatus status_;
  T value_{};
};

}  // namespace tarnwick::filesys
