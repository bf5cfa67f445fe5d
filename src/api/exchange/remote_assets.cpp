/*
 * Fetches files from the web and stores them as assets, connecting only to public addresses. A URL
 * is parsed and its scheme and host are checked, then the host is resolved and its addresses are
 * judged against two prefix tables. fetchRemoteAsset runs that check before the request and again
 * for a redirect target, and also hands the HTTP client a filter for the address it connects to,
 * then gathers the body under a size cap. UploadAssetFromURL builds on it, choosing a file name,
 * writing the file and recording it. The one piece of shared mutable state is the set of extra
 * allowed addresses, read and replaced under a mutex.
 */
#include "api/exchange/remote_assets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "core/ids.h"
#include "core/unicode.h"
#include "filesys/assets/asset_store.h"
#include "httpclient/client.h"

namespace tarnwick::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kFetchTimeout = 15s;
constexpr int kMaxRequests = 5;  // so the fifth redirect is refused

// One range of an address registry and whether its addresses may be fetched from. The
// longest matching prefix decides.
template <std::size_t N>
struct Range {
  std::array<uint8_t, N> prefix;
  // Number of leading bits that must agree; the bits of the prefix after them are ignored.
  int bits;
  // An exception inside a refused block is a second, longer entry with the opposite value, not a
  // change to the block.
  bool allowed;
};

template <std::size_t N>
bool Matches(const std::array<uint8_t, N>& a, const Range<N>& r) {
  int bits = r.bits;
  for (std::size_t i = 0; i < N && bits > 0; ++i, bits -= 8) {
    // The cast drops what the shift moved above the low byte: with 4 bits left, 0xff << 4 is 0xff0
    // and becomes 0xf0.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (r.prefix[i] & mask)) return false;
  }
  return true;
}

template <std::size_t N, std::size_t M>
std::optional<bool> LongestMatch(const std::array<uint8_t, N>& a, const std::array<Range<N>, M>& table) {
  const Range<N>* best = nullptr;
  for (const auto& r : table) {
    if (Matches(a, r) && (!best || r.bits > best->bits)) best = &r;
  }
  if (!best) return std::nullopt;
  return best->allowed;
}

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

// IANA IPv4 special-purpose registry (entries not globally reachable), plus multicast
// and the reserved 240/4 with the limited broadcast address.
constexpr std::array<Range<4>, 18> kIPv4Ranges = {{
    {{0, 0, 0, 0}, 8, false},        // this network
    {{10, 0, 0, 0}, 8, false},       // private
    {{100, 64, 0, 0}, 10, false},    // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8, false},      // loopback
    {{169, 254, 0, 0}, 16, false},   // link local
    {{172, 16, 0, 0}, 12, false},    // private
    {{192, 0, 0, 0}, 24, false},     // IETF protocol assignments
    {{192, 0, 0, 9}, 32, true},      //   port control protocol anycast
    {{192, 0, 0, 10}, 32, true},     //   traversal using relays around NAT anycast
    {{192, 0, 2, 0}, 24, false},     // documentation (TEST-NET-1)
    {{192, 88, 99, 0}, 24, false},   // deprecated 6to4 relay anycast
    {{192, 168, 0, 0}, 16, false},   // private
    {{198, 18, 0, 0}, 15, false},    // benchmarking
    {{198, 51, 100, 0}, 24, false},  // documentation (TEST-NET-2)
    {{203, 0, 113, 0}, 24, false},   // documentation (TEST-NET-3)
    {{224, 0, 0, 0}, 4, false},      // multicast
    {{240, 0, 0, 0}, 4, false},      // reserved, limited broadcast included
    {{255, 255, 255, 255}, 32, false},
}};

// Writes each 16-bit group high byte first, the order inet_pton produces, so 0x2001 becomes 0x20,
// 0x01. Groups left out stay zero, and at most eight fit.
constexpr V6 V6Prefix(std::initializer_list<uint16_t> groups) {
  V6 out{};
  std::size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return out;
}

