/*
 * Decides by Host and Origin which requests are answered, and writes the CORS headers that let
 * other origins read the replies. CORSMiddleware tests the host first and the origin second, then
 * passes the request on, refuses it with 403 or answers a preflight itself. AppSendersOnly is a
 * narrower gate around a single handler, for routes that not even every origin allowed by the
 * middleware may call. Both work on a CORSConfig, which localCORSConfig fills from the
 * environment, so a changed variable has no effect on handlers already built.
 */
#include "api/shell/cors.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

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
  // inet_pton needs a terminated string, which a string_view does not promise.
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
  // A port is cut off only when there is exactly one colon: "localhost:8080" gives "localhost",
  // while a bare "::1" is kept whole instead of losing its last group.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

bool IsSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

bool IsRegNameText(std::string_view s) {
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.' && ch != '_' &&
        ch != '~') {
      return false;
    }
  }
  return true;
}

// Scheme and host name (without brackets) of an origin; false unless it is exactly what a
// browser sends: scheme "://" host, optionally ":" and a port, and nothing else. Anything
// looser lets a name that merely begins with a loopback address ("127.0.0.1.evil.example",
// "[::1].evil", "127.0.0.1:80.evil") or that hides another host in user info pass for the
// host the browser will use.
bool ParseOrigin(std::string_view origin, std::string& scheme, std::string& host) {
  const auto sep = origin.find("://");
  // The origin "null", which browsers send for opaque origins, has no "://" and is refused here.
  if (sep == std::string_view::npos || !IsSchemeText(origin.substr(0, sep))) return false;
  std::string_view authority = origin.substr(sep + 3);
  std::string_view name;
  std::string_view after;  // what follows the host: empty or ":" and the port
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    in6_addr v6{};
    // Brackets may hold only a real IPv6 address, so a plain name inside them is refused.
    if (inet_pton(AF_INET6, std::string(name).c_str(), &v6) != 1) return false;
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    name = authority.substr(0, colon);
    // An empty name passes this test, so callers have to cope with an empty host.
    if (!IsRegNameText(name)) return false;
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  if (!after.empty()) {
    const std::string_view port = after.substr(1);
    // The limit of five digits also keeps std::stoi below from overflowing; 99999 still converts
    // and is then refused as above 65535.
    if (after.front() != ':' || port.empty() || port.size() > 5) return false;
    for (char ch : port) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    if (std::stoi(std::string(port)) > 65535) return false;
  }
  scheme = std::string(origin.substr(0, sep));
  host = std::string(name);
  return true;
}

}  // namespace

