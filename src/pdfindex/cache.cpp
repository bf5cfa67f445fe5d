/*
 * Names a PDF by a hash of its file and keeps that PDF's index files in a directory of the same
 * name. Every path below a hash directory comes from CacheDir, which refuses a malformed hash
 * before anything is read, created or removed. Writers create the directories first and then
 * replace the file through the atomic write; readers parse the file and check its fields before
 * returning a record. The remembered quick hashes are the only state shared between threads,
 * guarded by one mutex.
 */
#include "pdfindex/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "core/atomic_write.h"
#include "core/gzip.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/storage_cleanup.h"
#include "pdfcache/cache.h"
#include "pdfindex/json_fields.h"

namespace tarnwick::pdfindex {

namespace fs = std::filesystem;

namespace {

// Bytes taken from each end of the file by the quick hash, and the step of the full one. Changing
// it alters the quick hash of larger files, so their existing cache directories are no longer
// found.
constexpr int64_t kHashRange = 1 << 20;

core::Error required() { return core::MakeError("pdfHash is required", std::string(core::kInvalid)); }

// Blank and malformed hashes get different messages but the same code. A valid hash with spaces
// around it is malformed, because only the blank test trims.
core::Status checkHash(std::string_view hash) {
  if (core::TrimSpace(hash).empty()) return core::Fail(required());
  if (!validPdfHash(hash)) return core::Fail("invalid pdfHash", std::string(core::kInvalid));
  return {};
}

// Seconds are widened before the multiplication; the sum fits 64 bits until the year 2262.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds up to kHashRange bytes at `offset`. End of file counts as success once a byte
// was read; a range that yields nothing fails with "EOF".
core::Status hashFileRange(int fd, int64_t offset, EVP_MD_CTX* md, const fs::path& file) {
  // One buffer per thread, kept between calls, so hashing a large file does not allocate for each
  // range.
  static thread_local std::vector<char> buf(kHashRange);
  int64_t got = 0;
  while (got < kHashRange) {
    // pread may return fewer bytes than asked, so the loop continues from offset + got. It leaves
    // the descriptor's own position alone, which lets ranges be read in any order.
    const ssize_t n = ::pread(fd, buf.data() + got, static_cast<std::size_t>(kHashRange - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::FileError("read", file, errno));
    }
    if (n == 0) break;
    got += n;
  }
  // The "eof" code matters: the full hash in GetPdfHash uses it to tell the end of the file from a
  // read error.
  if (got == 0) return core::Fail("EOF", "eof");
  EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(got));
  return {};
}

// Identifies one state of one file. Device and inode notice another file moved to the same path;
// the change time notices a rewrite whose modification time was set back. The defaulted comparison
// gives the ordering that std::map needs.
struct HashKey {
  std::string path;
  dev_t dev;
  ino_t ino;
  int64_t size, mtime, ctime;
  auto operator<=>(const HashKey&) const = default;
};

// Quick hashes of files seen before. Bounded: cleared whole when full, which only costs
// a re-read of at most 2 MiB per file.
std::mutex g_hash_mu;
std::map<HashKey, std::string> g_hashes;  // guarded by g_hash_mu
constexpr std::size_t kMaxRememberedHashes = 4096;

// Ends the digest, so the context takes no more data afterwards. Each byte becomes two digits,
// high half first: 0xA7 gives 10 and 7, written "a7".
std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace

// Reads to end of file without relying on a size, then decides by content whether to inflate.
// Plain and gzipped files are therefore both accepted under the same name.
core::Result<core::Json> readJSONFile(const fs::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return core::Fail(core::FileError("open", p, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::FileError("read", p, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Page files are stored gzipped (pdfindex/page_storage.h).
  if (core::LooksGzipped(data)) {
    auto plain = core::GunzipBytes(data, kMaxStoredJSONBytes);
    if (!plain) return core::Fail(plain.error());
    return core::ParseJSON(*plain);
  }
  return core::ParseJSON(data);
}

// The keys are the stored format: readManifest looks up the same names, so a renamed key must
// change in both places.
core::OrderedJson ToJSON(const Manifest& m) {
  core::OrderedJson o;
  o["resourceId"] = m.ResourceID;
  o["fingerprint"] = m.Fingerprint;
  o["pdfHash"] = m.PDFHash;
  o["pageCount"] = m.PageCount;
  o["title"] = m.Title;
  o["createdAt"] = m.CreatedAt;
  o["updatedAt"] = m.UpdatedAt;
  o["indexVersion"] = m.IndexVersion;
  o["dpi"] = m.DPI;
  o["coordSystem"] = m.CoordSystem;
  return o;
}

// An item at level 0 without a page is written with only "id" and "title"; readOutline restores
// the level as 0 and the page as absent.
core::OrderedJson OutlineToJSON(const std::vector<OutlineItem>& items) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& it : items) {
    core::OrderedJson o;
    o["id"] = it.ID;
    o["title"] = it.Title;
    if (it.PageNumber) o["pageNumber"] = *it.PageNumber;
    if (it.Level != 0) o["level"] = it.Level;
    list.push_back(std::move(o));
  }
  core::OrderedJson o;
  o["items"] = std::move(list);
  return o;
}

// Follows symbolic links, so the stamp is that of the target file.
core::Result<FileStamp> statFile(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return core::Fail(core::FileError("stat", file, errno));
  return FileStamp{static_cast<int64_t>(st.st_size), nanos(st.st_mtim)};
}

// Both kinds of hash are 64 digits but differ for the same file, so they are not interchangeable.
// A full hash neither consults nor fills the remembered quick hashes.
core::Result<std::string> GetPdfHash(const fs::path& file, bool full) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return core::Fail(core::FileError("open", file, errno));
  struct stat st {};
  // Taken from the open descriptor rather than the path, so that size and times belong to the file
  // being hashed even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return core::Fail(core::FileError("stat", file, errno));
  const int64_t size = st.st_size;
  const int64_t mtime = nanos(st.st_mtim);
  HashKey key{file.string(), st.st_dev, st.st_ino, size, mtime, nanos(st.st_ctim)};
  if (!full) {
    // Held only for the lookup and later for the insert, not during the reads. Two threads may
    // hash the same new file at once; emplace then keeps the first entry, and both return their
    // own result.
    std::lock_guard lock(g_hash_mu);
    if (auto it = g_hashes.find(key); it != g_hashes.end()) return it->second;
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  if (full) {
    int64_t off = 0;
    for (;;) {
      auto r = hashFileRange(f.fd, off, md.get(), file);
      if (!r) {
        // The file may have become shorter since fstat. Reaching its end after at least one range
        // finishes the hash; at offset 0 there was nothing to hash, and the error goes to the
        // caller.
        if (r.error().code == "eof" && off > 0) break;
        return core::Fail(r.error());
      }
      off += kHashRange;
      // For 2.5 MiB the ranges start at 0, 1 and 2 MiB; the offset then becomes 3 MiB, past the
      // size, and the loop ends without another read.
      if (off >= size) break;
    }
    return hexDigest(md.get());
  }
  // The size and time stand for the middle of the file, which is not read. They also mean that
  // touching a file changes its quick hash although its bytes are the same.
  const std::string prefix = std::to_string(size) + ":" + std::to_string(mtime) + ":";
  EVP_DigestUpdate(md.get(), prefix.data(), prefix.size());
  if (auto r = hashFileRange(f.fd, 0, md.get(), file); !r) return core::Fail(r.error());
  // Up to 1 MiB the first range already covered the file. At 1.5 MiB the second range starts at
  // 0.5 MiB, so the middle 0.5 MiB is digested twice; this is part of the hash's definition.
  if (size > kHashRange) {
    if (auto r = hashFileRange(f.fd, size - kHashRange, md.get(), file); !r) return core::Fail(r.error());
  }
  std::string hex = hexDigest(md.get());
  std::lock_guard lock(g_hash_mu);
  if (g_hashes.size() >= kMaxRememberedHashes) g_hashes.clear();
  g_hashes.emplace(std::move(key), hex);
  return hex;
}

// Upper-case digits are refused, which gives a digest one spelling and so one directory. With only
// digits and letters allowed, the name cannot hold a separator or a dot.
bool validPdfHash(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The page image cache shares each PDF's directory, so both take the root from one place.
fs::path cacheRoot() { return pdfcache::Root(); }

core::Result<fs::path> CacheDir(std::string_view hash) {
  if (auto ok = checkHash(hash); !ok) return core::Fail(ok.error());
  return cacheRoot() / std::string(hash);
}

namespace {

// Joins parts below a checked hash directory and passes on CacheDir's error. The parts themselves
// are not checked.
core::Result<fs::path> inCache(std::string_view hash, std::initializer_list<std::string> parts) {
  auto dir = CacheDir(hash);
  if (!dir) return dir;
  fs::path p = *dir;
  for (const auto& part : parts) p /= part;
  return p;
}

}  // namespace

// Page 7 of kind "text" gives pages/0007.text.json. The kind is appended outside the fixed buffer,
// so its length is not limited by it.
core::Result<fs::path> pageJSONPath(std::string_view hash, int page, std::string_view kind) {
  char name[64];
  std::snprintf(name, sizeof name, "%04d.", page);
  return inCache(hash, {"pages", std::string(name) + std::string(kind) + ".json"});
}
// The page number is not padded here or in ocrCachePath: page 7 is text/7.json and
// ocr/page-7.json.
core::Result<fs::path> textCachePath(std::string_view hash, int page) {
  return inCache(hash, {"text", std::to_string(page) + ".json"});
}
core::Result<fs::path> ocrCachePath(std::string_view hash, int page) {
  return inCache(hash, {"ocr", "page-" + std::to_string(page) + ".json"});
}
core::Result<fs::path> manifestPath(std::string_view hash) { return inCache(hash, {"manifest.json"}); }
core::Result<fs::path> outlinePath(std::string_view hash) { return inCache(hash, {"outline.json"}); }
core::Result<fs::path> indexDirtyPath(std::string_view hash) { return inCache(hash, {"index-dirty.json"}); }
core::Result<fs::path> metaPath(std::string_view hash) { return inCache(hash, {"meta.json"}); }
core::Result<fs::path> indexDBPath(std::string_view hash) { return inCache(hash, {"index.sqlite"}); }

// Keyed by resource id and stored outside the hash directories, so resetCache leaves these files
// in place.
fs::path resourceOCRCachePath(std::string_view resource_id, int page) {
  fs::path dir = filesys::DataDir();
  std::string trimmed(core::TrimSpace(dir.string()));
  return (trimmed.empty() ? fs::path("data") : fs::path(trimmed)) / "pdf-ocr" / safeCacheSegment(resource_id) /
         ("page-" + std::to_string(page) + ".json");
}

std::shared_ptr<const void> holdCacheDir(std::string_view hash) {
  if (!validPdfHash(hash)) return nullptr;
  return std::make_shared<filesys::StoragePathInUse>(cacheRoot() / std::string(hash));
}

// Existing folders are fine. Writers call this first because writeJSONAtomic below does not create
// the parent directory itself.
core::Status ensureCacheDirs(std::string_view hash) {
  auto dir = CacheDir(hash);
  if (!dir) return core::Fail(dir.error());
  for (const fs::path& p : {*dir, *dir / "pages", *dir / "text", *dir / "ocr"}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return core::Fail(core::FileError("mkdir", p, ec.value()));
  }
  return {};
}

core::Status resetCache(std::string_view hash) {
  if (hash.empty()) return core::Fail(required());
  // The check must come before remove_all: a refused hash returns here with nothing deleted.
  auto dir = CacheDir(hash);
  if (!dir) return core::Fail(dir.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return core::Fail(core::FileError("remove", dir->string(), ec.value()));
  return ensureCacheDirs(hash);
}

// Adds to pdfcache::SafeSegment what a resource id still needs: "a", a newline and "b" become
// "a_b".
std::string safeCacheSegment(std::string_view text) {
  const std::string t = pdfcache::SafeSegment(text);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t len = 0;
    // Works on decoded characters, not bytes. Bytes 0x80 to 0x9F also occur inside ordinary UTF-8
    // characters, and a bytewise test would damage those.
    const char32_t r = core::DecodeRune(t, i, &len);
    // Control characters (NUL among them) have no business in a file name.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out += '_';
    } else {
      out.append(t.substr(i, len));
    }
    i += len;
  }
  // SafeSegment leaves a single dot alone, and as a path element it would mean the parent folder
  // itself.
  if (out == ".") return "_";
  return out;
}

core::Status writeJSONAtomic(const fs::path& path, const core::OrderedJson& value) {
  return core::AtomicWriteJSON(path, value, 0644);
}

core::Result<Meta> readMeta(std::string_view hash) {
  auto p = metaPath(hash);
  if (!p) return core::Fail(p.error());
  auto j = readJSONFile(*p);
  if (!j) return core::Fail(j.error());
  JSONFields f(*j);
  Meta m;
  f.get("indexVersion", m.IndexVersion);
  f.get("pdfHash", m.PDFHash);
  f.get("fullHash", m.FullHash);
  f.get("fileSize", m.FileSize);
  f.get("modifiedTime", m.ModifiedTime);
  f.get("pageCount", m.PageCount);
  f.get("dpi", m.DPI);
  f.get("coordSystem", m.CoordSystem);
  f.get("createdAt", m.CreatedAt);
  f.get("updatedAt", m.UpdatedAt);
  // Checked once after all the fields, so a field of the wrong kind fails the whole read instead
  // of returning a partly filled record.
  if (!f.ok()) return core::Fail(f.error());
  return m;
}

core::Status writeMeta(const Meta& meta) {
  if (auto ok = ensureCacheDirs(meta.PDFHash); !ok) return ok;
  // Dereferencing without a check is sound because ensureCacheDirs has just accepted the same
  // hash.
  return writeJSONAtomic(*metaPath(meta.PDFHash), ToJSON(meta));
}

core::Result<Manifest> readManifest(std::string_view hash) {
  auto p = manifestPath(hash);
  if (!p) return core::Fail(p.error());
  auto j = readJSONFile(*p);
  if (!j) return core::Fail(j.error());
  JSONFields f(*j);
  Manifest m;
  f.get("resourceId", m.ResourceID);
  f.get("fingerprint", m.Fingerprint);
  f.get("pdfHash", m.PDFHash);
  f.get("pageCount", m.PageCount);
  f.get("title", m.Title);
  f.get("createdAt", m.CreatedAt);
  f.get("updatedAt", m.UpdatedAt);
  f.get("indexVersion", m.IndexVersion);
  f.get("dpi", m.DPI);
  f.get("coordSystem", m.CoordSystem);
  if (!f.ok()) return core::Fail(f.error());
  return m;
}

// The hash argument chooses the directory; manifest.PDFHash is only written as data and is not
// compared with it.
core::Status writeManifest(std::string_view hash, const Manifest& manifest) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  return writeJSONAtomic(*manifestPath(hash), ToJSON(manifest));
}

core::Result<std::vector<OutlineItem>> readOutline(std::string_view hash) {
  auto p = outlinePath(hash);
  if (!p) return core::Fail(p.error());
  auto j = readJSONFile(*p);
  if (!j) return core::Fail(j.error());
  JSONFields f(*j);
  std::vector<OutlineItem> items;
  // Without "items" the outline is empty and the read succeeds; "items" that is not a list is an
  // error.
  if (const core::Json* list = f.find("items")) {
    if (!list->is_array()) return core::Fail("json: cannot read field \"items\" as list", std::string(core::kInvalid));
    for (const auto& e : *list) {
      JSONFields g(e);
      OutlineItem it;
      it.Level = 0;
      g.get("id", it.ID);
      g.get("title", it.Title);
      // Looked up first so that a missing page stays absent instead of becoming page 0.
      if (g.find("pageNumber")) {
        int page = 0;
        g.get("pageNumber", page);
        it.PageNumber = page;
      }
      g.get("level", it.Level);
      if (!g.ok()) return core::Fail(g.error());
      items.push_back(std::move(it));
    }
  }
  if (!f.ok()) return core::Fail(f.error());
  return items;
}

core::Status writeOutline(std::string_view hash, const std::vector<OutlineItem>& items) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  return writeJSONAtomic(*outlinePath(hash), OutlineToJSON(items));
}