// Global unicast is 2000::/3; inside it, the IANA IPv6 special-purpose registry's
// entries that are not globally reachable.
constexpr std::array<Range<16>, 13> kIPv6Ranges = {{
    {V6Prefix({0x2000}), 3, true},
    {V6Prefix({0x2001}), 23, false},                // IETF protocol assignments, Teredo
    {V6Prefix({0x2001, 0x0001, 0, 0, 0, 0, 0, 1}), 128, true},  // port control anycast
    {V6Prefix({0x2001, 0x0001, 0, 0, 0, 0, 0, 2}), 128, true},  // TURN anycast
    {V6Prefix({0x2001, 0x0001, 0, 0, 0, 0, 0, 3}), 128, true},  // DNS-SD service registration
    {V6Prefix({0x2001, 0x0003}), 32, true},         // AMT
    {V6Prefix({0x2001, 0x0004, 0x0112}), 48, true},  // AS112-v6
    {V6Prefix({0x2001, 0x0020}), 28, true},         // ORCHIDv2
    {V6Prefix({0x2001, 0x0030}), 28, true},         // drone remote ID
    {V6Prefix({0x2001, 0x0db8}), 32, false},        // documentation
    {V6Prefix({0x2002}), 16, false},                // 6to4
    {V6Prefix({0x3fff}), 20, false},                // documentation
    {V6Prefix({0x2620, 0x004f, 0x8000}), 48, true},  // AS112 direct delegation
}};

bool PublicV4(const V4& a) { return LongestMatch(a, kIPv4Ranges).value_or(true); }

// The default is the reverse of IPv4: what no range covers is refused. That is how ::1, fe80::/10
// and fc00::/7 fail without entries of their own, since they lie outside 2000::/3.
bool PublicV6(const V6& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNAT64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // The IPv4-mapped form and the well-known NAT64 prefix lead to an IPv4 address.
  if (std::memcmp(a.data(), kMapped, 12) == 0 || std::memcmp(a.data(), kNAT64, 12) == 0) {
    return PublicV4(V4{a[12], a[13], a[14], a[15]});
  }
  return LongestMatch(a, kIPv6Ranges).value_or(false);
}

// Allocated once and never deleted, like the set below, so both can still be used while static
// objects are destroyed at exit.
std::mutex& AllowedMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::set<std::string>& AllowedForTest() {  // guarded by AllowedMutex()
  static auto* set = new std::set<std::string>;
  return *set;
}

// The filter every address passes, before a fetch and on every connection.
bool addressAllowed(const std::string& address) {
  // Tested first, so the lock is taken only for an address that is not public. The set is compared
  // as text, so an entry must be spelled exactly as the address being checked.
  if (isPublicRemoteAssetIP(address)) return true;
  std::lock_guard lock(AllowedMutex());
  return AllowedForTest().contains(address);
}

// Matched without regard to case and before any lookup. The allowed set is not consulted for these
// names, so a test server on loopback has to be addressed by number.
bool isLocalhostName(std::string_view host) {
  const std::string h = core::ToLower(host);
  return h == "localhost" || h.ends_with(".localhost");
}

core::Error notAllowed() { return core::MakeError("url host is not allowed"); }

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view content_type) {
  // Without a ';' find gives npos and the whole value is kept. "Image/PNG; q=1" ends up as
  // "image/png".
  std::string_view t = core::TrimSpace(content_type.substr(0, content_type.find(';')));
  // An empty value has no '/' and returns here before front() and back() are evaluated, which need
  // at least one character.
  if (t.find('/') == std::string_view::npos || t.front() == '/' || t.back() == '/') return {};
  return core::ToLower(t);
}

bool isMediaType(std::string_view content_type) {
  const std::string t = mediaType(content_type);
  return t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/");
}

}  // namespace

bool isPublicRemoteAssetIP(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  V4 v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return PublicV4(v4);
  V6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return PublicV6(v6);
  // Text that is not a numeric address ends here, so a host name is never public by itself; it has
  // to be resolved first.
  return false;
}

