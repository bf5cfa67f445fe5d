/*
 * Carries a package between the file system and the in-memory data, in both directions. An export
 * collects the data, writes a plain zip to a temporary file and, if asked, encrypts that into a
 * second one. An import opens the file, decrypting it first when it is sealed, plans from the data
 * and then applies the plan on request. Temporary files are held by owners that delete them on
 * early returns, and a path leaves its owner only when the work has succeeded.
 */
#include "package/package_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/unicode.h"
#include <fmt/format.h>
#include "package/encryption.h"
#include "package/workspace_package.h"

namespace tarnwick::package {

namespace fs = std::filesystem;

core::Result<TempFile> TempFile::Create(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return core::Fail(core::SystemError("find temporary folder", ec.value()));
  // mkstemps replaces the six X's in place, so the string has to be writable and afterwards holds
  // the real name. The suffix length tells it where they end: with ".zip" the last four characters
  // stay.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return core::Fail(core::SystemError("create temporary file", errno));
  return TempFile(fd, fs::path(pattern));
}

// The source is left with -1 and an empty path, so its destructor neither closes nor deletes
// anything.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    this->~TempFile();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// After Close only the file is left to delete; after Release there is nothing left to do.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

core::Status TempFile::Close() {
  if (fd_ < 0) return {};
  // The descriptor is forgotten before the result is known. A second close after a failure could
  // hit a number that has since been given to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return core::Fail(core::SystemError("close temporary file", errno));
  return {};
}

// An error from close is dropped here, so a caller who must know that the data was written calls
// Close first, as buildWorkspacePackage does.
fs::path TempFile::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return std::exchange(path_, {});
}

std::string workspacePackageDownloadName(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from zero: 124 and 2 print as "202403".
  return fmt::format("vzq-workspace-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.vzq.zip", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

core::Result<builtWorkspacePackage> buildWorkspacePackage(const core::Context& ctx, bool include_pdf, bool encrypted,
                                                          std::string_view password) {
  (void)ctx;  // the build does not stop for a client that left
  auto data = collectWorkspacePackageData(core::Context::Background(), include_pdf);
  if (!data) return core::Fail(data.error());
  auto inner = TempFile::Create("vzq-workspace-inner-", ".zip");
  if (!inner) return core::Fail(inner.error());
  if (auto st = writeWorkspacePackageZip(inner->fd(), include_pdf, *data); !st) return core::Fail(st.error());
  // A late write error shows up here, before the file is handed out or read again for encryption.
  if (auto st = inner->Close(); !st) return core::Fail(st.error());
  builtWorkspacePackage out;
  out.name = workspacePackageDownloadName(std::time(nullptr));
  if (!encrypted) {
    out.path = inner->Release();
    return out;
  }
  auto sealed = TempFile::Create("vzq-workspace-encrypted-", ".zip");
  if (!sealed) return core::Fail(sealed.error());
  // Reads the plain zip by its path, so inner has to keep owning it until this is done; it is
  // deleted when the function returns.
  if (auto st = writeEncryptedWorkspacePackage(sealed->fd(), inner->path(), password); !st) return core::Fail(st.error());
  if (auto st = sealed->Close(); !st) return core::Fail(st.error());
  out.path = sealed->Release();
  return out;
}

core::Result<openedWorkspacePackage> openWorkspacePackage(const fs::path& path, std::string_view password) {
  auto zip = ZipReader::Open(path);
  if (!zip) return core::Fail(zip.error());
  openedWorkspacePackage out;
  // The entry alone decides whether a package counts as sealed; for a plain one the password is
  // ignored.
  if (zipEntry((*zip)->entries(), kEncryptionEntry) == nullptr) {
    auto data = readWorkspacePackageZip(**zip);
    if (!data) return core::Fail(data.error());
    out.data = std::move(*data);
    return out;
  }
  if (core::TrimSpace(password).empty()) return core::Fail("password is required", std::string(core::kInvalid));
  auto decrypted = decryptWorkspacePackage(**zip, password);
  if (!decrypted) return core::Fail(decrypted.error());
  // Lets go of the outer archive, which must not be used from here on.
  zip->reset();
  // Opened like any package, without a password: a sealed package inside a sealed one
  // is refused.
  auto inner = openWorkspacePackage(*decrypted, "");
  if (!inner) {
    ::unlink(decrypted->c_str());
    return core::Fail(inner.error());
  }
  // inner->decrypted needs no care: with an empty password only a plain package opens, and that
  // leaves the field empty.
  out.data = std::move(inner->data);
  out.encrypted = true;
  out.decrypted = *decrypted;
  return out;
}

core::Result<importedWorkspacePackage> importWorkspacePackageFile(const core::Context& ctx, const fs::path& path,
                                                                  std::string_view password, bool apply,
                                                                  const ImportEventPublisher& publish) {
  auto opened = openWorkspacePackage(path, password);
  if (!opened) return core::Fail(opened.error());
  // Deletes the decrypted copy on every return below, a failed apply included. For a plain package
  // the path is empty, so the caller's own file is left alone.
  struct RemoveDecrypted {
    fs::path path;
    ~RemoveDecrypted() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{opened->decrypted};
  importedWorkspacePackage out;
  out.encrypted = opened->encrypted;
  out.report = planWorkspacePackageImport(opened->data);
  // Without apply the plan is the whole result.
  if (!apply) return out;
  // The apply is given a plain zip in either case: the decrypted copy for a sealed package, the
  // caller's file otherwise.
  const fs::path& plain = opened->decrypted.empty() ? path : opened->decrypted;
  if (auto st = applyWorkspacePackageImport(ctx, plain, opened->data, out.report, publish); !st) {
    return core::Fail(st.error());
  }
  return out;
}

}  // namespace tarnwick::package
