/*
 * Stores sync objects in an S3 bucket over HTTP, signing each request with AWS Signature Version
 * 4. newS3WorkspaceSyncStore checks the settings once; Download, Upload and Delete then all go
 * through doSignedRequest, which gets the address from objectURL and the signature from
 * authorizationHeader, and streams the body. What is signed must be what is sent: escaped path,
 * host, header values and payload hash, or the server refuses the request. Apart from the request
 * counter, these methods leave the store's fields as creation set them.
 */
#include "sync/s3_store.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/hash.h"
#include "core/time_format.h"
#include "core/unicode.h"

namespace tarnwick::sync {

namespace {

// Signed and sent as the payload hash of GET and DELETE, which carry no body.
constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte of 0x80 or more does not become a negative index: 0xAF gives "af".
  // The signature has to be in lower-case digits.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string AmzDate() {
  const core::CivilTime t = core::ToCivil(core::Now(), /*utc=*/true);
  // UTC with fixed widths, so that March 5 reads "0305"; authorizationHeader relies on the first
  // eight characters being the date.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// "x-amz-content-sha256" → "X-Amz-Content-Sha256".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

core::Error S3Error(const httpclient::ResponseHead& head, std::string_view excerpt) {
  return core::MakeError("S3 请求失败：" + ResponseStatusText(head, excerpt));
}

bool Success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string S3RegionalEndpoint(std::string_view region) { return "https://s3." + std::string(region) + ".amazonaws.com"; }

// Works byte by byte, so each byte of a UTF-8 character gets its own escape. "a b+c" becomes
// "/a%20b%2Bc". A "%" is escaped too, so a path must pass through here only once. "/" is kept as
// the separator.
std::string s3EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 1);
  for (unsigned char c : path) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

// A bucket name cannot be put in front of an IP address as a host label, so such hosts need the
// bucket in the path. An IPv6 address has to come without its brackets, which inet_pton does not
// accept.
bool endpointRequiresPathStyle(std::string_view host_name) {
  if (host_name.empty() || host_name == "localhost") return true;
  const std::string h(host_name);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

std::string canonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : core::TrimSpace(value)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    // A run of blanks becomes one space, written only when another character follows: "a;  b" with
    // two spaces is signed as "a; b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The result is raw bytes that may include NUL, hence the explicit length. s3SigningKey feeds
  // them on as the next key; only the final signature is turned into hex.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Each digest is the key of the next step, in the fixed order date, region, service, terminator.
// Date and region must be the ones in the credential scope, or the signature does not match.
std::string s3SigningKey(std::string_view secret, std::string_view date, std::string_view region) {
  std::string key = hmacSHA256("AWS4" + std::string(secret), date);
  key = hmacSHA256(key, region);
  key = hmacSHA256(key, "s3");
  return hmacSHA256(key, "aws4_request");
}

S3Signature authorizationHeader(const S3SignInput& in) {
  S3Signature sig;
  sig.headers = {{"host", in.host}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.amz_date}};
  if (!in.content_type.empty()) sig.headers.emplace_back("content-type", in.content_type);
  // The canonical request needs the headers sorted by name, and the signed list in the same order:
  // with a content type that is "content-type;host;x-amz-content-sha256;x-amz-date". The names are
  // already lower case, as the format requires.
  std::sort(sig.headers.begin(), sig.headers.end());
  std::string canonical_headers;
  for (const auto& [name, value] : sig.headers) {
    canonical_headers += name + ":" + canonicalHeaderValue(value) + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers += ';';
    sig.signed_headers += name;
  }
  // The empty line after the path stands for the query string, as these requests have none. Each
  // header line already ends in a newline, so the one added after them makes the required blank
  // line.
  sig.canonical_request = in.method + "\n" + in.canonical_uri + "\n\n" + canonical_headers + "\n" +
                          sig.signed_headers + "\n" + in.payload_hash;
  // Cut from the timestamp instead of reading the clock again, so the scope and the timestamp
  // agree even around midnight.
  const std::string date = in.amz_date.substr(0, 8);
  const std::string scope = date + "/" + in.region + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + core::SHA256Hex(sig.canonical_request);
  const std::string signature = Hex(hmacSHA256(s3SigningKey(in.secret_key, date, in.region), to_sign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + in.access_key_id + "/" + scope +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + signature;
  return sig;
}

core::Result<std::unique_ptr<s3WorkspaceSyncStore>> newS3WorkspaceSyncStore(
    std::string_view secret_key, std::string_view endpoint, std::string_view region, std::string_view bucket,
    std::string_view prefix, std::string_view access_key_id, bool force_path_style) {
  const std::string_view b = core::TrimSpace(bucket);
  if (b.empty()) return core::Fail("S3 Bucket 不能为空", std::string(core::kInvalid));
  const std::string_view access = core::TrimSpace(access_key_id);
  if (access.empty()) return core::Fail("S3 Access Key ID 不能为空", std::string(core::kInvalid));
  // The trim serves only this test for blank; the key is stored and signed with exactly as given.
  if (core::TrimSpace(secret_key).empty()) return core::Fail("S3 Secret Key 不能为空", std::string(core::kInvalid));
  std::string r(core::TrimSpace(region));
  if (r.empty()) r = "us-east-1";
  std::string sign_region = r;
  std::string ep(core::TrimSpace(endpoint));
  if (ep.empty()) {
    // "auto" gets a signing region of its own only when no endpoint is given; with a custom
    // endpoint it stays "auto" in the signature.
    if (r == "auto") {
      ep = kS3GlobalEndpoint;
      sign_region = "us-east-1";
    } else {
      ep = S3RegionalEndpoint(r);
    }
  }
  auto parsed = boost::urls::parse_uri(ep);
  // An endpoint needs both a scheme and a host, so a bare host name is refused here.
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    return core::Fail("S3 Endpoint 无效", std::string(core::kInvalid));
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return core::Fail("S3 Endpoint 仅支持 http 或 https", std::string(core::kInvalid));

  std::unique_ptr<s3WorkspaceSyncStore> store(new s3WorkspaceSyncStore);
  store->endpoint_ = ep;
  store->scheme_ = scheme;
  // The user info of an endpoint is never sent: the signature is the credential.
  store->host_ = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                      : std::string(parsed->encoded_host());
  // Keeps the port, and the brackets of an IPv6 address, for the URL and the Host header; host_
  // goes without them for the path-style test.
  store->host_port_ = std::string(parsed->encoded_host_and_port());
  store->sign_region_ = sign_region;
  store->bucket_ = std::string(b);
  // Without outer slashes the prefix joins a key with exactly one "/", and a prefix of only
  // slashes counts as none.
  store->prefix_ = TrimSlashes(core::TrimSpace(prefix));
  store->access_key_id_ = std::string(access);
  store->secret_key_ = std::string(secret_key);
  store->force_path_style_ = force_path_style;
  return store;
}

core::Result<s3WorkspaceSyncStore::ObjectURL> s3WorkspaceSyncStore::objectURL(std::string_view key) const {
  if (auto st = CheckRemoteKey(key); !st) return core::Fail(st.error());
  while (key.starts_with('/')) key.remove_prefix(1);
  std::string full = prefix_.empty() ? std::string(key) : prefix_ + "/" + std::string(key);
  std::string_view trimmed = full;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  ObjectURL out;
  std::string path;
  // With bucket "b1", prefix "backup", key "/latest.json" and endpoint host "store:9000", path
  // style gives host "store:9000" and path "/b1/backup/latest.json"; the other style gives host
  // "b1.store:9000" and path "/backup/latest.json".
  if (force_path_style_ || endpointRequiresPathStyle(host_)) {
    out.host = host_port_;
    path = "/" + TrimSlashes(bucket_) + "/" + std::string(trimmed);
  } else {
    out.host = bucket_ + "." + host_port_;
    path = "/" + std::string(trimmed);
  }
  out.canonical_uri = s3EscapePath(path);
  // The URL uses the same escaped string that gets signed; escaping it separately could make the
  // two differ.
  out.url = scheme_ + "://" + out.host + out.canonical_uri;
  return out;
}

core::Result<httpclient::ResponseHead> s3WorkspaceSyncStore::doSignedRequest(
    const core::Context& ctx, std::string_view method, std::string_view key, std::string_view content_type,
    std::shared_ptr<httpclient::BodySource> body, std::string_view payload_hash, const httpclient::BodyFn& on_body) {
  // The key check sits in objectURL, so a refused key returns before anything is signed, counted
  // or sent.
  auto url = objectURL(key);
  if (!url) return core::Fail(url.error());
  S3SignInput in;
  in.method = std::string(method);
  in.canonical_uri = url->canonical_uri;
  in.host = url->host;
  in.content_type = std::string(content_type);
  in.payload_hash = std::string(payload_hash);
  in.amz_date = AmzDate();
  in.region = sign_region_;
  in.access_key_id = access_key_id_;
  in.secret_key = secret_key_;
  const S3Signature sig = authorizationHeader(in);

  httpclient::Request req;
  req.method = in.method;
  req.url = url->url;
  req.path_as_is = true;  // the path is signed byte for byte
  // The signature covers this host and path and would not fit another address. A redirect answer
  // therefore comes back as a status outside 2xx and is reported as an error.
  req.redirects = httpclient::RedirectPolicy::kNone;
  req.headers.emplace_back("Host", url->host);
  for (const auto& [name, value] : sig.headers) {
    // The host was added above; the other signed headers have to be sent with the values that were
    // signed.
    if (name != "host") req.headers.emplace_back(CanonicalHeaderName(name), value);
  }
  req.headers.emplace_back("Authorization", sig.authorization);
  req.body_source = std::move(body);
  ++requests_;
  return httpclient::Stream(ctx, req, on_body);
}

core::Result<workspaceSyncRemoteObject> s3WorkspaceSyncStore::Download(const core::Context& ctx, std::string_view key) {
  DownloadSink sink;
  auto head = doSignedRequest(ctx, "GET", key, "", nullptr, kEmptyPayloadHash,
                              [&](const httpclient::ResponseHead& h, std::string_view piece) { return sink.Add(h, piece); });
  if (!head) return core::Fail(head.error());
  // Tested before the general failure, so that callers can recognise a missing key. Any other
  // status outside 2xx becomes an error with the excerpt the sink kept.
  if (head->status == 404) return core::Fail(errWorkspaceSyncRemoteNotFound());
  if (!Success(head->status)) return core::Fail(S3Error(*head, sink.excerpt()));
  return sink.Finish(*head);
}

core::Result<int64_t> s3WorkspaceSyncStore::Upload(const core::Context& ctx, std::string_view key,
                                                   const std::filesystem::path& local_path,
                                                   std::string_view content_type) {
  auto file = UploadFile::Open(local_path);
  if (!file) return core::Fail(file.error());
  // The hash is part of the signed headers, which go out before the body, so the file is read
  // twice. If its content changes between the two reads, the bytes no longer match the signed
  // hash.
  auto hash = file->SHA256Hex();
  if (!hash) return core::Fail(hash.error());
  ResponseExcerpt excerpt;
  auto head = doSignedRequest(ctx, "PUT", key, content_type, file->Body(), *hash,
                              [&](const httpclient::ResponseHead&, std::string_view piece) { return excerpt.Add(piece); });
  if (!head) return core::Fail(head.error());
  if (!Success(head->status)) return core::Fail(S3Error(*head, excerpt.text));
  // The size measured at open, which is also the length the body announces and the most it sends.
  return file->Size();
}

core::Status s3WorkspaceSyncStore::Delete(const core::Context& ctx, std::string_view key) {
  ResponseExcerpt excerpt;
  auto head = doSignedRequest(ctx, "DELETE", key, "", nullptr, kEmptyPayloadHash,
                              [&](const httpclient::ResponseHead&, std::string_view piece) { return excerpt.Add(piece); });
  if (!head) return core::Fail(head.error());
  // A 404 counts as done, so repeating a delete whose answer was lost still succeeds.
  if (Success(head->status) || head->status == 404) return {};
  return core::Fail(S3Error(*head, excerpt.text));
}

}  // namespace tarnwick::sync
