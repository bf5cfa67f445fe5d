/*
 * Keeps sync objects on a WebDAV server, one HTTP exchange per step. newWebDAVWorkspaceSyncStore
 * checks the settings and splits the base URL into origin, decoded path and query, which
 * URLForPath joins again for each request. Upload, Download and Delete turn the key into a URL,
 * authorize the request and pass it to Send, which repeats it while the path is locked. Upload
 * first runs ensureObjectDirectory, which skips the folders already in folders_, a set that calls
 * running side by side share under folders_mu_.
 */
#include "sync/webdav_store.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>

#include "core/base64.h"
#include "core/unicode.h"
#include "http/server.h"
#include "sync/keys.h"

namespace tarnwick::sync {

namespace {

constexpr int kLockedRetries = 6;  // 423 answers waited out: 20 ms doubling, 1.3 s in all

core::Error WebDAVRequestError(const httpclient::ResponseHead& head, std::string_view excerpt) {
  return core::MakeError("WebDAV 请求失败：" + ResponseStatusText(head, excerpt));
}

}  // namespace

// The pieces are views into `path`, so that text must outlive the result. The end of the path
// counts as a slash, which lets the loop yield the last piece too: "a//b/./c" gives a, b and c.
std::vector<std::string_view> cleanPathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = slash + 1;
  }
  return out;
}

std::string joinURLPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    for (std::string_view piece : cleanPathSegments(part)) {
      out += '/';
      out += piece;
    }
  }
  return out.empty() ? "/" : out;
}

