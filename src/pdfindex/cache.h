// The cache directory of one PDF's text index, cache/pdf/<PDF hash>/ under the data
// directory: its metadata, manifest and outline files, the dirty marker, the paths of
// its page files and the quick PDF hash that names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"
#include "pdfium/records.h"

namespace tarnwick::pdfindex {

struct Manifest {
  std::string ResourceID;
  std::string Fingerprint;
  std::string PDFHash;
  int PageCount = 0;
  std::string Title;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int IndexVersion = 0;
  int DPI = 0;
  std::string CoordSystem;
};

using OutlineItem = pdfium::OutlineItem;

core::OrderedJson ToJSON(const Manifest& m);
// {"items": [...]}: never null; "pageNumber" left out without a target, "level" when 0.
core::OrderedJson OutlineToJSON(const std::vector<OutlineItem>& items);

// --- the PDF hash ---

struct FileStamp {
  int64_t Size = 0;
  int64_t ModifiedTimeNs = 0;
};
core::Result<FileStamp> statFile(const std::filesystem::path& file);
// SHA-256 over "<size>:<mtime ns>:", the first MiB and the last MiB (quick), or over
// every byte (full), as 64 lower-case hex digits. A file of zero bytes fails with "EOF".
// Quick hashes are remembered by path, device, inode, size, modification and change
// time, so an unchanged file is not read again; any write changes the change time.
core::Result<std::string> GetPdfHash(const std::filesystem::path& file, bool full);
// True for 64 lower-case hexadecimal digits: the only names of hash directories.
bool validPdfHash(std::string_view hash);

// --- the layout ---

// <data directory>/cache/pdf.
std::filesystem::path cacheRoot();
// cacheRoot()/<hash>; refuses a hash that is not 64 lower-case hex digits, so that no
// caller can reach outside the cache through it.
core::Result<std::filesystem::path> CacheDir(std::string_view hash);
core::Result<std::filesystem::path> pageJSONPath(std::string_view hash, int page, std::string_view kind);
core::Result<std::filesystem::path> textCachePath(std::string_view hash, int page);
core::Result<std::filesystem::path> ocrCachePath(std::string_view hash, int page);
core::Result<std::filesystem::path> manifestPath(std::string_view hash);
core::Result<std::filesystem::path> outlinePath(std::string_view hash);
core::Result<std::filesystem::path> indexDirtyPath(std::string_view hash);
core::Result<std::filesystem::path> metaPath(std::string_view hash);
core::Result<std::filesystem::path> indexDBPath(std::string_view hash);
// <data directory>/pdf-ocr/<safe segment of the resource id>/page-<n>.json.
std::filesystem::path resourceOCRCachePath(std::string_view resource_id, int page);
// Keeps the hash directory in use (filesys::StoragePathInUse) while the result lives, so
// that no cache prune or storage clean-up removes it; none for a malformed hash. Taking
// it waits while a removal of the directory is under way.
std::shared_ptr<const void> holdCacheDir(std::string_view hash);
// Creates the hash directory with its "pages", "text" and "ocr" folders.
core::Status ensureCacheDirs(std::string_view hash);
// Removes the hash directory with everything in it and creates it again.
core::Status resetCache(std::string_view hash);

// A resource id made fit for one path element: trimmed, "/", "\", ":" and ".." as "_",
// control characters as "_", and "" or "." as "_".
std::string safeCacheSegment(std::string_view text);

// --- the files ---

core::Result<Meta> readMeta(std::string_view hash);
core::Status writeMeta(const Meta& meta);
core::Result<Manifest> readManifest(std::string_view hash);
core::Status writeManifest(std::string_view hash, const Manifest& manifest);
core::Result<std::vector<OutlineItem>> readOutline(std::string_view hash);
core::Status writeOutline(std::string_view hash, const std::vector<OutlineItem>& items);
core::Status writeJSONAtomic(const std::filesystem::path& path, const core::OrderedJson& value);
// The file parsed; the file system's error for a missing file, the JSON error for a bad one.
core::Result<core::Json> readJSONFile(const std::filesystem::path& p);
// A gzipped cache file inflating beyond this is taken as broken.
inline constexpr std::size_t kMaxStoredJSONBytes = std::size_t(256) << 20;

// "index-dirty.json": a record for diagnosis; nothing reads it back.
core::Status MarkIndexDirty(std::string_view hash, std::string_view reason);
core::Status ClearIndexDirty(std::string_view hash);

// A rectangle measured from the page's top edge as a box of the index.
BBox PDFiumTopLeftRectToPDFBBox(double left, double top, double right, double bottom, double page_height);

int64_t unixNow();

}  // namespace tarnwick::pdfindex
