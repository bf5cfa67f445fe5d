/*
 * Moves files between their live place and the entry folders of the trash, and removes them from
 * there. Saving and restoring both end in moveTrashFile, which renames and falls back to a hashed
 * copy when the two paths lie on different file systems. Restore, delete and the existence test
 * first turn the stored name into a path with resolveTrashFilePath, so they agree on which file a
 * name means. The two hooks are the shared state of this code; their mutex does not guard the
 * files themselves.
 */
#include "trash/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/hash.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "trash/paths.h"

namespace tarnwick::trash {

namespace fs = std::filesystem;

namespace {

// Guarded by hooksMutex.
std::mutex hooksMutex;
std::function<int(const char*, const char*)> renameHook;
std::function<void(const fs::path&)> copyHook;

int renameFile(const fs::path& from, const fs::path& to) {
  // The hook is copied under the mutex and called after its release, so a hook may set or clear
  // hooks itself without a deadlock.
  std::function<int(const char*, const char*)> fn;
  {
    std::lock_guard lock(hooksMutex);
    fn = renameHook;
  }
  return fn ? fn(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

void afterSourceDigest(const fs::path& from) {
  std::function<void(const fs::path&)> fn;
  {
    std::lock_guard lock(hooksMutex);
    fn = copyHook;
  }
  if (fn) fn(from);
}

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would be a second owner closing the same descriptor number, which by then may belong to
  // another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close the descriptor a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

core::Status copyBytes(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::Fail(core::SystemError("open " + from.string(), errno));
  // An existing target is emptied first. A new one gets mode 0644 less the umask, not the mode of
  // the source.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return core::Fail(core::SystemError("open " + to.string(), errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("read " + from.string(), errno));
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // pass starts at offset 40000 and asks for 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::SystemError("write " + to.string(), errno));
      }
      done += w;
    }
  }
  // moveTrashFile deletes the source after the copy, so the bytes have to be flushed before
  // success is reported.
  if (::fsync(out.get()) != 0) return core::Fail(core::SystemError("sync " + to.string(), errno));
  // Closed by hand because close can still report a write error, which the destructor would drop.
  if (::close(out.release()) != 0) return core::Fail(core::SystemError("close " + to.string(), errno));
  return {};
}

// Best effort: errors are dropped because the file operation before it has already succeeded. A
// folder that still holds something stays.
void removeIfEmpty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

}  // namespace

void SetTrashRenameForTest(std::function<int(const char*, const char*)> fn) {
  std::lock_guard lock(hooksMutex);
  renameHook = std::move(fn);
}

void SetTrashCopyHookForTest(std::function<void(const fs::path&)> fn) {
  std::lock_guard lock(hooksMutex);
  copyHook = std::move(fn);
}

