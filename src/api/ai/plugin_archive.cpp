/*
 * Turns an uploaded plug-in archive into an installed plug-in root. The import route saves the
 * upload in a scratch folder and calls importLocalPluginArchive, which unpacks it, searches the
 * unpacked tree for a folder holding the plug-in's required files, and only then swaps that folder
 * in, so a bad archive fails before the installed root is touched. Root searches, size sums and
 * tree copies all run on walkPluginTree and differ only in the visitor they pass. Swaps and
 * removals take one process-wide mutex, which also guards the rename fault hook.
 */
#include "api/ai/plugin_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "ocr/ocr_plugins.h"
#include "api/shell/scratch_dir.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/file_util.h"
#include "http/multipart.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

// Upload parts above this are spooled to disk by the form reader.
constexpr uint64_t kImportMemoryPartBytes = 32ull << 20;

// Owns one libarchive reader and frees it on every way out. Copying is disabled because two owners
// would free the same handle twice.
struct ArchiveReader {
  // Null when libarchive cannot create a reader, so extractArchiveFile tests it before any other
  // call.
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // libarchive returns no text when it has recorded no error, hence the fallback message.
  core::Error Err() const {
    const char* text = archive_error_string(a);
    return core::MakeError(text != nullptr ? text : "archive read failed", std::string(core::kInvalid));
  }
};

// Owns a descriptor. The destructor closes it silently on the error paths, while the success path
// calls Close, so that a write error reported only at closing is not lost.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure.
  core::Status Close(const fs::path& path) {
    const int fd = fd_;
    // Given up before the close, even if that fails: the number may be reused by another thread at
    // once, and the destructor must not close it a second time.
    fd_ = -1;
    if (::close(fd) != 0) return core::Fail(core::FileError("close", path, errno));
    return {};
  }

 private:
  int fd_;
};

core::Error unsafeEntry(std::string_view name) {
  return core::MakeError("unsafe archive path: " + std::string(name), std::string(core::kInvalid));
}

// The entry's name cleaned lexically, with "/" and "\" both taken as separators: "."
// and empty elements dropped, ".." cancelling the element before it. "." when nothing is
// left; nullopt for a name that is absolute or climbs above the top.
std::optional<std::string> cleanEntryName(std::string_view raw) {
  std::string name(raw);
  // Done before the absolute-path test, so that "\etc\x" is caught as "/etc/x".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/') || core::LooksLikeDrivePath(name)) return std::nullopt;
  // These views point into `name`, which must stay unchanged until the result has been joined.
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Judged element by element, so "a/../../a" is refused although its last element would lead
      // back in. "a/../b" is fine and gives "b".
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Reached for an empty name, "./" and "a/.." alike; extractEntries accepts this result only for
  // a folder entry.
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Writes one regular file block by block at the offsets libarchive reports. `total` belongs to the
// whole archive and carries over from entry to entry, while `size` starts at 0 for each file.
core::Status writeEntryData(ArchiveReader& r, archive_entry* entry, const fs::path& path, std::string_view name,
                            const ArchiveLimits& limits, uint64_t& total) {
  // Only the question "is any execute bit set" is taken from the archive; its other mode bits,
  // set-user-ID included, are dropped.
  const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
  // O_TRUNC lets a later entry of the same name replace an earlier one, and O_NOFOLLOW makes the
  // open fail if the last path element is a symbolic link.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return core::Fail(core::FileError("open", path, errno));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  if (::fchmod(fd.get(), mode) != 0) return core::Fail(core::FileError("chmod", path, errno));

  uint64_t size = 0;  // the file's length so far; holes of sparse entries count too
  // Charges only the part by which the file gets longer. With size 100, a block of 512 bytes at
  // offset 4096 ends at 4608 and adds 4508 to `total`, gap included. A block that ends within the
  // current length adds nothing. Reaching a cap exactly is allowed; one byte more fails.
  auto grow = [&](uint64_t end) -> core::Status {
    if (end <= size) return {};
    if (end > limits.max_entry_bytes) {
      return core::Fail("plugin archive entry is too large: " + std::string(name), std::string(core::kInvalid));
    }
    total += end - size;
    size = end;
    if (total > limits.max_total_bytes) {
      return core::Fail("plugin archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes",
                        std::string(core::kInvalid));
    }
    return {};
  };
  for (;;) {
    const void* buf = nullptr;
    std::size_t len = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(r.a, &buf, &len, &offset);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers usable data, so it does not end the extraction; any other code
    // does.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(r.Err());
    if (offset < 0) return core::Fail(r.Err());
    // Runs before the write, so a block that would pass a cap never reaches the disk.
    if (auto st = grow(static_cast<uint64_t>(offset) + len); !st) return st;
    const char* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from `done`, and a call
    // interrupted by a signal is repeated.
    while (done < len) {
      const ssize_t n = ::pwrite(fd.get(), p + done, len - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::FileError("write", path, errno));
      done += static_cast<std::size_t>(n);
    }
  }
  // A sparse entry may end in a hole.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<uint64_t>(archive_entry_size(entry)) > size) {
    // No data block announces a trailing hole, so the declared size supplies the end. If the data
    // stops at 4096 and the entry declares 1048576 bytes, 1044480 more are charged against the
    // caps and ftruncate lengthens the file with zeros.
    const auto end = static_cast<uint64_t>(archive_entry_size(entry));
    if (auto st = grow(end); !st) return st;
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
      return core::Fail(core::FileError("truncate", path, errno));
    }
  }
  return fd.Close(path);
}

