// Small file-system helpers shared by the stores of this module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace tarnwick::filesys
