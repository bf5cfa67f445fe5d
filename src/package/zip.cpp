/*
 * Writes and reads zip archives through libarchive. On the way out, the add functions check name
 * and size before Begin writes an entry's header, Write passes the content and Finish closes the
 * archive. On the way in, Open walks the headers once and keeps each entry's name, size and
 * position, then lets its handle go. OpenEntry opens the file afresh and steps to the recorded
 * position, so streams share no read state. Names are compared and checked with "\" read as "/".
 */
#include "package/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <system_error>

#include "core/path.h"
#include "core/unicode.h"
#include "package/file_reader.h"

namespace tarnwick::package {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// Swaps byte for byte, so the length stays the same; zipEntry relies on that.
std::string slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The message belongs to the archive handle, so it has to be copied into the error before the
// handle is freed. The fallback serves a null handle and an empty message.
core::Error archiveError(::archive* a, std::string_view fallback) {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return core::MakeError(text != nullptr && *text != '\0' ? text : std::string(fallback), std::string(core::kInvalid));
}

core::Error unsafeZipPath(std::string_view name) {
  return core::MakeError("unsafe zip path: " + std::string(name), std::string(core::kInvalid));
}

core::Error entryTooLarge(std::string_view name) {
  return core::MakeError("zip entry too large: " + std::string(name), std::string(core::kInvalid));
}

::archive* openArchiveReader(const fs::path& path) {
  ::archive* a = archive_read_new();
  if (a == nullptr) return nullptr;
  // Zip is the one format enabled, so a tar file, say, is refused instead of being listed. The
  // seekable variant works from the central directory and needs a file it can seek in.
  archive_read_support_format_zip_seekable(a);
  return a;
}

}  // namespace

// --- writer ----------------------------------------------------------------------------

core::Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(int fd) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return core::Fail("zip writer: out of memory");
  // One byte in the last block means no padding: the output ends where the archive ends instead of
  // being filled up to a full block.
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK ||
      archive_write_set_options(w->a_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open_fd(w->a_, fd) != ARCHIVE_OK) {
    return core::Fail(w->Err("zip writer"));
  }
  return w;
}

ZipWriter::~ZipWriter() {
  if (a_ != nullptr) archive_write_free(a_);  // closes an unfinished archive as it stands
}

core::Error ZipWriter::Err(std::string_view what) const { return archiveError(a_, what); }

