/*
 * Decides which requests may reach the routes, first by the Host header, then by the Origin
 * header. The settings are built once from fixed lists and the environment, then moved into the
 * handler, so later changes of the environment do not reach it. A refused request ends with 403, a
 * preflight with 204, and the rest go on down the chain. Both checks share the loopback test and
 * the list of extra origins, which the Origin check compares as whole text and the Host check by
 * host name alone.
 */
#include "api/cors.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "core/unicode.h"

namespace tarnwick::api {

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLocalHostName(std::string_view host) {
  return core::EqualFold(host, "localhost") || IsLoopbackIP(host);
}

// The host name of a Host header value: port and IPv6 brackets removed.
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::string(host);
    return std::string(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  // Only a single colon marks a port: "localhost:8080" becomes "localhost", while a bare "::1" has
  // several and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

// Scheme and host name of an origin; false when it does not parse as a URL.
bool ParseOrigin(std::string_view origin, std::string& scheme, std::string& host) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  scheme = std::string(u->scheme());
  host = std::string(u->encoded_host());
  // The encoded host of an IPv6 URL keeps its brackets, which inet_pton would reject; the address
  // form has none.
  if (u->host_type() == boost::urls::host_type::ipv6) host = std::string(u->host_address());
  return true;
}

}  // namespace

CORSConfig localCORSConfig() {
  CORSConfig cfg;
  cfg.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  cfg.allow_headers = {"Origin", "Content-Type", "Accept", "Authorization", "X-Clipper-Key"};
  cfg.max_age_seconds = 43200;
  if (const char* raw = std::getenv("TARNWICK_ALLOWED_ORIGINS")) {
    std::string_view s(raw);
    std::size_t start = 0;
    // A trailing comma leaves start equal to the size, where substr still yields an empty piece,
    // and empty pieces are dropped.
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      std::string_view piece = core::TrimSpace(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) cfg.extra_origins.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (const char* h = std::getenv("BACKEND_HOST")) cfg.backend_host = std::string(core::TrimSpace(h));
  return cfg;
}

bool isBrowserExtensionScheme(std::string_view scheme) {
  std::string s = core::TrimLower(scheme);
  return s == "chrome-extension" || s == "moz-extension" || s == "safari-extension" ||
         s == "ms-browser-extension";
}

bool AllowOrigin(const CORSConfig& cfg, std::string_view origin) {
  if (origin.empty()) return true;
  // Listed origins are compared before parsing, so an entry must match scheme, host and port
  // exactly as the browser sends them.
  for (const auto& o : cfg.extra_origins) {
    if (o == origin) return true;
  }
  std::string scheme, host;
  if (!ParseOrigin(origin, scheme, host)) return false;
  if (isBrowserExtensionScheme(scheme)) return !host.empty();
  if (scheme == "http" || scheme == "https") return IsLocalHostName(host);
  return false;
}

bool AllowHost(const CORSConfig& cfg, std::string_view host_header) {
  std::string host = HostName(core::TrimSpace(host_header));
  // A missing or blank Host header ends here, so such a request is refused.
  if (host.empty()) return false;
  if (IsLocalHostName(host)) return true;
  if (!cfg.backend_host.empty() && core::EqualFold(host, HostName(cfg.backend_host))) return true;
  // A listener on the wildcard address is reached by the machine's own names too, but
  // those are exactly what a rebinding page would use: only listed origins pass.
  for (const auto& o : cfg.extra_origins) {
    std::string scheme, origin_host;
    if (ParseOrigin(o, scheme, origin_host) && core::EqualFold(origin_host, host)) return true;
  }
  return false;
}

http::Handler CORSMiddleware(CORSConfig cfg) {
  return [cfg = std::move(cfg)](http::Context& c) {
    if (!AllowHost(cfg, c.req.host)) {
      c.Abort();
      c.Status(403);
      return;
    }
    const std::string origin = c.req.headers.Get("Origin");
    if (origin.empty() || origin == "http://" + c.req.host || origin == "https://" + c.req.host) {
      c.Next();
      return;
    }
    if (!AllowOrigin(cfg, origin)) {
      c.Abort();
      c.Status(403);
      return;
    }
    auto& h = c.w.Header();
    if (c.req.method == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", Join(cfg.allow_methods));
      h.Set("Access-Control-Allow-Headers", Join(cfg.allow_headers));
      h.Set("Access-Control-Max-Age", std::to_string(cfg.max_age_seconds));
      h.Add("Vary", "Origin");
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      h.Set("Access-Control-Allow-Origin", origin);
      // The preflight is answered here and never reaches a route.
      c.Abort();
      c.Status(204);
      return;
    }
    // The headers are set before Next, since the handlers behind it may write the reply.
    h.Set("Vary", "Origin");
    h.Set("Access-Control-Allow-Origin", origin);
    c.Next();
  };
}

}  // namespace tarnwick::api