core::Result<std::vector<std::string>> resolvePublicRemoteAssetIPs(std::string_view raw_host) {
  const std::string host(core::TrimSpace(raw_host));
  if (host.empty()) return core::Fail("url host required");
  if (isLocalhostName(host)) return core::Fail(notAllowed());
  // Sixteen bytes hold either family. Only the return value of inet_pton matters here, the parsed
  // bytes are not used.
  V6 literal{};
  // A numeric host skips the lookup and is returned as written.
  if (inet_pton(AF_INET, host.c_str(), literal.data()) == 1 || inet_pton(AF_INET6, host.c_str(), literal.data()) == 1) {
    if (!addressAllowed(host)) return core::Fail(notAllowed());
    return std::vector<std::string>{host};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return core::Fail("resolve url host failed: " + std::string(gai_strerror(rc)));
  }
  std::vector<std::string> out;
  bool refused = false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !inet_ntop(ai->ai_family, raw, text, sizeof text)) {
      // An entry that cannot be turned into text counts as refused, not as absent. The loop
      // carries on instead of returning, so the list is still freed below.
      refused = true;
      continue;
    }
    if (!addressAllowed(text)) refused = true;
    // Keeps the resolver's order and drops repeats.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(found);
  // One address that is not public refuses the whole name.
  if (refused || out.empty()) return core::Fail(notAllowed());
  return out;
}

core::Status validateRemoteAssetURL(std::string_view url) {
  // This grammar also accepts relative references such as "/a.png", which is why the scheme has to
  // be checked for presence below.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return core::Fail("invalid url: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = core::ToLower(std::string_view(u.scheme()));
  if (!u.has_scheme() || (scheme != "http" && scheme != "https")) return core::Fail("unsupported url scheme");
  if (u.has_userinfo()) return core::Fail("url user info is not allowed");
  std::string host;
  // The numeric forms are written out from the parsed address, so an IPv6 host arrives without its
  // URL brackets, as inet_pton needs it. A URL without a host leaves the string empty and fails as
  // "url host required".
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name: host = u.host_name(); break;
    case boost::urls::host_type::ipvfuture: return core::Fail(notAllowed());
    default: break;
  }
  // Only the verdict is used and the addresses are dropped. The connection is judged separately by
  // check_address in fetchRemoteAsset, because a later lookup may give another answer.
  auto ips = resolvePublicRemoteAssetIPs(host);
  if (!ips) return core::Fail(ips.error());
  return {};
}

// The URL wins over the content type. "/a/photo.PNG?x=1" gives ".PNG" with its case kept, since
// path() leaves out the query; "/download" sent as image/jpeg gives ".jpg".
std::string remoteAssetExt(std::string_view url, std::string_view content_type) {
  if (auto parsed = boost::urls::parse_uri_reference(url)) {
    std::string path = parsed->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (const auto dot = base.rfind('.'); dot != std::string::npos) return base.substr(dot);
  }
  const std::string t = mediaType(content_type);
  if (t == "image/gif") return ".gif";
  if (t == "image/png") return ".png";
  if (t == "image/jpeg") return ".jpg";
  if (t == "image/webp") return ".webp";
  if (t == "image/svg+xml") return ".svg";
  return {};
}