core::Status ZipWriter::Begin(std::string_view name, uint64_t size) {
  archive_entry* e = archive_entry_new();
  if (e == nullptr) return core::Fail("zip writer: out of memory");
  // libarchive wants a terminated string, which a string_view does not promise.
  const std::string stored(name);
  archive_entry_set_pathname_utf8(e, stored.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // A known size lets the writer choose Zip64 for entries of 4 GiB and more.
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  // The entry is freed before the result is looked at, so neither path leaks it. Warnings count as
  // failures here, unlike in the reader.
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return core::Fail(Err("zip write header"));
  return {};
}

core::Status ZipWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // libarchive may take fewer bytes than offered, so the rest is offered again. A result of 0
    // has to fail as well: nothing would be removed from `bytes` and the loop would never end.
    const la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
    if (n <= 0) return core::Fail(Err("zip write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Status ZipWriter::Finish() {
  if (finished_) return {};
  // Set before the close, so the archive is closed once. A repeated call returns success whatever
  // the first one met, so the first call's status is the one to keep.
  finished_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return core::Fail(Err("zip finish"));
  return {};
}

core::Status addZipJSONText(ZipWriter& zip, std::string_view name, std::string_view text) {
  if (!safeZipName(name)) return core::Fail(unsafeZipPath(name));
  // Checked before Begin, so a refused text leaves no header behind in the archive. Exactly 256
  // MiB still passes.
  if (text.size() > kMaxZipEntryBytes) return core::Fail(entryTooLarge(name));
  if (auto st = zip.Begin(slashed(name), text.size()); !st) return st;
  return zip.Write(text);
}

core::Status addZipJSON(ZipWriter& zip, std::string_view name, const core::OrderedJson& value) {
  auto text = core::TryEncodeJSONIndent(value);
  if (!text) return core::Fail(text.error());
  return addZipJSONText(zip, name, *text);
}

core::Status addZipFile(ZipWriter& zip, std::string_view name, const fs::path& source) {
  if (!safeZipName(name)) return core::Fail(unsafeZipPath(name));
  auto file = FileReader::Open(source);
  if (!file) {
    if (file.error().Has(core::kNotExist)) return {};
    return core::Fail(file.error());
  }
  // This size goes into the entry's header before any content is read, so the copy below must come
  // to exactly this many bytes.
  const uint64_t size = (*file)->size();
  // The reader refuses such an entry, so a package holding one could never be imported.
  if (size > kMaxZipEntryBytes && !slashed(name).starts_with("resources/")) return core::Fail(entryTooLarge(name));
  if (auto s = zip.Begin(slashed(name), size); !s) return s;
  std::vector<char> buf(kCopyBytes);
  uint64_t copied = 0;
  for (;;) {
    auto n = (*file)->ReadFull(buf.data(), buf.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    copied += *n;
    // Tested before the write, so surplus bytes never reach an entry declared smaller. With a
    // declared 3 MiB and a file now at 3.5 MiB, the fourth piece brings `copied` to 3670016, above
    // 3145728, and the copy stops.
    if (copied > size) return core::Fail("zip file entry grew while it was written: " + std::string(name));
    if (auto s = zip.Write(std::string_view(buf.data(), *n)); !s) return s;
  }
  // The header is already written by now, so after a failure the archive as a whole has to be
  // given up, not just this entry.
  if (copied != size) return core::Fail("zip file entry shrank while it was written: " + std::string(name));
  return {};
}

// --- reader ----------------------------------------------------------------------------

core::Result<std::unique_ptr<ZipReader>> ZipReader::Open(const fs::path& path) {
  std::unique_ptr<ZipReader> r(new ZipReader());
  r->path_ = path;
  ::archive* a = openArchiveReader(path);
  if (a == nullptr) return core::Fail("zip reader: out of memory");
  // Frees the handle on every return below, success included: the finished reader keeps only the
  // path and the list.
  struct Freer {
    ::archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  if (archive_read_open_filename(a, path.c_str(), 64 << 10) != ARCHIVE_OK) {
    return core::Fail(archiveError(a, "zip open"));
  }
  // Counts every header, folders too. OpenEntry counts the same way, so skipping an entry here
  // would shift the positions it looks for.
  for (std::size_t index = 0;; ++index) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(archiveError(a, "zip read"));
    const char* name = archive_entry_pathname_utf8(e);
    // The UTF-8 form is null when the stored name cannot be converted; the name as stored then
    // stands in, and an empty one if that is missing too.
    if (name == nullptr) name = archive_entry_pathname(e);
    ZipEntryInfo info;
    info.name = name != nullptr ? name : "";
    info.size_known = archive_entry_size_is_set(e) != 0;
    // A negative size is raised to 0 first, since the cast would turn -1 into
    // 18446744073709551615.
    info.size = info.size_known ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
    info.index = index;
    r->entries_.push_back(std::move(info));
  }
  return r;
}

ZipReader::~ZipReader() = default;

core::Result<std::unique_ptr<ZipEntryStream>> ZipReader::OpenEntry(const ZipEntryInfo& entry) const {
  std::unique_ptr<ZipEntryStream> s(new ZipEntryStream());
  s->a_ = openArchiveReader(path_);
  if (s->a_ == nullptr) return core::Fail("zip reader: out of memory");
  if (archive_read_open_filename(s->a_, path_.c_str(), 64 << 10) != ARCHIVE_OK) {
    return core::Fail(archiveError(s->a_, "zip open"));
  }
  // Goes by position, not name, so of two entries with the same name the one listed is opened.
  // Position 5 takes six header reads, and the file must not be replaced between Open and this
  // call.
  for (std::size_t index = 0;; ++index) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(s->a_, &e);
    if (rc == ARCHIVE_EOF) return core::Fail("missing package entry: " + entry.name, std::string(core::kNotExist));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(archiveError(s->a_, "zip read"));
    if (index == entry.index) return s;
  }
}

ZipEntryStream::~ZipEntryStream() {
  if (a_ != nullptr) archive_read_free(a_);
}

core::Result<std::size_t> ZipEntryStream::Read(char* buf, std::size_t n) {
  const la_ssize_t got = archive_read_data(a_, buf, n);
  // ARCHIVE_WARN is negative too, so a warning in the content fails the read although one on a
  // header is let through.
  if (got < 0) return core::Fail(archiveError(a_, "zip read"));
  return static_cast<std::size_t>(got);
}

// Repeats Read until the buffer is full, as one call may give less. For n = 100, reads of 60 and
// 40 return 100, while 60 and then 0 return 60. An error drops the count of what was already read.
core::Result<std::size_t> ZipEntryStream::ReadFull(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = Read(buf + done, n - done);
    if (!got) return got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

const ZipEntryInfo* zipEntry(const std::vector<ZipEntryInfo>& entries, std::string_view name) {
  const std::string want = slashed(name);
  for (const ZipEntryInfo& e : entries) {
    // Comparing lengths first spares a copy of every name that cannot match.
    if (e.name.size() == want.size() && slashed(e.name) == want) return &e;
  }
  return nullptr;
}

// Checks the name segment by segment. "assets\..\x" splits into "assets", ".." and "x" and is
// refused at the second; "assets/" leaves an empty last segment, so folder entries are refused
// too.
bool safeZipName(std::string_view raw) {
  const std::string name = slashed(core::TrimSpace(raw));
  if (name.empty() || name.starts_with('/')) return false;
  std::string_view rest = name;
  bool first = true;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (first && core::LooksLikeDrivePath(part)) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

core::Result<fs::path> resolveZipTarget(const fs::path& root, std::string_view name) {
  if (!safeZipName(name)) return core::Fail(unsafeZipPath(name));
  std::error_code ec;
  // Works for a root that does not exist yet. Resolving root and target alike keeps the comparison
  // below valid when the root itself is reached through a link.
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return core::Fail(core::FileError("resolve", root, ec.value()));
  // Resolved through any links already on disk, so that a linked folder cannot lead out.
  const fs::path target = fs::weakly_canonical(base / fs::path(slashed(core::TrimSpace(name))), ec);
  if (ec) return core::Fail(core::FileError("resolve", root, ec.value()));
  // A link below the root that points back at it resolves to the root itself, hence the test for
  // equality.
  if (target == base || !core::IsWithin(base, target)) return core::Fail(unsafeZipPath(name));
  // A target not there yet has the status not_found, which is no folder, so new files pass.
  if (fs::is_directory(fs::symlink_status(target, ec))) return core::Fail(unsafeZipPath(name));
  return target;
}

core::Result<core::Json> readZipJSON(const ZipReader& zip, std::string_view name) {
  const ZipEntryInfo* entry = zipEntry(zip.entries(), name);
  if (entry == nullptr) return core::Fail("missing package entry: " + std::string(name), std::string(core::kNotExist));
  auto stream = zip.OpenEntry(*entry);
  if (!stream) return core::Fail(stream.error());
  // Read one byte past the cap: a declared size may lie, the bytes do not.
  std::string text;
  std::vector<char> buf(kCopyBytes);
  for (;;) {
    auto got = (*stream)->Read(buf.data(), buf.size());
    if (!got) return core::Fail(got.error());
    if (*got == 0) break;
    // Tested before the append, so `text` never grows beyond the cap.
    if (text.size() + *got > kMaxZipEntryBytes) return core::Fail(entryTooLarge(name));
    text.append(buf.data(), *got);
  }
  return core::ParseJSON(text);
}

}  // namespace tarnwick::package
