// A fresh folder (in the system's temporary directory unless told otherwise) that goes away, with everything in
// it, when its owner does: the work folders of transcriptions, plug-in imports and image recognition, and the
// temporary files and folders of a sync.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

class ScratchDir {
 public:
  // Creates "<prefix><random>" (mode 0700) in `parent`, by default the system's
  // temporary directory.
  static core::Result<ScratchDir> Make(std::string_view prefix, const std::filesystem::path& parent = {});
  // Takes over a temporary file or folder made elsewhere; empty owns nothing.
  static ScratchDir Adopt(std::filesystem::path p) { return ScratchDir(std::move(p)); }
  ScratchDir() = default;

  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { Remove(); }

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Removes the folder (or file) now; failures are not reported.
  void Remove() noexcept;

 private:
  explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Creates or truncates the file with mode 0600 (never through a link) and writes the bytes.
core::Status writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarnwick::core