core::Result<std::string> fileSHA256(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::Fail(core::SystemError("open " + path.string(), errno));
  core::SHA256Stream sha;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("read " + path.string(), errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  std::string digest = sha.HexDigest();
  // An empty digest counts as a failure; otherwise two failed hashes would compare as equal in
  // copyFileWithSyncAndHash.
  if (digest.empty()) return core::Fail("sha256 " + path.string() + ": hashing failed");
  return digest;
}

core::Status copyFileWithSyncAndHash(const fs::path& from, const fs::path& to) {
  // Taken before the copy, so a source whose bytes change between this digest and the copy shows
  // up as a mismatch.
  auto want = fileSHA256(from);
  if (!want) return core::Fail(want.error());
  afterSourceDigest(from);
  if (auto st = copyBytes(from, to); !st) return st;
  auto got = fileSHA256(to);
  if (!got) return core::Fail(got.error());
  if (*got != *want) {
    std::error_code ec;
    fs::remove(to, ec);
    return core::Fail("trash file hash mismatch");
  }
  return {};
}

core::Status moveTrashFile(const fs::path& from, const fs::path& to) {
  if (renameFile(from, to) == 0) return {};
  // Kept at once, since later calls may overwrite errno.
  const int err = errno;
  if (err != EXDEV) return core::Fail(core::SystemError("rename " + from.string() + " " + to.string(), err));
  if (auto st = copyFileWithSyncAndHash(from, to); !st) return st;
  std::error_code ec;
  // remove gives false without an error when the source is already gone, and that counts as
  // success. On a real error the finished copy stays beside the source.
  if (!fs::remove(from, ec) && ec) return core::Fail(core::SystemError("remove " + from.string(), ec.value()));
  return {};
}

std::optional<fs::path> resolveTrashFilePath(std::string_view name) {
  std::string text(core::TrimSpace(name));
  if (text.empty()) return std::nullopt;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "e1//a.png" has 9 characters and gives the pieces "e1", "" and "a.png"; the empty one is
  // skipped. The last piece ends at 9, so start becomes 10 and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw = std::string_view(text).substr(start, end - start);
    if (!core::TrimSpace(raw).empty()) {
      std::string part = trashPathID(raw);
      // Tested after the reduction, because the reduced part is what gets joined to the path.
      // "e1/../a.png" becomes "e1/a.png".
      if (part != "." && part != "..") parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return TrashResourceDir() / parts[0];
  return TrashResourceDir() / parts[0] / parts[1];
}

core::Result<std::string> SaveTrashResourceFile(std::string_view source_path, std::string_view entry_id,
                                                std::string_view file_name) {
  const std::string_view source = core::TrimSpace(source_path);
  const std::string_view id = core::TrimSpace(entry_id);
  if (source.empty() || id.empty()) return std::string();
  const fs::path from(source);
  // Checked first, so a missing source neither creates an entry folder nor removes a file already
  // at the target.
  if (auto st = filesys::StatPath(from); !st) return core::Fail(st.error());
  const fs::path target = TrashResourcePath(id, file_name);
  if (auto st = filesys::MakeDirs(target.parent_path(), 0755); !st) return core::Fail(st.error());
  std::error_code ec;
  fs::remove(target, ec);
  if (auto st = moveTrashFile(from, target); !st) return core::Fail(st.error());
  // Built from the target's real file name rather than from file_name, so the stored name matches
  // what is on disk.
  return trashPathID(id) + "/" + target.filename().string();
}

core::Status RestoreTrashResourceFile(std::string_view trash_file_name, const fs::path& target) {
  auto from = resolveTrashFilePath(trash_file_name);
  if (!from) return {};
  // A missing trashed file ends the call before the existing target is removed.
  if (auto st = filesys::StatPath(*from); !st) return core::Fail(st.error());
  if (auto st = filesys::MakeDirs(target.parent_path(), 0755); !st) return st;
  std::error_code ec;
  fs::remove(target, ec);
  if (auto st = moveTrashFile(*from, target); !st) return st;
  // For a name of one part the parent is the common resource folder, which must stay even when
  // empty.
  if (from->parent_path() != TrashResourceDir()) removeIfEmpty(from->parent_path());
  return {};
}

core::Status DeleteTrashResourceFile(std::string_view trash_file_name) {
  auto path = resolveTrashFilePath(trash_file_name);
  if (!path) return {};
  std::error_code ec;
  // A file that is already gone is no error, so a delete can be repeated, and the empty entry
  // folder is still tidied up.
  if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(core::SystemError("remove " + path->string(), ec.value()));
  }
  if (path->parent_path() != TrashResourceDir()) removeIfEmpty(path->parent_path());
  return {};
}

bool TrashResourceFileExists(std::string_view trash_file_name) {
  auto path = resolveTrashFilePath(trash_file_name);
  return path && filesys::PathExists(*path);
}

core::Status DeleteTrashEntryFiles(std::string_view entry_id) {
  if (core::TrimSpace(entry_id).empty()) return {};
  const std::string id = trashPathID(entry_id);
  // Joined to the resource folder, these would name that folder itself or its parent, and
  // remove_all would take everything in it. The test follows the reduction because an id like
  // "a/.." only becomes ".." there.
  if (id == "." || id == "..") return {};
  std::error_code ec;
  fs::remove_all(TrashEntryResourceDir(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(core::SystemError("remove " + TrashEntryResourceDir(id).string(), ec.value()));
  }
  return {};
}

}  // namespace tarnwick::trash
