// A streaming reader for multipart/form-data bodies. The body is read in chunks and
// scanned for the boundary delimiter, so a spooled upload is never loaded whole; part
// contents above a threshold go to temporary files that the form owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace tarnwick::http {

struct MultipartPart {
  std::string name;          // form field name from Content-Disposition
  std::string filename;      // base name as sent (directory part stripped); empty for plain fields
  std::string content_type;  // the part's own Content-Type, may be empty
  Headers headers;           // all part headers
  std::string data;          // the content when kept in memory
  std::filesystem::path file;  // the content when spooled to disk
  uint64_t size = 0;

  bool IsFile() const { return !filename.empty(); }
  bool IsSpooled() const { return !file.empty(); }
  // The content, from memory or from the spooled file.
  core::Result<std::string> ReadAll() const;
};

// The parsed form. It owns the spooled files and removes them when it goes away.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  const std::vector<MultipartPart>& parts() const { return parts_; }
  // The first plain (non-file) field of that name, or empty. A spooled value is read
  // from its file; a read failure gives empty.
  std::string Value(std::string_view name) const;
  // The first file part of that field, or null.
  const MultipartPart* File(std::string_view name) const;

 private:
  friend class MultipartParser;
  void RemoveSpooled() noexcept;

  std::vector<MultipartPart> parts_;
  // Every temporary file made while parsing, including one of a part left unfinished
  // by an error, so that nothing stays behind.
  std::vector<std::filesystem::path> spooled_;
};

struct MultipartOptions {
  uint64_t memory_part_bytes = 1 << 20;  // larger part contents are spooled to disk
  uint64_t max_parts = 1000;
  std::filesystem::path spool_dir;  // empty: the system temp folder
};

// Reads up to `cap` bytes into `buf`; 0 means the end of the body.
using MultipartSource = std::function<core::Result<std::size_t>(char* buf, std::size_t cap)>;

// The largest part header block accepted.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 << 10;

// The boundary of a "multipart/form-data" Content-Type value.
core::Result<std::string> MultipartBoundary(std::string_view content_type);

core::Result<MultipartForm> ParseMultipart(std::string_view boundary, MultipartSource read,
                                           MultipartOptions opts = {});
// Parses the request's body (in memory or spooled) by its Content-Type.
core::Result<MultipartForm> ParseMultipartForm(const Request& req, MultipartOptions opts = {});

}  // namespace tarnwick::http