// Takes decoded text, because "%" itself is encoded: "a b" becomes "a%20b", but "a%20b" would
// become "a%2520b". "?" and "#" are encoded too, so a name holding them cannot start a query or
// fragment.
std::string EscapeWebDAVPath(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (core::ToLower(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

core::Result<std::unique_ptr<webDAVWorkspaceSyncStore>> newWebDAVWorkspaceSyncStore(
    std::string_view url, std::string_view username, std::string_view remote_path, std::string_view password) {
  const std::string_view trimmed = core::TrimSpace(url);
  if (trimmed.empty()) return core::Fail("WebDAV 地址不能为空", std::string(core::kInvalid));
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    return core::Fail("WebDAV 地址无效", std::string(core::kInvalid));
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return core::Fail("WebDAV 仅支持 http 或 https", std::string(core::kInvalid));
  const std::string_view user = core::TrimSpace(username);
  if (user.empty()) return core::Fail("WebDAV 账号不能为空", std::string(core::kInvalid));
  // Trimming serves only to find a blank password; it is stored as given, spaces included, while
  // the user name is stored trimmed.
  if (core::TrimSpace(password).empty()) return core::Fail("WebDAV 密码不能为空", std::string(core::kInvalid));
  // Basic authentication over plain http hands the password to everyone on the way; only
  // this machine's own server may be reached that way.
  if (scheme == "http" && !IsLoopbackHost(parsed->encoded_host())) {
    return core::Fail("WebDAV 明文 http 仅允许连接本机，请使用 https", std::string(core::kInvalid));
  }
  std::string path(core::TrimSpace(remote_path));
  if (path.empty()) path = kDefaultWebDAVRemotePath;
  for (std::string_view piece : cleanPathSegments(path)) {
    if (piece == "..") return core::Fail("WebDAV 远端目录无效", std::string(core::kInvalid));
  }

  std::unique_ptr<webDAVWorkspaceSyncStore> store(new webDAVWorkspaceSyncStore);
  store->origin_ = scheme + "://" + std::string(parsed->encoded_host_and_port());
  // path() is percent-decoded, as EscapeWebDAVPath needs it; the encoded form would be escaped
  // twice. The query stays encoded because URLForPath appends it unchanged.
  store->base_path_ = parsed->path();
  if (parsed->has_query()) store->query_ = "?" + std::string(parsed->encoded_query());
  store->remote_path_ = std::move(path);
  store->username_ = std::string(user);
  store->password_ = std::string(password);
  store->auth_header_ = "Basic " + core::Base64Encode(store->username_ + ":" + store->password_);
  return store;
}

// Base path "/dav", remote path "/Kavrix" and key "a/b c.json" give "/dav/Kavrix/a/b%20c.json",
// then the base URL's query. ".." fails in any part, since it would lead out of the folder.
core::Result<std::string> webDAVWorkspaceSyncStore::URLForPath(const std::vector<std::string_view>& parts) const {
  std::string path;
  for (std::string_view part : parts) {
    for (std::string_view piece : cleanPathSegments(part)) {
      if (piece == "..") return core::Fail("invalid sync remote key: " + std::string(part), std::string(core::kInvalid));
      path += '/';
      path += piece;
    }
  }
  if (path.empty()) path = "/";
  return origin_ + EscapeWebDAVPath(path) + query_;
}

core::Result<std::string> webDAVWorkspaceSyncStore::objectURL(std::string_view key) const {
  if (auto st = CheckRemoteKey(key); !st) return core::Fail(st.error());
  return URLForPath({base_path_, remote_path_, key});
}

// Call it once per request: the header is appended, not replaced, and the redirect policy is
// overwritten.
void webDAVWorkspaceSyncStore::authorize(httpclient::Request& req) const {
  req.headers.emplace_back("Authorization", auth_header_);
  // The credential never follows a redirect to another host or down to plain http.
  req.redirects = httpclient::RedirectPolicy::kSameOrigin;
}

core::Result<httpclient::ResponseHead> webDAVWorkspaceSyncStore::Send(const core::Context& ctx,
                                                                      httpclient::Request& req,
                                                                      const httpclient::BodyFn& on_body) {
  // At most six sends, with waits of 20, 40, 80, 160 and 320 ms between them, 620 ms together.
  // After the sixth, a 423 goes back to the caller like any other status.
  std::chrono::milliseconds wait{20};
  for (int attempt = 0;; ++attempt) {
    // The send before may have used up the body, so it has to start again at its first byte.
    if (attempt > 0 && req.body_source) {
      if (auto st = req.body_source->rewind(); !st) return core::Fail(st.error());
    }
    ++requests_;
    auto head = httpclient::Stream(ctx, req, [&](const httpclient::ResponseHead& h, std::string_view piece) {
      // The body of a 423 that will be retried is kept from on_body; its text would otherwise land
      // in the caller's excerpt or sink ahead of the real answer. On the last attempt it passes,
      // so the error can quote it.
      if (h.status == 423 && attempt + 1 < kLockedRetries) return false;
      return on_body(h, piece);
    });
    if (!head || head->status != 423 || attempt + 1 >= kLockedRetries) return head;
    if (ctx.WaitFor(wait)) return core::Fail(*ctx.Err());
    wait *= 2;
  }
}

// A failed PUT does not tell which level is gone, so the whole set is emptied; folders that still
// exist cost one more MKCOL each.
void webDAVWorkspaceSyncStore::ForgetFolders() {
  std::lock_guard lock(folders_mu_);
  folders_.clear();
}

// Remote path "/Kavrix" and key "a/b/x.json" give the levels Kavrix, Kavrix/a and Kavrix/a/b. The
// key's last piece is the object itself, and the base URL's own path is taken to exist.
core::Status webDAVWorkspaceSyncStore::ensureObjectDirectory(const core::Context& ctx, std::string_view key) {
  std::vector<std::string_view> levels = cleanPathSegments(remote_path_);
  std::string_view folder = key;
  while (folder.starts_with('/')) folder.remove_prefix(1);
  std::string dir(folder.substr(0, std::min(folder.size(), folder.find_last_of("/\\"))));
  if (folder.find_last_of("/\\") == std::string_view::npos) dir.clear();
  // This has to precede the split: `levels` holds views into `dir`, which must not change
  // afterwards.
  std::replace(dir.begin(), dir.end(), '\\', '/');
  for (std::string_view piece : cleanPathSegments(dir)) levels.push_back(piece);

  std::string so_far;
  for (std::string_view level : levels) {
    if (!so_far.empty()) so_far += '/';
    so_far += level;
    auto url = URLForPath({base_path_, so_far});
    if (!url) return core::Fail(url.error());
    {
      // The lock is released before the request goes out, so two calls may ask for one folder at
      // once; the answer for an existing folder is accepted below.
      std::lock_guard lock(folders_mu_);
      if (folders_.contains(*url)) continue;
    }
    httpclient::Request req;
    req.method = "MKCOL";
    req.url = *url;
    authorize(req);
    // An existing folder may answer with a redirect; that answer is the one wanted.
    req.redirects = httpclient::RedirectPolicy::kNone;
    auto head = Send(ctx, req, [](const httpclient::ResponseHead&, std::string_view) { return false; });
    if (!head) return core::Fail(head.error());
    switch (head->status) {
      case 200: case 201: case 301: case 302: case 405: {
        std::lock_guard lock(folders_mu_);
        folders_.insert(*url);
        break;
      }
      default:
        return core::Fail("WebDAV 创建目录失败：" + http::ReasonPhrase(head->status));
    }
  }
  return {};
}

core::Result<int64_t> webDAVWorkspaceSyncStore::Upload(const core::Context& ctx, std::string_view key,
                                                       const std::filesystem::path& local_path,
                                                       std::string_view content_type) {
  auto url = objectURL(key);
  if (!url) return core::Fail(url.error());
  // At most two passes. Each opens the file anew, so the second PUT has a fresh body and an empty
  // excerpt.
  for (int pass = 0;; ++pass) {
    if (auto st = ensureObjectDirectory(ctx, key); !st) return core::Fail(st.error());
    auto file = UploadFile::Open(local_path);
    if (!file) return core::Fail(file.error());
    httpclient::Request req;
    req.method = "PUT";
    req.url = *url;
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
    req.body_source = file->Body();
    authorize(req);
    ResponseExcerpt excerpt;
    auto head = Send(ctx, req, [&](const httpclient::ResponseHead&, std::string_view piece) { return excerpt.Add(piece); });
    if (!head) return core::Fail(head.error());
    if (head->status == 200 || head->status == 201 || head->status == 204) return file->Size();
    // A folder this run made may have gone since (another device's clean-up): make the
    // folders again, once.
    if (pass == 0 && (head->status == 409 || head->status == 404)) {
      // Without this, ensureObjectDirectory would find the levels in folders_ and send nothing on
      // the second pass.
      ForgetFolders();
      continue;
    }
    return core::Fail(WebDAVRequestError(*head, excerpt.text));
  }
}

core::Result<workspaceSyncRemoteObject> webDAVWorkspaceSyncStore::Download(const core::Context& ctx,
                                                                           std::string_view key) {
  auto url = objectURL(key);
  if (!url) return core::Fail(url.error());
  httpclient::Request req;
  req.url = *url;
  authorize(req);
  DownloadSink sink;
  auto head = Send(ctx, req, [&](const httpclient::ResponseHead& h, std::string_view piece) { return sink.Add(h, piece); });
  if (!head) return core::Fail(head.error());
  if (head->status >= 200 && head->status <= 299) return sink.Finish(*head);
  // A missing object gets its own error, so that callers can tell it from a failed request.
  if (head->status == 404 || head->status == 410) return core::Fail(errWorkspaceSyncRemoteNotFound());
  return core::Fail(WebDAVRequestError(*head, sink.excerpt()));
}

core::Status webDAVWorkspaceSyncStore::Delete(const core::Context& ctx, std::string_view key) {
  auto url = objectURL(key);
  if (!url) return core::Fail(url.error());
  httpclient::Request req;
  req.method = "DELETE";
  req.url = *url;
  authorize(req);
  ResponseExcerpt excerpt;
  auto head = Send(ctx, req, [&](const httpclient::ResponseHead&, std::string_view piece) { return excerpt.Add(piece); });
  if (!head) return core::Fail(head.error());
  switch (head->status) {
    // An object already gone counts as deleted, so a delete can be repeated.
    case 200: case 202: case 204: case 404: case 410: return {};
    default: return core::Fail(WebDAVRequestError(*head, excerpt.text));
  }
}

}  // namespace tarnwick::sync