CORSConfig localCORSConfig() {
  CORSConfig cfg;
  cfg.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  // A cross-origin page can send a header outside the basic set only if the preflight reply lists
  // it. The plugin install header must therefore stay here for listed origins to meet the
  // AppSendersOnly rule.
  cfg.allow_headers = {"Origin", "Content-Type", "Accept", "Authorization", "X-Clipper-Key",
                       std::string(kPluginInstallHeader)};
  cfg.max_age_seconds = 43200;
  if (const char* raw = std::getenv("TARNWICK_ALLOWED_ORIGINS")) {
    std::string_view s(raw);
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      std::string_view piece = core::TrimSpace(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Blank pieces, as in "a,,b" or after a last comma, are dropped, so an empty string never
      // becomes an allowed origin.
      if (!piece.empty()) cfg.extra_origins.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (const char* h = std::getenv("BACKEND_HOST")) cfg.backend_host = std::string(core::TrimSpace(h));
  const std::string clipper = ConfiguredClipperPort();
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(clipper.data(), clipper.data() + clipper.size(), port);
  // The whole text must be a number up to 65535. With "41184x" or "70000" clipper_port keeps the
  // value the struct gave it.
  if (ec == std::errc() && end == clipper.data() + clipper.size() && port <= 65535) {
    cfg.clipper_port = static_cast<uint16_t>(port);
  }
  return cfg;
}

// Gives the port as trimmed text, or the default when the variable is unset or blank. It does not
// check for a number; localCORSConfig does that.
std::string ConfiguredClipperPort() {
  const char* v = std::getenv("CLIPPER_PORT");
  const std::string_view port = v != nullptr ? core::TrimSpace(v) : std::string_view();
  return port.empty() ? std::string("41184") : std::string(port);
}

bool IsSameOrigin(const http::Request& req, std::string_view origin) {
  // Compares the exact text, port included, so a page from another port of the same host is a
  // different origin. Both schemes are accepted because the Host value does not tell which one was
  // used.
  return !req.host.empty() && (origin == "http://" + req.host || origin == "https://" + req.host);
}

http::Handler AppSendersOnly(http::Handler handler, AppSenderRule rule) {
  // The configuration is read once, when the route is wrapped, and not per request.
  return [cfg = localCORSConfig(), handler = std::move(handler), rule](http::Context& c) {
    auto refuse = [&](std::string_view why) { c.JSON(403, http::ErrorBody(why)); };
    // The clipper listener serves the same routes, and so the same front-end files: its
    // own origin is not the application's.
    if (cfg.clipper_port != 0 && c.req.local_port == cfg.clipper_port) {
      return refuse("this route is not served on the web clipper port");
    }
    const std::string origin = c.req.headers.Get("Origin");
    const bool listed =
        std::find(cfg.extra_origins.begin(), cfg.extra_origins.end(), origin) != cfg.extra_origins.end();
    // A request without an Origin header passes this step, so the install header rule below still
    // has to be met by such callers where it is set.
    if (!origin.empty() && !listed && !IsSameOrigin(c.req, origin)) {
      return refuse("origin not allowed for this route");
    }
    if (rule.needs_install_header && core::TrimSpace(c.req.headers.Get(kPluginInstallHeader)) != "1") {
      return refuse("missing " + std::string(kPluginInstallHeader) + " header");
    }
    handler(c);
  };
}

bool isBrowserExtensionScheme(std::string_view scheme) {
  std::string s = core::TrimLower(scheme);
  return s == "chrome-extension" || s == "moz-extension" || s == "safari-extension" ||
         s == "ms-browser-extension";
}

bool AllowOrigin(const CORSConfig& cfg, std::string_view origin) {
  if (origin.empty()) return true;
  // Listed origins are compared as text before any parsing, so an entry ParseOrigin would refuse
  // can still match. A trailing slash in the setting would prevent a match, as browsers send none.
  for (const auto& o : cfg.extra_origins) {
    if (o == origin) return true;
  }
  std::string scheme, host;
  if (!ParseOrigin(origin, scheme, host)) return false;
  // Any extension with a non-empty id passes, not one particular extension; routes that need more
  // are wrapped in AppSendersOnly.
  if (isBrowserExtensionScheme(scheme)) return !host.empty();
  if (scheme == "http" || scheme == "https") return IsLocalHostName(host);
  return false;
}

bool AllowHost(const CORSConfig& cfg, std::string_view host_header) {
  std::string host = HostName(core::TrimSpace(host_header));
  if (host.empty()) return false;
  if (IsLocalHostName(host)) return true;
  // Both sides go through HostName, so ports are ignored: a setting of "box:8080" also admits the
  // Host "box:9090".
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
    // Comes before the origin test so that it also covers requests without an Origin header, which
    // would otherwise go straight through.
    if (!AllowHost(cfg, c.req.host)) {
      c.Abort();
      c.Status(403);
      return;
    }
    const std::string origin = c.req.headers.Get("Origin");
    if (origin.empty() || IsSameOrigin(c.req, origin)) {
      c.Next();
      return;
    }
    if (!AllowOrigin(cfg, origin)) {
      c.Abort();
      c.Status(403);
      return;
    }
    auto& h = c.w.Header();
    // A preflight from an allowed foreign origin ends here with 204 and never reaches a route. An
    // OPTIONS request with no Origin, or from the same origin, has already been passed on above.
    if (c.req.method == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", Join(cfg.allow_methods));
      h.Set("Access-Control-Allow-Headers", Join(cfg.allow_headers));
      h.Set("Access-Control-Max-Age", std::to_string(cfg.max_age_seconds));
      // The reply depends on these request headers, so caches must keep separate copies. Add is
      // used because a second Set would replace the first value.
      h.Add("Vary", "Origin");
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      h.Set("Access-Control-Allow-Origin", origin);
      c.Abort();
      c.Status(204);
      return;
    }
    // Set before Next, so the headers are in place when the handler writes its reply.
    h.Set("Vary", "Origin");
    h.Set("Access-Control-Allow-Origin", origin);
    c.Next();
  };
}

}  // namespace tarnwick::api