// Each call replaces the previous marker, so only the latest reason and time are kept.
core::Status MarkIndexDirty(std::string_view hash, std::string_view reason) {
  if (auto ok = checkHash(hash); !ok) return ok;
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  core::OrderedJson o;
  o["dirtyAt"] = unixNow();
  o["pdfHash"] = std::string(hash);
  o["reason"] = std::string(core::TrimSpace(reason));
  return writeJSONAtomic(*indexDirtyPath(hash), o);
}

// Clearing twice, or with a blank hash, succeeds. A malformed hash is still an error.
core::Status ClearIndexDirty(std::string_view hash) {
  if (core::TrimSpace(hash).empty()) return {};
  auto p = indexDirtyPath(hash);
  if (!p) return core::Fail(p.error());
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::FileError("remove", p->string(), errno));
  }
  return {};
}

// Flips the vertical axis, so the larger top-based value becomes the lower edge. On a page 800
// high, left 50, top 100, right 200 and bottom 120 give 50, 680, 200, 700. The min and max calls
// give the same box when opposite edges arrive swapped.
BBox PDFiumTopLeftRectToPDFBBox(double left, double top, double right, double bottom, double page_height) {
  return {std::min(left, right), page_height - std::max(top, bottom), std::max(left, right),
          page_height - std::min(top, bottom)};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarnwick::pdfindex
