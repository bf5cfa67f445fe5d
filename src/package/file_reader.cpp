/*
 * Opens a file and reads it in pieces, hiding short reads and interrupted calls from its callers.
 * The size is recorded once in Open and does not follow later changes.
 */
#include "package/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/path.h"

namespace tarnwick::package {

core::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::FileError("open", path, errno));
  // From here the reader owns the descriptor, so a failed fstat closes it on return.
  std::unique_ptr<FileReader> r(new FileReader(fd, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::FileError("stat", path, errno));
  r->size_ = static_cast<uint64_t>(st.st_size);
  return r;
}

FileReader::~FileReader() { ::close(fd_); }

core::Result<std::size_t> FileReader::ReadFull(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd_, buf + done, n - done);
    // Zero means the end of the file; `done` then tells how much was read.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::FileError("read", path_, errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace tarnwick::package
