/*
 * Answers a request with a file from disk. ServeFile checks the URL path, the short ServeContent
 * reads size and time with stat, and the long ServeContent, which a caller that knows both can
 * enter directly, lets the date headers choose between 412, 304 and a body before the Range header
 * decides how much is sent. A whole file or a single range goes through the reply's SendFile;
 * several ranges go through SendRanges, which reads the file itself. Reply headers are set before
 * WriteHeader or String is called. The type helpers look only at names or leading bytes and keep
 * no state.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "core/ids.h"

namespace tarnwick::http {

namespace {

const std::map<std::string, std::string, std::less<>>& MimeTypes() {
  // Allocated once and never freed, so the table stays usable while the process exits. Keys are
  // lower case with the dot; a new entry has to follow that, because the lookup lower-cases the
  // extension first.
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
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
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

// True only when a whole segment is "..": "/a/../b" matches, "/a..b" does not. A backslash
// separates segments just as a slash does.
bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last segment, as in "/a/..", is compared too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Accepts only the form FormatHTTPDate writes, with nothing after "GMT". Empty or malformed text
// gives nullopt, which the callers treat as a condition that was not sent or does not match.
std::optional<std::time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // The text is in GMT, so timegm is needed; mktime would shift the result by the local time zone.
  return timegm(&tm);
}

// Ranges made by ParseRanges have a length of at least 1 and end within the file; contentRange
// relies on the first.
struct ByteRange {
  uint64_t start, length;
};

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
  bool ignore = false;          // not a byte range: the whole file
  bool unsatisfiable = false;   // 416
  // In the order the client asked, neither sorted nor merged, so they may overlap.
  std::vector<ByteRange> ranges;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole of `s` has to be decimal digits: an empty string, a sign, "12x" or a value beyond 64
// bits all fail.
bool parseNumber(std::string_view s, uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "bytes=" followed by comma-separated "a-b", "a-" or "-n". A malformed spec fails the
// whole header; specs that start past the end are dropped, and none left is a 416.
RangeRequest ParseRanges(std::string_view h, uint64_t size) {
  RangeRequest out;
  if (h.substr(0, 6) != "bytes=") {
    out.ignore = true;
    return out;
  }
  h.remove_prefix(6);
  bool any_spec = false;
  while (true) {
    // Without a further comma this is npos, and substr then takes the rest of the header as the
    // last spec.
    const std::size_t comma = h.find(',');
    const std::string_view spec = trimBlanks(h.substr(0, comma));
    // Empty list items, as in "bytes=0-1,,5-6", are passed over.
    if (!spec.empty()) {
      any_spec = true;
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {false, true, {}};
      const std::string_view a = trimBlanks(spec.substr(0, dash)), b = trimBlanks(spec.substr(dash + 1));
      uint64_t x = 0, y = 0;
      if (a.empty()) {
        // Suffix range: the last y bytes.
        if (!parseNumber(b, y)) return {false, true, {}};
        // Asking for more than the file holds means the whole file. With 1000 bytes, "-50" gives
        // start 950 and length 50, while "-0" adds no range.
        if (y > size) y = size;
        if (y > 0) out.ranges.push_back({size - y, y});
      } else {
        if (!parseNumber(a, x)) return {false, true, {}};
        if (b.empty()) {
          // The test for 0 keeps size - 1 from wrapping around.
          y = size == 0 ? 0 : size - 1;
        } else if (!parseNumber(b, y) || y < x) {
          return {false, true, {}};
        }
        // Positions count from 0 and the end is inclusive. With 1000 bytes, "900-2000" is cut to
        // 900-999, length 100, and "1000-" is dropped.
        if (x < size) {
          if (y >= size) y = size - 1;
          out.ranges.push_back({x, y - x + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (!any_spec || out.ranges.empty()) out.unsatisfiable = true;
  return out;
}

// The header names the last byte, not the one after it: start 950 and length 50 of 1000 give
// "bytes 950-999/1000". A length of 0 would wrap, so it must not be passed in.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The part headers of one range of a "multipart/byteranges" body; the first part has no
// line break before its delimiter.
std::string partHead(const std::string& boundary, const ByteRange& r, uint64_t size,
                     const std::string& content_type, bool first) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                     first ? "" : "\r\n", boundary, contentRange(r, size), content_type);
}

// Several ranges as one "multipart/byteranges" body, streamed from the file.
void SendRanges(Context& c, const std::filesystem::path& file, uint64_t size,
                const std::vector<ByteRange>& ranges) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    c.String(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  auto& h = c.w.Header();
  // Read before the header is replaced below: the file's own type belongs in the part headers, the
  // multipart type on the reply.
  const std::string content_type = h.Get("Content-Type");
  const std::string boundary = core::RandomHex(15);
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  uint64_t total = tail.size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Content-Length has to match the body exactly, so the part headers are built here with the
    // same arguments as in the sending loop.
    total += partHead(boundary, ranges[i], size, content_type, i == 0).size() + ranges[i].length;
  }
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  c.w.WriteHeader(206);
  bool ok = c.w.Flush();
  std::string buf;
  for (std::size_t i = 0; ok && i < ranges.size(); ++i) {
    ok = c.w.Write(partHead(boundary, ranges[i], size, content_type, i == 0));
    if (ok && fseeko(f, static_cast<off_t>(ranges[i].start), SEEK_SET) != 0) ok = false;
    for (uint64_t left = ranges[i].length; ok && left > 0;) {
      // At most 64 KiB are held in memory at a time: a range of 150000 bytes is read as 65536,
      // 65536 and 18928. A short read is fine, since only what was read is taken off `left`.
      buf.resize(static_cast<std::size_t>(std::min<uint64_t>(left, 64 * 1024)));
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) {
        ok = false;  // the file shrank: the reply cannot be completed
        break;
      }
      left -= n;
      ok = c.w.Write(std::string_view(buf.data(), n));
    }
  }
  std::fclose(f);
  if (ok) ok = c.w.Write(tail) && c.w.Flush();
  // The status and length are already set by now, so a failure can only be recorded, not turned
  // into an error reply.
  if (!ok) c.AddError("send file: connection closed");
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string MimeTypeByExtension(std::string_view file_name) {
  const auto sep = file_name.find_last_of("/\\");
  const auto dot = file_name.rfind('.');
  // A dot before the last separator belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  std::string ext(file_name.substr(dot));
  // tolower is defined only for unsigned char values and EOF, hence the parameter type.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto it = MimeTypes().find(ext);
  return it == MimeTypes().end() ? std::string() : it->second;
}

std::string ContentTypeByExtension(std::string_view file_name) {
  std::string type = MimeTypeByExtension(file_name);
  return type.empty() ? "application/octet-stream" : type;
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
    // Tab, line feed, carriage return, form feed and escape (0x1b) may occur in text. Bytes from
    // 0x80 up pass as well, so UTF-8 counts as text.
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
    // The relative target leads to the directory of the request: "/docs/index.html" goes to
    // "/docs/". The query is carried over.
    std::string location = "./";
    if (!c.req.raw_query.empty()) location += "?" + c.req.raw_query;
    c.w.Header().Set("Location", location);
    c.w.WriteHeader(301);
    return;
  }
  ServeContent(c, file);
}

void ServeContent(Context& c, const std::filesystem::path& file) {
  struct stat st{};
  // Whatever makes stat fail is answered like a missing file, and so is a directory.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    c.String(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  ServeContent(c, file, static_cast<uint64_t>(st.st_size), st.st_mtime);
}

void ServeContent(Context& c, const std::filesystem::path& file, uint64_t size, std::time_t mtime,
                  std::shared_ptr<const OpenFile> open) {
  // Moves `open` away, so it may run only once per call; each path below that uses it returns
  // right after.
  auto send = [&](uint64_t offset, uint64_t length) {
    const bool ok = open ? c.w.SendFile(std::move(open), offset, length) : c.w.SendFile(file, offset, length);
    if (!ok) c.AddError("send file: connection closed");
  };
  auto& h = c.w.Header();
  // Set first so that the 412 and 304 replies carry it too.
  h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (auto since = ParseHTTPDate(c.req.headers.Get("If-Unmodified-Since")); since && mtime > *since) {
    c.w.WriteHeader(412);
    return;
  }
  if (c.req.method == "GET" || c.req.method == "HEAD") {
    // Both sides are whole seconds, so a client that sends back the Last-Modified it got compares
    // equal and gets the 304.
    if (auto since = ParseHTTPDate(c.req.headers.Get("If-Modified-Since")); since && mtime <= *since) {
      h.Remove("Content-Type");
      h.Remove("Content-Length");
      c.w.WriteHeader(304);
      return;
    }
  }
  // Has to come before the range handling, because SendRanges copies this type into its parts.
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeByExtension(file.filename().string()));
  h.Set("Accept-Ranges", "bytes");
  std::string range = c.req.headers.Get("Range");
  // If-Range with a date that no longer matches means the whole file.
  if (!range.empty()) {
    std::string if_range = c.req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto d = ParseHTTPDate(if_range);
      // The date must be equal, not just newer. An entity tag does not parse as a date and so also
      // leads to the whole file.
      if (!d || *d != mtime) range.clear();
    }
  }
  // An empty file has no byte a range could name, so it is answered with 200.
  if (!range.empty() && size > 0 && (c.req.method == "GET" || c.req.method == "HEAD")) {
    RangeRequest r = ParseRanges(range, size);
    uint64_t asked = 0;
    // For a 1000-byte file "0-799,200-999" adds up to 1600, more than the file, and falls through
    // to the 200 below.
    for (const ByteRange& b : r.ranges) asked += b.length;
    if (r.unsatisfiable) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      c.String(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return;
    }
    // Ranges that add up to more than the file (overlaps, many small pieces) get the
    // file once instead of a reply larger than it.
    if (!r.ignore && asked <= size) {
      if (r.ranges.size() == 1) {
        h.Set("Content-Range", contentRange(r.ranges[0], size));
        c.w.WriteHeader(206);
        send(r.ranges[0].start, r.ranges[0].length);
        return;
      }
      SendRanges(c, file, size, r.ranges);
      return;
    }
  }
  c.w.WriteHeader(200);
  send(0, size);
}

}  // namespace tarnwick::http
