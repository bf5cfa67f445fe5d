// What tells one state of a file from another without reading it: device, inode, size,
// and modification and change times. Any write changes the change time, a replacement the
// inode, so an equal identity means the same bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnwick::core {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOfStat(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The identity of a regular file; nothing when it is missing or not a regular file.
inline std::optional<FileIdentity> IdentityOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOfStat(st);
}

// The identity of an open regular file, without a path lookup; nothing once the file has
// been removed from every folder. Renaming or linking a file changes its change time, so
// an unchanged identity also means the file is still under the name it was opened by
// (short of a folder above it being moved).
inline std::optional<FileIdentity> IdentityOfOpen(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  return IdentityOfStat(st);
}

}  // namespace tarnwick::core
