// What the rest of the system asks of the PDF text index: a PDF's identity (its quick
// content hash and file facts) and one page's text index with its status. The page image
// service and the PDF routes reach the text index only through DocumentIndex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::pdfindex {

inline constexpr int kIndexVersion = 20;
inline constexpr int kIndexDPI = 180;
inline constexpr const char* kCoordSystem = "pdf-point-bottom-left";

struct Meta {
  int IndexVersion = 0;
  std::string PDFHash;
  std::string FullHash;     // left out of the JSON when empty
  int64_t FileSize = 0;     // bytes
  int64_t ModifiedTime = 0; // Unix nanoseconds of the file
  int PageCount = 0;
  int DPI = 0;
  std::string CoordSystem;
  int64_t CreatedAt = 0;    // Unix seconds
  int64_t UpdatedAt = 0;
};
core::OrderedJson ToJSON(const Meta& m);

struct PageStatus {
  int Page = 0;
  double Width = 0, Height = 0;  // points
  std::string Status;
  bool HasNativeText = false;
  bool ScannedPage = false;
  std::string NativeTextStatus, OCRStatus, FinalTextSource, Reason;
  int64_t UpdatedAt = 0;         // Unix seconds
  std::string Error;
};
core::OrderedJson ToJSON(const PageStatus& s);

// The fields of a page's text index that callers outside the text index read; the text
// index's own builder owns its blocks, lines, words and characters.
struct PageTextIndex {
  int PageIndex = 0;
  double Width = 0, Height = 0;
  std::string Source;
  std::string Status;
  int64_t UpdatedAt = 0;
};

struct PageTextIndexRead {
  Meta meta;
  PageTextIndex index;
  PageStatus status;
  std::optional<core::Error> err;  // index and status may be filled all the same
};

class DocumentIndex {
 public:
  virtual ~DocumentIndex() = default;
  // The PDF's Meta; fails when the file cannot be read or the engine fails.
  virtual core::Result<Meta> EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                            const std::filesystem::path& file) = 0;
  virtual PageTextIndexRead ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                              const std::filesystem::path& file, int page) = 0;
};

// 64 lower-case hex digits of SHA-256 over "<size>:<mtime ns>:", the first MiB and, for
// larger files, the last MiB.
core::Result<std::string> GetPdfHash(const std::filesystem::path& file);

}  // namespace tarnwick::pdfindex
