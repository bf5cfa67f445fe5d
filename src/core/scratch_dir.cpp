/*
 * Makes and removes temporary folders tied to an owner object, and writes files meant for the
 * current user. An empty path means nothing is owned, which is the state after a move or a
 * removal.
 */
#include "core/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/path.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::Make(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return Fail(SystemError("temporary directory", ec.value()));
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder and writes the chosen name over the X's in `tmpl`, hence the
  // mutable string.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(FileError("mkdtemp", tmpl, errno));
  return ScratchDir(fs::path(tmpl));
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first; overwriting its path would leave it on disk.
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void ScratchDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Status writePrivateFile(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(FileError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(FileError("close", path, errno));
  return {};
}

}  // namespace tarnwick::core
