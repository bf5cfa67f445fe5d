// What the rest of the system asks of the PDF text index: a PDF's identity (the Meta of
// its cache directory) and one page's text index with its status. The page image service
// and the PDF routes reach the text index only through DocumentIndex; the records here
// are the text index's own, not copies of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"  // kCoordSystem and the page text records
#include "pdfindex/text_index_records.h"

namespace tarnwick::pdfindex {

// A stored index of another version or DPI is rebuilt.
inline constexpr int kIndexVersion = 20;
inline constexpr int kIndexDPI = 180;

// The identity of one PDF's text index ("meta.json").
struct Meta {
  int IndexVersion = 0;
  std::string PDFHash;       // the quick hash; names the cache directory
  std::string FullHash;      // left out of the JSON when empty
  int64_t FileSize = 0;      // bytes
  int64_t ModifiedTime = 0;  // nanoseconds since the Unix epoch
  int PageCount = 0;
  int DPI = 0;
  std::string CoordSystem;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;

  // The stored index is current for a file of this hash, size and time under this
  // configuration.
  bool MatchesFile(std::string_view hash, int64_t size, int64_t mtime_ns, int index_version, int dpi) const;
  // The stored index is still usable for a freshly made Meta.
  bool Matches(const Meta& fresh) const;
  bool operator==(const Meta&) const = default;
};
core::OrderedJson ToJSON(const Meta& m);

// One page's status row in the PDF's index database.
struct PageStatus {
  int Page = 0;
  double Width = 0, Height = 0;  // points
  std::string Status;  // "processing", "ready", "error"; anything else is pending
  bool HasNativeText = false;
  bool ScannedPage = false;
  std::string NativeTextStatus;
  std::string OCRStatus;        // "pending", "queued", "ready", "not_required", "error"
  std::string FinalTextSource;  // "native", "ocr", "hybrid"
  std::string Reason;
  int64_t UpdatedAt = 0;  // Unix seconds
  std::string Error;
};
core::OrderedJson ToJSON(const PageStatus& s);

// One page's structured text, built on demand from its merged items (page_text_index.h).
struct PageTextIndex {
  int PageIndex = 0;  // the page number, 1-based
  double Width = 0, Height = 0;
  std::optional<LayoutAnalysis> Layout;
  std::vector<TextIndexBlock> Blocks;
  std::vector<TextIndexLine> Lines;
  std::vector<TextIndexWord> Words;
  std::vector<TextIndexChar> Chars;
  std::string Source;
  std::string Status;
  bool ScannedPage = false;
  std::string NativeTextStatus, OCRStatus, FinalTextSource, Reason;
  int64_t UpdatedAt = 0;
};
core::OrderedJson ToJSON(const PageTextIndex& index);

struct PageTextIndexRead {
  Meta meta;
  PageTextIndex index;
  PageStatus status;
  std::optional<core::Error> err;  // index and status may be filled all the same
  bool queued = false;             // err only says the page is not indexed yet and is now queued
};

// The error code of a read of a page beyond the document's last.
inline constexpr std::string_view kPageOutOfRange = "page_out_of_range";

class DocumentIndex {
 public:
  virtual ~DocumentIndex() = default;
  // The PDF's Meta; fails when the file cannot be read or the engine fails.
  virtual core::Result<Meta> EnsureDocument(const core::Context& ctx, const std::string& resource_id,
                                            const std::filesystem::path& file) = 0;
  virtual PageTextIndexRead ReadPageTextIndex(const core::Context& ctx, const std::string& resource_id,
                                              const std::filesystem::path& file, int page) = 0;
};

}  // namespace tarnwick::pdfindex
