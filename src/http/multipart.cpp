#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/url/pct_string_view.hpp>

namespace tarnwick::http {

namespace {

// Bytes asked of the source per read; a spooled body is never held whole.
constexpr std::size_t kChunkBytes = 64 << 10;
// Transport padding allowed between a boundary and its line end.
constexpr std::size_t kMaxBoundaryPadding = 1024;

constexpr std::string_view kEofBeforeFirstPart = "multipart: NextPart: EOF";
constexpr std::string_view kEofInContent = "multipart: missing closing boundary";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// A header value of the form `type; name=value; name="quoted value"`. Parameter names
// are lower-cased; an RFC 5987 `name*=charset'lang'percent-encoded` parameter wins
// over the plain one of the same name.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

std::optional<std::string> DecodeExtValue(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto pct = boost::urls::make_pct_string_view(v.substr(q2 + 1));
  if (!pct) return std::nullopt;
  return pct->decode();
}

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  mt.type = Lower(Trim(v.substr(0, semi)));
  if (semi == std::string_view::npos) return mt;
  v.remove_prefix(semi + 1);

  std::map<std::string, std::string> extended;
  while (true) {
    while (!v.empty() && (IsSpace(v.front()) || v.front() == ';')) v.remove_prefix(1);
    if (v.empty()) break;
    std::size_t eq = v.find_first_of("=;");
    if (eq == std::string_view::npos || v[eq] == ';') {
      // A parameter without a value: skip it, as browsers' parsers do.
      v.remove_prefix(eq == std::string_view::npos ? v.size() : eq);
      continue;
    }
    std::string name = Lower(Trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);

    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash escapes only a special character: some clients send Windows
        // paths with bare backslashes in quoted file names.
        if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) c = v[++i];
        value.push_back(c);
      }
      if (!closed) break;  // unterminated quote: nothing after it can be trusted
      v.remove_prefix(i + 1);
    } else {
      std::size_t end = v.find(';');
      value = std::string(Trim(v.substr(0, end)));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    if (name.empty()) continue;
    if (name.back() == '*') {
      name.pop_back();
      if (auto decoded = DecodeExtValue(value)) extended.emplace(name, std::move(*decoded));
    } else {
      mt.params.emplace(std::move(name), std::move(value));  // the first one wins
    }
  }
  for (auto& [name, value] : extended) mt.params[name] = std::move(value);
  return mt;
}

// RFC 2046: 1 to 70 characters from a small set, not ending in a blank.
bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the failure (a late write error shows up here).
  core::Status Close(std::string_view context) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return core::Fail(core::SystemError(context, errno));
    return {};
  }

 private:
  int fd_;
};

core::Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("multipart: write spool file", errno));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::size_t> ReadSome(int fd, char* buf, std::size_t cap, std::string_view context) {
  while (true) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::Fail(core::SystemError(context, errno));
  }
}

}  // namespace

core::Result<std::string> MultipartPart::ReadAll() const {
  if (file.empty()) return data;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::SystemError("multipart: open spooled part", errno));
  std::string out;
  out.resize(size);
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = ReadSome(fd.get(), out.data() + got, out.size() - got, "multipart: read spooled part");
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail("multipart: spooled part is shorter than recorded");
    got += *n;
  }
  return out;
}

MultipartForm::~MultipartForm() { RemoveSpooled(); }

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : parts_(std::move(other.parts_)), spooled_(std::exchange(other.spooled_, {})) {}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    RemoveSpooled();
    parts_ = std::move(other.parts_);
    spooled_ = std::exchange(other.spooled_, {});
  }
  return *this;
}

void MultipartForm::RemoveSpooled() noexcept {
  for (const auto& p : spooled_) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  spooled_.clear();
}

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.IsFile() || p.name != name) continue;
    if (!p.IsSpooled()) return p.data;
    return p.ReadAll().value_or(std::string());
  }
  return {};
}

const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.IsFile() && p.name == name) return &p;
  }
  return nullptr;
}

