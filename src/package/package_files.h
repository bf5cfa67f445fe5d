// Package files in the system's temporary folder: building the file an export sends,
// opening an uploaded one (plain or sealed), and importing from it. Every temporary file
// made here is removed by its owner before the request that made it ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "package/import/apply.h"
#include "package/import/plan.h"
#include "package/records.h"

namespace tarnwick::package {

// A new file "<prefix><random><suffix>" in the system's temporary folder, open for
// writing; closed and removed when its owner goes, unless released.
class TempFile {
 public:
  static core::Result<TempFile> Create(std::string_view prefix, std::string_view suffix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; its error (a write the kernel could not finish) otherwise.
  core::Status Close();
  // Hands the file to the caller, who removes it; the descriptor is closed.
  std::filesystem::path Release();

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// "vzq-workspace-YYYYMMDD-HHMMSS.vzq.zip" in local time.
std::string workspacePackageDownloadName(std::time_t t);

struct builtWorkspacePackage {
  std::filesystem::path path;  // the caller removes it
  std::string name;            // the download name
};
// Collects the workspace and writes the package, sealed with the password when
// `encrypted`. Runs to its end whatever happens to the request that asked.
core::Result<builtWorkspacePackage> buildWorkspacePackage(const core::Context& ctx, bool include_pdf, bool encrypted,
                                                          std::string_view password);

struct openedWorkspacePackage {
  workspacePackageData data;
  bool encrypted = false;
  std::filesystem::path decrypted;  // the decrypted copy of a sealed package; the caller removes it
};
// Opens a package file, decrypting a sealed one with the password into a temporary file.
core::Result<openedWorkspacePackage> openWorkspacePackage(const std::filesystem::path& path, std::string_view password);

struct importedWorkspacePackage {
  bool encrypted = false;
  workspacePackageImportReport report;
};
// Opens the package at `path`, plans its import and, with `apply`, applies it. The
// decrypted copy of a sealed package is gone when this returns.
core::Result<importedWorkspacePackage> importWorkspacePackageFile(const core::Context& ctx, const std::filesystem::path& path,
                                                                  std::string_view password, bool apply,
                                                                  const ImportEventPublisher& publish);

}  // namespace tarnwick::package