// Reads headers until the end of the archive and checks each name before anything is created for
// it. The first failure ends the loop and leaves earlier entries in place.
core::Status extractEntries(ArchiveReader& r, const fs::path& target, const ArchiveLimits& limits) {
  std::error_code ec;
  // Made absolute and normal so that the containment test below compares two paths of the same
  // form.
  const fs::path top = fs::absolute(target, ec).lexically_normal();
  if (ec) return core::Fail(core::FileError("absolute", target, ec.value()));
  if (auto st = filesys::MakeDirs(top, 0755); !st) return st;

  uint64_t entries = 0, total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    // libarchive skips whatever data of the previous entry was not read, which is why a plain
    // `continue` is enough to pass over an entry.
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(r.Err());
    // Counts every header, including folders and skipped links, so an archive of nothing but links
    // is capped too. With the default limit, entry 100001 fails.
    if (++entries > limits.max_entries) {
      return core::Fail("plugin archive has more than " + std::to_string(limits.max_entries) + " entries",
                        std::string(core::kInvalid));
    }
    // The plain name can be null when it cannot be converted to the current locale, so the UTF-8
    // form is tried next. If both are null the name becomes "", which cleans to "." and is refused
    // unless the entry is a folder.
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    const std::string name = raw != nullptr ? raw : "";
    const auto type = archive_entry_filetype(entry);
    const auto cleaned = cleanEntryName(name);
    if (!cleaned) return core::Fail(unsafeEntry(name));
    if (*cleaned == ".") {
      // "./" is the top folder itself, which exists; any other entry of that name is not.
      if (type == AE_IFDIR) continue;
      return core::Fail(unsafeEntry(name));
    }
    const fs::path dest = (top / *cleaned).lexically_normal();
    // A second check, on the joined path, independent of the lexical cleaning above.
    if (!core::IsWithin(top, dest) || dest == top) return core::Fail(unsafeEntry(name));

    if (type == AE_IFDIR) {
      if (auto st = filesys::MakeDirs(dest, 0755); !st) return st;
      continue;
    }
    // Links (hard and symbolic), devices, FIFOs and the rest are never written.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    // An archive need not list a file's parent folders as entries of their own, so they are made
    // here.
    if (auto st = filesys::MakeDirs(dest.parent_path(), 0755); !st) return st;
    if (auto st = writeEntryData(r, entry, dest, name, limits, total); !st) return st;
  }
}

std::string lowerName(const fs::path& p) { return core::ToLower(p.filename().string()); }

