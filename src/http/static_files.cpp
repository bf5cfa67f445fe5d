#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/core.h>

namespace tarnwick::http {

namespace {

const std::map<std::string, std::string, std::less<>>& MimeTypes() {
  static const auto* types = new std::map<std::string, std::string, std::less<>>{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return *types;
}

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

struct ByteRange {
  uint64_t start, length;
};

// Parses a single "bytes=" range against the size; nullopt for an unsatisfiable range;
// sets `multiple` for a list of ranges (served whole).
std::optional<ByteRange> ParseRange(std::string_view h, uint64_t size, bool& ignore) {
  ignore = false;
  if (h.substr(0, 6) != "bytes=") {
    ignore = true;
    return std::nullopt;
  }
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) {
    ignore = true;
    return std::nullopt;
  }
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  auto num = [](std::string_view s, uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    // Suffix range: the last y bytes.
    if (!num(b, y) || y == 0) return std::nullopt;
    if (y > size) y = size;
    return ByteRange{size - y, y};
  }
  if (!num(a, x) || x >= size) return std::nullopt;
  if (b.empty()) return ByteRange{x, size - x};
  if (!num(b, y) || y < x) return std::nullopt;
  if (y >= size) y = size - 1;
  return ByteRange{x, y - x + 1};
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ContentTypeByExtension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(file_name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto it = MimeTypes().find(ext);
  return it == MimeTypes().end() ? "application/octet-stream" : it->second;
}

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  auto at = [&](std::size_t off, std::string_view sig) { return head.substr(off, sig.size()) == sig; };
  struct Signature {
    std::size_t offset;
    std::string_view bytes;
    const char* type;
  };
  static constexpr Signature kSignatures[] = {
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xff\xd8\xff", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, "BM", "image/bmp"},
      {0, "%PDF-", "application/pdf"},
      {0, "ID3", "audio/mpeg"},
      {0, "OggS", "application/ogg"},
      {0, "\x1a\x45\xdf\xa3", "video/webm"},
      {0, "PK\x03\x04", "application/zip"},
      {0, "\x1f\x8b\x08", "application/x-gzip"},
  };
  for (const Signature& s : kSignatures) {
    if (at(s.offset, s.bytes)) return s.type;
  }
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wave";
  if (at(4, "ftyp")) return "video/mp4";
  for (unsigned char ch : head) {
    if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b) || ch == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeFile(Context& c, const std::filesystem::path& file) {
  const std::string& url_path = c.req.path;
  if (ContainsDotDot(url_path)) {
    c.w.Header().Set("X-Content-Type-Options", "nosniff");
    c.String(400, "text/plain; charset=utf-8", "invalid URL path\n");
    return;
  }
  constexpr std::string_view kIndex = "/index.html";
  if (url_path.size() >= kIndex.size() && url_path.ends_with(kIndex)) {
    std::string location = "./";
    if (!c.req.raw_query.empty()) location += "?" + c.req.raw_query;
    c.w.Header().Set("Location", location);
    c.w.WriteHeader(301);
    return;
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    c.String(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtime;
  auto& h = c.w.Header();
  h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (c.req.method == "GET" || c.req.method == "HEAD") {
    if (auto since = ParseHTTPDate(c.req.headers.Get("If-Modified-Since")); since && mtime <= *since) {
      h.Remove("Content-Type");
      h.Remove("Content-Length");
      c.w.WriteHeader(304);
      return;
    }
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeByExtension(file.filename().string()));
  h.Set("Accept-Ranges", "bytes");
  std::string range = c.req.headers.Get("Range");
  // If-Range with a date that no longer matches means the whole file.
  if (!range.empty()) {
    std::string if_range = c.req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto d = ParseHTTPDate(if_range);
      if (!d || *d != mtime) range.clear();
    }
  }
  if (!range.empty() && size > 0) {
    bool ignore = false;
    auto r = ParseRange(range, size, ignore);
    if (!ignore) {
      if (!r) {
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        c.String(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
        return;
      }
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", r->start, r->start + r->length - 1, size));
      c.w.WriteHeader(206);
      if (!c.w.SendFile(file, r->start, r->length)) c.AddError("send file: connection closed");
      return;
    }
  }
  c.w.WriteHeader(200);
  if (!c.w.SendFile(file, 0, size)) c.AddError("send file: connection closed");
}

}  // namespace tarnwick::http
