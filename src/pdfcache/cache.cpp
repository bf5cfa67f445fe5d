/*
 * Builds the paths of the page image cache and creates its folders. Each path function extends the
 * one above it, from the data directory down to a render folder's tiles, so a change to one level
 * moves everything below it. Text from callers passes through SafeSegment before it becomes a
 * folder name. The path functions only compute; a caller runs the Ensure functions before writing
 * into a folder.
 */
#include "pdfcache/cache.h"

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/path.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"

namespace tarnwick::pdfcache {

namespace fs = std::filesystem;

namespace {

// Part of the folder name whenever the caller gives no renderer version, so changing it makes
// those renders look absent.
constexpr std::string_view kDefaultRenderer = "pdfium-v1";

core::Status makeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::FileError("mkdir", dir, ec.value()));
  return {};
}

}  // namespace

fs::path CacheDir() {
  std::string dir(core::TrimSpace(filesys::DataDir().string()));
  if (dir.empty()) dir = "data";
  return fs::path(dir) / "cache";
}

fs::path Root() { return CacheDir() / "pdf"; }

fs::path ResourceDir(std::string_view hash) { return Root() / SafeSegment(hash); }

// Page 7 at width 1200, dpi 144, rotation 90 and a blank renderer gives
// pages/0007/scale-w1200-dpi144/rotation-90/renderer-pdfium-v1. Four digits are a minimum: page
// 12345 keeps all five.
fs::path PageRenderDir(std::string_view hash, int page, int width, int dpi, int rotation,
                       std::string_view renderer_version) {
  return ResourceDir(hash) / "pages" / fmt::format("{:04d}", page) / fmt::format("scale-w{}-dpi{}", width, dpi) /
         fmt::format("rotation-{}", rotation) /
         ("renderer-" + SafeSegment(firstNonEmpty({renderer_version, kDefaultRenderer})));
}

fs::path PageRenderDir(const RenderKey& k) {
  return PageRenderDir(k.PDFHash, k.Page, k.Width, k.DPI, k.Rotation, k.RendererVersion);
}

fs::path PageImagePath(const RenderKey& key, std::string_view ext) {
  return PageRenderDir(key) / ("page" + normalizeExt(ext));
}

fs::path PageImageMetaPath(const RenderKey& key) { return PageRenderDir(key) / "page.image.json"; }

fs::path TileDir(const RenderKey& key) { return PageRenderDir(key) / "tiles"; }

fs::path IndexDir(std::string_view hash) { return ResourceDir(hash) / "index"; }

// Folders that already exist count as success, so this can be repeated. The first failure ends it
// and leaves the folders made so far.
core::Status EnsureResourceDirs(std::string_view hash) {
  const fs::path base = ResourceDir(hash);
  for (const fs::path& d : {base, base / "pages", base / "thumbs", base / "text" / "native", base / "text" / "ocr",
                            base / "outline", IndexDir(hash)}) {
    if (auto st = makeDir(d); !st) return st;
  }
  return {};
}

core::Status EnsurePageRenderDirs(const RenderKey& key) {
  if (auto st = EnsureResourceDirs(key.PDFHash); !st) return st;
  if (auto st = makeDir(PageRenderDir(key)); !st) return st;
  return makeDir(TileDir(key));
}

core::Status WriteJSONAtomic(const fs::path& path, const core::OrderedJson& value) {
  if (auto st = makeDir(path.parent_path()); !st) return st;
  return core::AtomicWriteJSON(path, value, 0644);
}

// "a/../b" becomes "a___b": one "_" for each slash and one for the pair of dots. Single dots stay,
// so "v1.2" is unchanged and "..." becomes "_.".
std::string SafeSegment(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  if (t.empty()) return "_";
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '/' || c == '\\' || c == ':') {
      out.push_back('_');
    } else if (c == '.' && i + 1 < t.size() && t[i + 1] == '.') {
      out.push_back('_');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string normalizeExt(std::string_view ext) {
  const std::string_view e = core::TrimSpace(ext);
  if (e.empty()) return ".bin";
  if (e.front() == '.') return std::string(e);
  return "." + std::string(e);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view s = core::TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

}  // namespace tarnwick::pdfcache