// Uses stat, so a link to a regular file counts. A path that cannot be examined counts as absent.
bool regularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Status requireFiles(const fs::path& dir, std::initializer_list<std::string> rels) {
  for (const auto& rel : rels) {
    if (!ocr::fileExists(dir / rel)) return core::Fail("missing " + rel, std::string(core::kNotExist));
  }
  return {};
}

// Returns the first folder that passes `check`. A failed check only means "not this folder" and
// its text is dropped; callers see `message` or the walk's own error. Since a folder is visited
// before its contents, the outermost match wins, and an archive that wraps everything in one extra
// folder still works.
core::Result<fs::path> findRoot(const fs::path& dir, const std::function<core::Status(const fs::path&)>& check,
                                std::string_view message) {
  std::optional<fs::path> found;
  auto walked = walkPluginTree(dir, [&](const fs::path& p, bool is_dir) {
    if (!is_dir || !check(p)) return true;
    found = p;
    return false;
  });
  if (!walked) return core::Fail(walked.error());
  if (!found) return core::Fail(std::string(message), std::string(core::kInvalid));
  return *found;
}

std::mutex& pluginSwapMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by pluginSwapMutex(), like every swap that calls it.
std::function<int(const fs::path&, const fs::path&)>& swapRenameFault() {
  static std::function<int(const fs::path&, const fs::path&)> fault;
  return fault;
}

// The only rename used in swaps. The caller must hold pluginSwapMutex(), because the hook is read
// here without locking. A hook result of 0 lets the real rename go ahead.
core::Status renamePath(const fs::path& from, const fs::path& to) {
  if (auto& fault = swapRenameFault(); fault) {
    if (const int err = fault(from, to); err != 0) {
      return core::Fail(core::FileError("rename", from, to, err));
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(core::FileError("rename", from, to, errno));
  }
  return {};
}

// For clearing leftovers and undoing failed steps: errors are ignored, so a path that does not
// exist is fine.
void removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Saves an upload part as a private file (0600). A part the form reader spooled is moved
// into place rather than copied a second time.
core::Status saveUploadedPart(const http::MultipartPart& part, const fs::path& saved) {
  if (part.IsSpooled()) {
    // A rename cannot cross file systems, so a spool file on another volume is copied instead.
    if (::rename(part.file.c_str(), saved.c_str()) != 0) {
      std::error_code ec;
      fs::copy_file(part.file, saved, fs::copy_options::overwrite_existing, ec);
      if (ec) return core::Fail(core::FileError("copy", saved, ec.value()));
    }
    // A renamed file keeps the mode it had in the spool, so the private mode is set explicitly.
    if (::chmod(saved.c_str(), 0600) != 0) return core::Fail(core::FileError("chmod", saved, errno));
    return {};
  }
  return writePrivateFile(saved, part.data);
}

}  // namespace

core::Result<ArchiveKind> pluginArchiveKind(const fs::path& archive) {
  // Lower-cased for the comparison only, so "X.TAR.GZ" is accepted while the error message keeps
  // the name as given.
  const std::string name = lowerName(archive);
  if (name.ends_with(".zip")) return ArchiveKind::kZip;
  if (name.ends_with(".tar.bz2") || name.ends_with(".tbz2")) return ArchiveKind::kTarBz2;
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return ArchiveKind::kTarGz;
  if (name.ends_with(".tar")) return ArchiveKind::kTar;
  return core::Fail("unsupported plugin archive: " + archive.filename().string(), std::string(core::kInvalid));
}

