/*
 * Thin wrappers over stat, open and read. StatPath and ReadFileBytes turn a failed call into a
 * core error built from the path and errno, while PathExists reduces it to false.
 */
#include "filesys/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic_write.h"
#include "core/path.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

bool ModTimeAfter(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

core::Result<FileStatus> StatPath(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    return core::Fail(core::FileError("stat", p, errno));
  }
  return FileStatusOf(st);
}

FileStatus FileStatusOf(const struct stat& st) {
  FileStatus s;
  s.size = static_cast<int64_t>(st.st_size);
  s.mod_time = st.st_mtim;
  s.inode = st.st_ino;
  s.is_dir = S_ISDIR(st.st_mode);
  return s;
}

bool PathExists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

core::Status MakeDirs(const fs::path& p, mode_t mode) { return core::CreateDirectories(p, mode); }

core::Result<std::string> ReadFileBytes(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::FileError("open", p, errno));
  std::string out;
  struct stat st;
  // The size is only a hint that saves reallocations: when fstat fails or reports 0, the loop
  // below still reads until end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Fail(core::FileError("read", p, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnwick::filesys
