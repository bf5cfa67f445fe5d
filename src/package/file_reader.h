// A file read in pieces: what the hashes, the archive writer and the sealing share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace tarnwick::package {

class FileReader {
 public:
  // The open error keeps its code (kNotExist for a missing file).
  static core::Result<std::unique_ptr<FileReader>> Open(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The size when opened.
  uint64_t size() const { return size_; }
  // Fills `buf` up to `n` bytes; fewer only at the end of the file, 0 there.
  core::Result<std::size_t> ReadFull(char* buf, std::size_t n);

 private:
  FileReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
};

}  // namespace tarnwick::package