core::Status extractArchiveFile(const fs::path& archive, ArchiveKind kind, const fs::path& target,
                                const ArchiveLimits& limits) {
  ArchiveReader r;
  if (r.a == nullptr) return core::Fail("archive reader could not be created");
  // The kind is taken from the name, never sniffed: the format and decompressor are forced.
  if (kind == ArchiveKind::kZip) {
    // The seekable zip reader starts from the directory at the end of the file, which works
    // because the archive is opened by file name rather than streamed.
    archive_read_support_format_zip_seekable(r.a);
  } else {
    // For a plain ".tar" no decompressor is added, so the content must really be uncompressed.
    archive_read_support_format_tar(r.a);
    if (kind == ArchiveKind::kTarBz2 && archive_read_append_filter(r.a, ARCHIVE_FILTER_BZIP2) != ARCHIVE_OK) {
      return core::Fail(r.Err());
    }
    if (kind == ArchiveKind::kTarGz && archive_read_append_filter(r.a, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK) {
      return core::Fail(r.Err());
    }
  }
  // Format and filter have to be set up before this call. Data is read in blocks of 65536 bytes.
  if (archive_read_open_filename(r.a, archive.c_str(), 64 << 10) != ARCHIVE_OK) return core::Fail(r.Err());
  return extractEntries(r, target, limits);
}

core::Status extractLocalPluginArchive(const fs::path& archive, const fs::path& target, const ArchiveLimits& limits) {
  auto kind = pluginArchiveKind(archive);
  if (!kind) return core::Fail(kind.error());
  return extractArchiveFile(archive, *kind, target, limits);
}

// Uses its own stack instead of recursion, so a deeply nested tree cannot exhaust the call stack.
// lstat keeps links from being taken for folders, which also rules out endless loops through them.
core::Status walkPluginTree(const fs::path& root, const std::function<bool(const fs::path&, bool)>& visit) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path p = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return core::Fail(core::FileError("lstat", p, errno));
    const bool is_dir = S_ISDIR(st.st_mode);
    // An early stop is reported as success. A visitor that stops because of an error must
    // therefore keep that error itself, as copyDir does.
    if (!visit(p, is_dir)) return {};
    if (!is_dir) continue;
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return core::Fail(core::FileError("open", p, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // the two apart. It is saved before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return core::Fail(core::FileError("read", p, err));
    // The stack hands back the last name pushed first. Names a, b, c are pushed as c, b, a and
    // come back as a, b, c, with all of a's contents visited before b.
    std::sort(names.begin(), names.end(), std::greater<>());  // popped in byte order
    for (const auto& n : names) stack.push_back(p / n);
  }
  return {};
}

// Adds up file lengths, not disk blocks. A file whose second lstat fails, say because it has just
// vanished, counts as 0 and does not end the walk.
std::pair<uint64_t, std::optional<core::Error>> dirSize(const fs::path& root) {
  uint64_t total = 0;
  auto walked = walkPluginTree(root, [&](const fs::path& p, bool is_dir) {
    struct stat st {};
    if (!is_dir && ::lstat(p.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    return true;
  });
  if (!walked) return {total, walked.error()};
  return {total, std::nullopt};
}

// `rel` may contain folders; the result is then the folder above the whole relative path. The
// "absent" text never reaches the caller, since findRoot puts its own message in its place.
core::Result<fs::path> findDirWithFile(const fs::path& root, std::string_view rel) {
  return findRoot(
      root,
      [&](const fs::path& dir) -> core::Status {
        if (regularFile(dir / rel)) return {};
        return core::Fail("absent");
      },
      "plugin archive missing " + fs::path(rel).generic_string());
}

// Does not ask for the "asr-core" launcher, because findValidSherpaImportRoot adds it when the
// archive has none.
core::Status validateSherpaRoot(const fs::path& dir) {
  const std::string model = "models/" + std::string(kSherpaModelFolder) + "/";
  return requireFiles(dir, {"runtime/bin/" + ocr::executableName("sherpa-onnx-offline"), model + "model.int8.onnx",
                            model + "tokens.txt"});
}

core::Status validatePaddleOCRRoot(const fs::path& dir) {
  return requireFiles(dir, {ocr::executableName("ocr-core"), "config-ncnn.json", "models/PP_OCRv5_mobile_det.bin",
                            "models/PP_OCRv5_mobile_rec.bin"});
}

// The program is looked for in a subfolder named after the platform, while the marker and the
// script sit at the top, so one root can hold programs for several platforms.
core::Status validatePaddleLayoutRoot(const fs::path& dir, std::string_view platform) {
  return requireFiles(dir, {".layout-ready", "paddle-layout.py",
                            std::string(platform) + "/" + ocr::executableName("paddle-layout")});
}

core::Result<fs::path> findValidSherpaImportRoot(const fs::path& dir) {
  auto root = findRoot(dir, validateSherpaRoot, "Sherpa 插件包缺少 runtime/bin/sherpa-onnx-offline 或模型文件");
  if (!root) return root;
  const fs::path launcher = *root / ocr::executableName("asr-core");
  // An archive that brings its own launcher keeps it. Otherwise one is written now, while the tree
  // is still in the scratch folder, so that the root is complete when it is swapped in.
  if (!regularFile(launcher)) {
    if (auto st = writeSherpaASRWrapper(launcher); !st) return core::Fail(st.error());
  }
  return root;
}

core::Result<fs::path> findValidPaddleOCRImportRoot(const fs::path& dir) {
  return findRoot(dir, validatePaddleOCRRoot, "PaddleOCR-ncnn 插件包缺少 ocr-core、config-ncnn.json 或模型文件");
}

core::Result<fs::path> findValidPaddleLayoutImportRoot(const fs::path& dir, std::string_view platform) {
  return findRoot(
      dir, [&](const fs::path& p) { return validatePaddleLayoutRoot(p, platform); },
      "Paddle Layout 插件包缺少 .layout-ready、paddle-layout.py 或平台运行文件");
}

core::Status copyDir(const fs::path& source, const fs::path& target) {
  // Carries an error out of the visitor, which can only return false; it is examined once the walk
  // has ended.
  std::optional<core::Error> failure;
  auto walked = walkPluginTree(source, [&](const fs::path& p, bool is_dir) {
    const fs::path rel = p.lexically_relative(source);
    // The source itself has the relative path "." and maps to the target, not to a folder inside
    // it.
    const fs::path dest = rel == "." ? target : target / rel;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      failure = core::FileError("lstat", p, errno);
      return false;
    }
    std::error_code ec;
    if (is_dir) {
      if (auto made = filesys::MakeDirs(dest, 0755); !made) {
        failure = made.error();
        return false;
      }
      ::chmod(dest.c_str(), st.st_mode & 0777);
      return true;
    }
    if (!S_ISREG(st.st_mode)) return true;  // links and the rest are not copied
    if (auto made = filesys::MakeDirs(dest.parent_path(), 0755); !made) {
      failure = made.error();
      return false;
    }
    fs::copy_file(p, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      failure = core::FileError("copy", p, ec.value());
      return false;
    }
    return true;
  });
  if (!walked) return walked;
  if (failure) return core::Fail(*failure);
  return {};
}

// Stages the new tree, moves the old root aside, moves the new one in, then deletes the old one.
// The order matters: everything slow or likely to fail, above all a copy between volumes, happens
// while the old root is still in place.
core::Status replaceLocalPluginRoot(const fs::path& source, const fs::path& root) {
  if (source.empty() || root.empty()) return core::Fail("invalid plugin install path", std::string(core::kInvalid));
  std::lock_guard lock(pluginSwapMutex());
  if (auto st = filesys::MakeDirs(root.parent_path(), 0755); !st) return st;
  // Both names are siblings of the root: "/p/x" gives "/p/x.tmp" and "/p/x.old". The later steps
  // are thus renames within one folder and need no copying.
  const fs::path staging = root.string() + ".tmp";
  const fs::path aside = root.string() + ".old";
  // A staging folder left by an interrupted swap would block the rename or mix its files into the
  // copy.
  removeTree(staging);
  if (auto moved = renamePath(source, staging); !moved) {
    // Another volume (the system's temporary directory): copy instead.
    if (auto copied = copyDir(source, staging); !copied) {
      removeTree(staging);
      return moved;
    }
  }
  // Renaming a folder onto one that is not empty fails, so an old leftover has to go first.
  removeTree(aside);
  struct stat st {};
  // On a first install there is no root, and then nothing is moved aside or put back. lstat also
  // notices a dangling link in the root's place.
  const bool had_root = ::lstat(root.c_str(), &st) == 0;
  if (had_root) {
    if (auto st2 = renamePath(root, aside); !st2) {
      removeTree(staging);
      return st2;
    }
  }
  if (auto st2 = renamePath(staging, root); !st2) {
    if (had_root) (void)renamePath(aside, root);
    removeTree(staging);
    return st2;
  }
  removeTree(aside);
  return {};
}

void SetPluginSwapRenameFaultForTest(std::function<int(const fs::path&, const fs::path&)> fault) {
  // Taking the swap mutex means the hook cannot change in the middle of a swap.
  std::lock_guard lock(pluginSwapMutex());
  swapRenameFault() = std::move(fault);
}

core::Status removeLocalPluginRoot(const fs::path& root) {
  // Shares the mutex with the swap, so a removal cannot fall between its two renames.
  std::lock_guard lock(pluginSwapMutex());
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return core::Fail(core::FileError("remove", root, ec.value()));
  return {};
}

// Refuses an unsupported platform or an unknown id before any disk work is done. `work` must live
// until the swap has taken the found folder out of it.
core::Result<localPluginInfo> importLocalPluginArchive(std::string_view id, const fs::path& archive) {
  const std::string platform = ocr::ocrPlatformName();
  if (platform.empty()) return core::Fail(errLocalPluginUnsupported());
  auto root = localPluginRootByID(id);
  if (!root) return core::Fail(root.error());

  auto work = ScratchDir::Make("local-plugin-extract-");
  if (!work) return core::Fail(work.error());
  const fs::path extract = work->path() / "extract";
  if (auto st = filesys::MakeDirs(extract, 0755); !st) return core::Fail(st.error());
  if (auto st = extractLocalPluginArchive(archive, extract); !st) return core::Fail(st.error());

  // Only a starting value; each branch below overwrites it. The last branch takes whatever other
  // id localPluginRootByID accepted.
  core::Result<fs::path> found = core::Fail("plugin not found");
  if (id == kSherpaPluginID) {
    found = findValidSherpaImportRoot(extract);
  } else if (id == kPaddleOCRPluginID) {
    found = findValidPaddleOCRImportRoot(extract);
  } else {
    found = findValidPaddleLayoutImportRoot(extract, platform);
  }
  if (!found) return core::Fail(found.error());
  if (auto st = replaceLocalPluginRoot(*found, *root); !st) return core::Fail(st.error());
  // Computed after the swap, so the record describes the newly installed tree.
  return localPluginInfoByID(id);
}

// Answers 404 for an unknown id, 400 for a missing or unusable upload or a failed import, and 500
// when the upload cannot be stored. Failures sent through `failure` also carry the plug-in's id.
void handleLocalPluginImportPost(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  if (!localPluginIDKnown(id)) return c.JSON(404, http::ErrorBody("plugin not found"));
  auto failure = [&](int status, std::string_view text) {
    core::OrderedJson out = http::ErrorBody(text);
    out["plugin"] = id;
    c.JSON(status, out);
  };

  auto form = http::ParseMultipartForm(c.req, http::MultipartOptions{.memory_part_bytes = kImportMemoryPartBytes});
  // Points into `form`, which must outlive the saving of the part. A form that cannot be parsed
  // and one without a "file" part get the same answer.
  const http::MultipartPart* part = form ? form->File("file") : nullptr;
  if (part == nullptr) return c.JSON(400, http::ErrorBody("missing plugin archive"));
  // The client's name only names the saved copy; it must stay one plain file name.
  const std::string name = clientFileBaseName(part->filename);
  if (name.empty()) return failure(400, "invalid plugin archive name");

  auto upload = ScratchDir::Make("local-plugin-import-");
  if (!upload) return failure(500, upload.error().text());
  // The saved copy must keep the ending of the client's name, because pluginArchiveKind later
  // picks the format from it.
  const fs::path saved = upload->path() / name;
  if (auto st = saveUploadedPart(*part, saved); !st) return failure(500, st.error().text());

  auto record = importLocalPluginArchive(id, saved);
  if (!record) return failure(400, record.error().text());
  c.JSON(200, core::OrderedJson{{"ok", true}, {"plugin", localPluginInfoToJSON(*record)}});
}

}  // namespace tarnwick::api
