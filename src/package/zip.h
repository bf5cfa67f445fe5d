// The zip archives of packages, over libarchive: a writer that adds JSON and file entries
// (Deflate, no modification time, Zip64 where an entry or the archive needs it), a reader
// that lists the entries from the central directory and streams one entry at a time, and
// the rules for entry names.
//
// Neither holds a whole file entry in memory: file entries are copied in pieces, and a
// JSON entry is read through a cap before it is decoded.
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

struct archive;

namespace tarnwick::package {

// The most an entry outside "resources/" may hold, and the most a JSON entry is read to.
inline constexpr uint64_t kMaxZipEntryBytes = 256ull << 20;

class ZipWriter {
 public:
  // Writes to an open descriptor, which stays the caller's.
  static core::Result<std::unique_ptr<ZipWriter>> Open(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One entry of `size` bytes, named as given; its content follows through Write.
  core::Status Begin(std::string_view name, uint64_t size);
  core::Status Write(std::string_view bytes);
  // Writes the central directory and flushes; the first failure of the archive otherwise.
  core::Status Finish();

 private:
  ZipWriter() = default;
  core::Error Err(std::string_view what) const;
  ::archive* a_ = nullptr;
  bool finished_ = false;
};

struct ZipEntryInfo {
  std::string name;      // as stored
  uint64_t size = 0;     // declared uncompressed size
  bool size_known = false;
  std::size_t index = 0;  // place in the archive
};

class ZipEntryStream;

class ZipReader {
 public:
  // Opens an archive and lists its entries; a file that is not a zip archive fails with the
  // archive reader's error.
  static core::Result<std::unique_ptr<ZipReader>> Open(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }
  // A stream over one entry's content; entries may be opened in any order, one at a time
  // per stream.
  core::Result<std::unique_ptr<ZipEntryStream>> OpenEntry(const ZipEntryInfo& entry) const;

 private:
  ZipReader() = default;
  std::filesystem::path path_;
  std::vector<ZipEntryInfo> entries_;
};

class ZipEntryStream {
 public:
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  // Up to `n` bytes; 0 at the end of the entry.
  core::Result<std::size_t> Read(char* buf, std::size_t n);
  // Exactly `n` bytes, or fewer only at the end of the entry (the count says how many).
  core::Result<std::size_t> ReadFull(char* buf, std::size_t n);

 private:
  friend class ZipReader;
  ZipEntryStream() = default;
  ::archive* a_ = nullptr;
};

// The first entry whose name, with every "\" turned into "/", equals `name` turned the same
// way; exact and case-sensitive.
const ZipEntryInfo* zipEntry(const std::vector<ZipEntryInfo>& entries, std::string_view name);

// Whether an entry name may be written or read: trimmed and with "\" as "/", it must not be
// empty, begin with "/", start with a drive ("C:"), or hold an empty, "." or ".." segment.
bool safeZipName(std::string_view name);
// Where an entry with a safe name lands below `root`: strictly inside it and not an
// existing folder (so that "assets/a/.." or "assets" cannot stand for the folder itself).
core::Result<std::filesystem::path> resolveZipTarget(const std::filesystem::path& root, std::string_view name);

// One JSON entry, indented by two spaces, refused above kMaxZipEntryBytes.
core::Status addZipJSON(ZipWriter& zip, std::string_view name, const core::OrderedJson& value);
core::Status addZipJSONText(ZipWriter& zip, std::string_view name, std::string_view text);
// One file entry copied from `source` in pieces. A missing source adds nothing and is no
// error; an entry outside "resources/" above kMaxZipEntryBytes is refused.
core::Status addZipFile(ZipWriter& zip, std::string_view name, const std::filesystem::path& source);

// Reads one JSON entry through the cap and parses it.
core::Result<core::Json> readZipJSON(const ZipReader& zip, std::string_view name);

}  // namespace tarnwick::package