// One pass over a multipart body. The unread input sits in buf_[pos_, end_); it holds
// little more than a chunk, since content is handed on as soon as it cannot be the
// start of a delimiter.
class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartSource src, const MultipartOptions& opts)
      : dash_boundary_("--" + std::string(boundary)),
        delimiter_("\r\n" + dash_boundary_),
        src_(std::move(src)),
        opts_(opts) {}

  core::Result<MultipartForm> Run() {
    auto discard = [](std::string_view) -> core::Status { return {}; };
    auto closed = ScanContent(discard, kEofBeforeFirstPart);
    if (!closed) return core::Fail(closed.error());
    while (!*closed) {
      if (form_.parts_.size() >= opts_.max_parts) return core::Fail("multipart: too many parts");
      auto headers = ReadHeaders();
      if (!headers) return core::Fail(headers.error());
      MultipartPart part = PartFromHeaders(std::move(*headers));
      PartSink sink(*this, part);
      closed = ScanContent(sink, kEofInContent);
      if (!closed) return core::Fail(closed.error());
      if (auto st = sink.fd.Close("multipart: close spool file"); !st) return core::Fail(st.error());
      form_.parts_.push_back(std::move(part));
    }
    // The epilogue is ignored: nothing after the closing delimiter is read.
    return std::move(form_);
  }

 private:
  enum class Kind { kNone, kNext, kFinal };
  struct Match {
    Kind kind = Kind::kNone;
    std::size_t end = 0;  // offset past the delimiter line
  };

  // Collects a part's content in memory, moving it to a temporary file once it grows
  // past the threshold.
  struct PartSink {
    PartSink(MultipartParser& p, MultipartPart& pt) : parser(p), part(pt) {}

    MultipartParser& parser;
    MultipartPart& part;
    Fd fd;

    core::Status operator()(std::string_view s) {
      if (s.empty()) return {};
      part.size += s.size();
      if (fd.get() < 0) {
        if (part.data.size() + s.size() <= parser.opts_.memory_part_bytes) {
          part.data.append(s);
          return {};
        }
        if (auto st = Spool(); !st) return st;
      }
      return WriteAll(fd.get(), s);
    }

    core::Status Spool() {
      std::filesystem::path dir = parser.opts_.spool_dir;
      if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec);
        if (ec) return core::Fail(core::SystemError("multipart: find temp folder", ec.value()));
      }
      std::string tmpl = (dir / "tarnwick-upload-XXXXXX").string();
      int f = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (f < 0) return core::Fail(core::SystemError("multipart: create spool file", errno));
      fd.reset(f);
      // Owned by the form from here on, so an error below still removes it.
      parser.form_.spooled_.emplace_back(tmpl);
      part.file = tmpl;
      auto st = WriteAll(fd.get(), part.data);
      std::string().swap(part.data);
      return st;
    }
  };

  std::string_view Avail() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }

  core::Status ReadChunk() {
    if (eof_) return {};
    if (pos_ > 0) {
      std::copy(buf_.begin() + pos_, buf_.begin() + end_, buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < end_ + kChunkBytes) buf_.resize(end_ + kChunkBytes);
    auto n = src_(buf_.data() + end_, kChunkBytes);
    if (!n) return core::Fail(core::Wrap(n.error(), "multipart: read body"));
    end_ += std::min(*n, kChunkBytes);
    if (*n == 0) eof_ = true;
    return {};
  }

  // Reads until at least n bytes are unread or the body has ended.
  core::Status Want(std::size_t n) {
    while (Avail().size() < n && !eof_) {
      if (auto st = ReadChunk(); !st) return st;
    }
    return {};
  }

  // What follows a boundary found at the start of the unread input, `at` being the
  // offset just past it: "--" closes the body; blanks and a line end open the next
  // part; anything else means the bytes were content after all.
  core::Result<Match> Classify(std::size_t at) {
    if (auto st = Want(at + 2); !st) return core::Fail(st.error());
    std::string_view v = Avail();
    if (v.size() <= at) return Match{};
    if (v[at] == '-') {
      if (v.size() > at + 1 && v[at + 1] == '-') return Match{Kind::kFinal, at + 2};
      return Match{};
    }
    for (std::size_t j = at;; ++j) {
      if (j >= v.size()) {
        if (j - at > kMaxBoundaryPadding) return Match{};
        if (auto st = Want(j + 2); !st) return core::Fail(st.error());
        v = Avail();
        if (j >= v.size()) return Match{};
      }
      char c = v[j];
      if (IsSpace(c)) continue;
      if (c == '\n') return Match{Kind::kNext, j + 1};
      if (c == '\r') {
        if (auto st = Want(j + 2); !st) return core::Fail(st.error());
        v = Avail();
        if (v.size() > j + 1 && v[j + 1] == '\n') return Match{Kind::kNext, j + 2};
      }
      return Match{};
    }
  }

  // Hands the bytes before the next delimiter to `sink` and consumes the delimiter
  // line. True when it was the closing delimiter. A delimiter right at the start needs
  // no line break before it (the first one of the body, or an empty part).
  template <class Sink>
  core::Result<bool> ScanContent(Sink& sink, std::string_view eof_message) {
    if (auto st = Want(dash_boundary_.size() + 2); !st) return core::Fail(st.error());
    if (Avail().starts_with(dash_boundary_)) {
      auto m = Classify(dash_boundary_.size());
      if (!m) return core::Fail(m.error());
      if (m->kind != Kind::kNone) {
        pos_ += m->end;
        return m->kind == Kind::kFinal;
      }
    }
    while (true) {
      std::string_view v = Avail();
      std::size_t i = v.find(delimiter_);
      if (i == std::string_view::npos) {
        if (eof_) return core::Fail(std::string(eof_message));
        // Keep a tail that could be the start of a delimiter split across reads.
        std::size_t n = v.size() - std::min(v.size(), delimiter_.size() - 1);
        if (auto st = sink(v.substr(0, n)); !st) return core::Fail(st.error());
        pos_ += n;
        if (auto st = ReadChunk(); !st) return core::Fail(st.error());
        continue;
      }
      if (auto st = sink(v.substr(0, i)); !st) return core::Fail(st.error());
      pos_ += i;
      auto m = Classify(delimiter_.size());
      if (!m) return core::Fail(m.error());
      if (m->kind == Kind::kNone) {
        if (auto st = sink(Avail().substr(0, 1)); !st) return core::Fail(st.error());
        pos_ += 1;
        continue;
      }
      pos_ += m->end;
      return m->kind == Kind::kFinal;
    }
  }

  // The header block up to its empty line; CRLF or bare LF line ends.
  core::Result<Headers> ReadHeaders() {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t total = 0;
    while (true) {
      std::size_t scanned = 0, nl;
      while (true) {
        std::string_view v = Avail();
        nl = v.find('\n', scanned);
        if (nl != std::string_view::npos) break;
        if (total + v.size() > kMaxPartHeaderBytes) return core::Fail("multipart: part header block too large");
        if (eof_) return core::Fail("multipart: unexpected eof in part headers");
        scanned = v.size();
        if (auto st = ReadChunk(); !st) return core::Fail(st.error());
      }
      total += nl + 1;
      if (total > kMaxPartHeaderBytes) return core::Fail("multipart: part header block too large");
      std::string line(Avail().substr(0, nl));
      pos_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;

      if (IsSpace(line.front())) {
        // An obsolete folded line continues the previous field.
        if (fields.empty()) return core::Fail("multipart: malformed part header line");
        fields.back().second += ' ';
        fields.back().second += Trim(line);
        continue;
      }
      std::size_t colon = line.find(':');
      std::string_view name = std::string_view(line).substr(0, colon);
      if (colon == std::string::npos || name.empty() ||
          name.find_first_of(" \t") != std::string_view::npos) {
        return core::Fail("multipart: malformed part header line");
      }
      fields.emplace_back(std::string(name), std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
    Headers h;
    for (auto& [k, v] : fields) h.Add(k, v);
    return h;
  }

  static MultipartPart PartFromHeaders(Headers headers) {
    MultipartPart part;
    MediaType cd = ParseMediaType(headers.Get("Content-Disposition"));
    part.name = cd.Param("name");
    part.filename = cd.Param("filename");
    // Only the base name: a client may send a whole local path.
    if (std::size_t slash = part.filename.find_last_of("/\\"); slash != std::string::npos) {
      part.filename.erase(0, slash + 1);
    }
    part.content_type = headers.Get("Content-Type");
    part.headers = std::move(headers);
    return part;
  }

  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary
  MultipartSource src_;
  const MultipartOptions& opts_;
  std::vector<char> buf_;  // unread input is [pos_, end_)
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  MultipartForm form_;
};

core::Result<std::string> MultipartBoundary(std::string_view content_type) {
  MediaType mt = ParseMediaType(content_type);
  if (mt.type != "multipart/form-data") return core::Fail("request Content-Type isn't multipart/form-data");
  std::string boundary = mt.Param("boundary");
  if (!ValidBoundary(boundary)) return core::Fail("no multipart boundary param in Content-Type");
  return boundary;
}

core::Result<MultipartForm> ParseMultipart(std::string_view boundary, MultipartSource read,
                                           MultipartOptions opts) {
  if (!ValidBoundary(boundary)) return core::Fail("multipart: invalid boundary");
  MultipartParser parser(boundary, std::move(read), opts);
  return parser.Run();
}

core::Result<MultipartForm> ParseMultipartForm(const Request& req, MultipartOptions opts) {
  auto boundary = MultipartBoundary(req.headers.Get("Content-Type"));
  if (!boundary) return core::Fail(boundary.error());

  if (req.body_file.empty()) {
    std::string_view rest = req.body;
    return ParseMultipart(*boundary, [&rest](char* buf, std::size_t cap) -> core::Result<std::size_t> {
      std::size_t n = std::min(cap, rest.size());
      std::copy_n(rest.data(), n, buf);
      rest.remove_prefix(n);
      return n;
    }, std::move(opts));
  }

  Fd fd(::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::SystemError("multipart: open request body", errno));
  return ParseMultipart(*boundary, [&fd](char* buf, std::size_t cap) {
    return ReadSome(fd.get(), buf, cap, "spooled request body");
  }, std::move(opts));
}

}  // namespace tarnwick::http
