// A fresh folder (in the system's temporary directory unless told otherwise) that goes away, with everything in
// it, when its owner does: the work folders of transcriptions and plug-in imports.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnwick::api {

class ScratchDir {
 public:
  // Creates "<prefix><random>" (mode 0700) in `parent`, by default the system's
  // temporary directory.
  static core::Result<ScratchDir> Make(std::string_view prefix, const std::filesystem::path& parent = {});

  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { Remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; failures are not reported.
  void Remove() noexcept;

 private:
  explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Creates or truncates the file with mode 0600 (never through a link) and writes the bytes.
core::Status writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

// The last element of a file name sent by a client, split at "/" and "\" and trimmed;
// empty when that is "", "." or "..", which must never become a file name.
std::string clientFileBaseName(std::string_view name);

}  // namespace tarnwick::api