std::expected<RemoteAssetBody, RemoteAssetFailure> fetchRemoteAsset(const core::Context& ctx,
                                                                    std::string_view url,
                                                                    std::string_view user_agent,
                                                                    bool media_only) {
  using Kind = RemoteAssetFailure::Kind;
  // Status stays 0 unless the remote's answer is itself the reason for the failure.
  auto fail = [](Kind k, core::Error e, int status = 0) {
    return std::unexpected(RemoteAssetFailure{k, std::move(e), status});
  };
  if (auto st = validateRemoteAssetURL(url); !st) return fail(Kind::kRefused, st.error());

  httpclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  if (!user_agent.empty()) req.headers.emplace_back("User-Agent", std::string(user_agent));
  // Runs the full URL check on the redirect target, so a public page cannot lead the fetch to a
  // refused host or another scheme.
  req.check_redirect = [](int requests_so_far, const std::string& target) -> core::Status {
    if (requests_so_far >= kMaxRequests) return core::Fail("too many redirects");
    return validateRemoteAssetURL(target);
  };
  req.check_address = [](const std::string& address) -> core::Status {
    if (!addressAllowed(address)) return core::Fail(notAllowed());
    return {};
  };
  req.connect_timeout = kConnectTimeout;
  // Through a proxy the connected address would be the proxy's, and check_address would no longer
  // be judging the remote.
  req.env_proxy = false;
  req.share_connections = false;

  RemoteAssetBody out;
  // The stream callback can only say "stop", so these record why and are turned into a failure
  // kind once Stream has returned.
  bool started = false, bad_status = false, bad_type = false, too_large = false;
  // Status is judged before type, so a 404 carrying an HTML page is reported as a status failure
  // even with media_only.
  auto check_head = [&](const httpclient::ResponseHead& h) {
    started = true;
    out.content_type = h.headers.Get("Content-Type");
    if (h.status < 200 || h.status > 299) bad_status = true;
    else if (media_only && !isMediaType(out.content_type)) bad_type = true;
    return !bad_status && !bad_type;
  };
  const core::Context fetch_ctx = ctx.WithTimeout(kFetchTimeout);
  auto head = httpclient::Stream(fetch_ctx, req, [&](const httpclient::ResponseHead& h, std::string_view piece) {
    if (!started && !check_head(h)) return false;
    // At most one byte past the cap is ever looked at.
    if (piece.size() > kRemoteAssetMaxBytes - out.body.size()) {
      // The body grows only after this test, so it never exceeds the cap and the subtraction
      // cannot wrap. Exactly 20971520 bytes pass; one more byte makes 1 > 0 and stops the read.
      too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  });
  // Whether the callback had already seen a head separates a failure while reading the body from
  // one before it.
  if (!head) return fail(started ? Kind::kRead : Kind::kFetch, head.error());
  // A reply without body bytes may never reach the callback. Without this check an empty 404 would
  // be returned as a successful fetch.
  if (!started) check_head(*head);
  if (bad_status) {
    return fail(Kind::kStatus, core::MakeError("fetch url failed with status " + std::to_string(head->status)),
                head->status);
  }
  if (bad_type) return fail(Kind::kType, core::MakeError("unsupported content type"));
  if (too_large) return fail(Kind::kTooLarge, core::MakeError("remote asset too large"));
  return out;
}

core::Result<std::string> UploadAssetFromURL(std::string_view url, std::string_view doc_id) {
  using Kind = RemoteAssetFailure::Kind;
  auto got = fetchRemoteAsset(core::Context::Background(), url, "Mozilla/5.0", false);
  if (!got) {
    const RemoteAssetFailure& f = got.error();
    switch (f.kind) {
      case Kind::kFetch: return core::Fail(core::Wrap(f.error, "fetch url failed"));
      case Kind::kRead: return core::Fail(core::Wrap(f.error, "read body failed"));
      // The remaining kinds already carry their full wording and pass through without a prefix.
      default: return core::Fail(f.error);
    }
  }
  std::string ext = remoteAssetExt(url, got->content_type);
  // Used when neither the URL nor the content type gives an extension.
  if (ext.empty()) ext = ".png";
  const std::string file_name = core::GenerateID() + "-remote" + ext;
  if (auto st = filesys::WriteAssetFile(file_name, got->body); !st) {
    return core::Fail(core::Wrap(st.error(), "write asset failed"));
  }
  // The file is written before it is recorded; with an empty doc_id it is stored without a record.
  if (!doc_id.empty()) {
    if (auto st = filesys::RecordAsset(file_name, static_cast<int64_t>(got->body.size()), doc_id); !st) {
      return core::Fail(core::Wrap(st.error(), "record asset failed"));
    }
  }
  return std::string(filesys::kAssetURLPrefix) + file_name;
}

void SetRemoteAssetAllowedAddressesForTest(std::vector<std::string> addresses) {
  // Replaces the whole set under the lock, since fetches on other threads may be reading it.
  std::lock_guard lock(AllowedMutex());
  AllowedForTest() = std::set<std::string>(addresses.begin(), addresses.end());
}

}  // namespace tarnwick::api
