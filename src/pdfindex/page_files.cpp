#include "pdfindex/page_files.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "core/atomic_write.h"
#include "core/file_identity.h"
#include "core/gzip.h"
#include "pdfindex/cache.h"
#include "pdfindex/json_fields.h"
#include "pdfindex/page_storage.h"
#include "pdfindex/text_index_db.h"

namespace tarnwick::pdfindex {

namespace {

// Page files known to parse, by path and the identity of the file then: a file is only
// ever replaced whole (new inode), so an unchanged identity means unchanged bytes. Bounded:
// cleared whole when full, which costs one more parse per page. Never destroyed: the
// indexing worker may still read a page while the process exits.
std::mutex& g_parsed_mu = *new std::mutex;
std::unordered_map<std::string, core::FileIdentity>& g_parsed =
    *new std::unordered_map<std::string, core::FileIdentity>;  // guarded by g_parsed_mu
constexpr std::size_t kMaxRememberedFiles = 8192;

void rememberParsed(const std::filesystem::path& p) {
  auto id = core::IdentityOf(p);
  if (!id) return;
  std::lock_guard lock(g_parsed_mu);
  if (g_parsed.size() >= kMaxRememberedFiles) g_parsed.clear();
  g_parsed[p.string()] = *id;
}

bool knownParsed(const std::filesystem::path& p) {
  auto id = core::IdentityOf(p);
  if (!id) return false;
  std::lock_guard lock(g_parsed_mu);
  auto it = g_parsed.find(p.string());
  return it != g_parsed.end() && it->second == *id;
}

}  // namespace

core::OrderedJson ToJSON(const TextCachePage& p) {
  core::OrderedJson o;
  o["pageIndex"] = p.PageIndex;
  o["width"] = p.Width;
  o["height"] = p.Height;
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& it : p.Items) {
    core::OrderedJson e;
    e["text"] = it.Text;
    // Rounded like the page files: the copy is derived and nothing needs finer boxes.
    e["x"] = roundPoint(it.X);
    e["y"] = roundPoint(it.Y);
    e["width"] = roundPoint(it.Width);
    e["height"] = roundPoint(it.Height);
    e["fontSize"] = roundPoint(it.FontSize);
    if (!it.Source.empty()) e["source"] = it.Source;
    items.push_back(std::move(e));
  }
  o["items"] = std::move(items);
  o["updatedAt"] = p.UpdatedAt;
  return o;
}

TextCachePage textCachePageFromPageItems(const PageItems& page) {
  TextCachePage out;
  out.PageIndex = page.Page;
  out.Width = page.Width;
  out.Height = page.Height;
  out.UpdatedAt = page.UpdatedAt;
  for (const auto& item : page.Items) {
    const double w = item.Box[2] - item.Box[0];
    const double h = item.Box[3] - item.Box[1];
    if (item.Text.empty() || !(w > 0) || !(h > 0)) continue;
    out.Items.push_back({item.Text, item.Box[0], item.Box[1], w, h, h, item.Source});
  }
  return out;
}

namespace {

// A merged file that names the native one is never remembered as parsed: its page is only
// whole while the native file is, which every check looks at again.
core::Status writeStoredPageFile(const std::filesystem::path& path, std::string_view hash,
                                 const core::OrderedJson& j, bool remember = true) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  // Written once and read many times: the smallest output is worth its time.
  auto gz = core::GzipBytes(j.dump(), 9);
  if (!gz) return core::Fail(gz.error());
  if (auto ok = core::AtomicWriteFile(path, *gz, 0644); !ok) return ok;
  if (remember) rememberParsed(path);
  return {};
}

// The file's bytes, gunzipped when stored compressed.
core::Result<std::string> readStoredBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return core::Fail("open " + p.string() + ": no such file or directory", std::string(core::kNotExist));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return core::Fail("read " + p.string() + ": failed");
  if (core::LooksGzipped(data)) return core::GunzipBytes(data, kMaxStoredJSONBytes);
  return data;
}

}  // namespace

core::Status writePageItems(std::string_view hash, std::string_view kind, const PageItems& page) {
  auto path = pageJSONPath(hash, page.Page, kind);
  if (!path) return core::Fail(path.error());
  return writeStoredPageFile(*path, hash, pageItemsStorageJSON(page));
}

core::Status writePageItemsInIndex(std::string_view hash, std::string_view kind, const PageItems& page) {
  auto path = pageJSONPath(hash, page.Page, kind);
  if (!path) return core::Fail(path.error());
  // Whole only while the rows are: never remembered as parsed (see sameAs below).
  return writeStoredPageFile(*path, hash, pageInIndexJSON(page), false);
}

bool pageItemsInIndex(std::string_view hash, int page, std::string_view kind) {
  auto path = pageJSONPath(hash, page, kind);
  if (!path) return false;
  auto j = readJSONFile(*path);
  return j && isPageInIndex(*j);
}

core::Status writeMergedSameAsNative(std::string_view hash, int page, int64_t updated_at) {
  auto path = pageJSONPath(hash, page, "merged");
  if (!path) return core::Fail(path.error());
  return writeStoredPageFile(*path, hash, sameAsNativeJSON(page, updated_at), false);
}

core::Status writeTextCachePage(std::string_view hash, const PageItems& page) {
  auto path = textCachePath(hash, page.Page);
  if (!path) return core::Fail(path.error());
  return writeStoredPageFile(*path, hash, ToJSON(textCachePageFromPageItems(page)));
}

core::Result<PageItems> readPageItems(std::string_view hash, int page, std::string_view kind) {
  auto path = pageJSONPath(hash, page, kind);
  if (!path) return core::Fail(path.error());
  auto j = readJSONFile(*path);
  if (!j) return core::Fail(j.error());
  if (kind == "merged" && isSameAsNative(*j)) {
    auto native = readPageItems(hash, page, "native");
    if (!native) return native;
    JSONFields f(*j);
    f.get("updatedAt", native->UpdatedAt);
    if (!f.ok()) return core::Fail(f.error());
    return native;
  }
  if (isPageInIndex(*j)) {
    auto p = pageItemsFromStorageJSON(*j);
    if (!p) return p;
    // Read where the rows are, without making a database (or its directory) that a prune
    // removed.
    auto db_path = indexDBPath(hash);
    if (!db_path) return core::Fail(db_path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*db_path, ec)) {
      return core::Fail("open " + db_path->string() + ": no such file or directory", std::string(core::kNotExist));
    }
    auto db = openIndexDB(hash);
    if (!db) return core::Fail(db.error());
    auto lines = readPageLines(core::Context::Background(), **db, page);
    if (!lines) return core::Fail(lines.error());
    p->Items = std::move(*lines);
    return p;
  }
  auto items = pageItemsFromStorageJSON(*j);
  if (items) rememberParsed(*path);
  return items;
}

bool pageItemsFileParses(std::string_view hash, int page, std::string_view kind) {
  auto path = pageJSONPath(hash, page, kind);
  if (!path) return false;
  if (knownParsed(*path)) return true;
  auto data = readStoredBytes(*path);
  if (!data) return false;
  // The SAX check holds no tree and keeps no recursion, so deep nesting costs nothing.
  const auto first = data->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*data)[first] != '{' || !core::Json::accept(*data)) return false;
  if (kind == "merged" && data->size() < 256 && isSameAsNative(core::ParseJSON(*data).value_or(core::Json()))) {
    return pageItemsFileParses(hash, page, "native");
  }
  rememberParsed(*path);
  return true;
}

}  // namespace tarnwick::pdfindex
