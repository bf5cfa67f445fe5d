// Cross-origin rules of the request chain, and the Host check that runs before them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace tarnwick::api {

struct CORSConfig {
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  int max_age_seconds = 0;
  std::vector<std::string> extra_origins;  // TARNWICK_ALLOWED_ORIGINS
  std::string backend_host;                // BACKEND_HOST, for the Host check
  uint16_t clipper_port = 0;               // CLIPPER_PORT: the web-clipper listener
};

// The header the application sends with a request that changes which programs the backend
// runs. A page's form cannot send a header of its own, and a script on another origin
// can only after a preflight, which the sender rule below refuses anyway.
inline constexpr std::string_view kPluginInstallHeader = "X-Tarnwick-Plugin-Install";

// The web-clipper listener's port as configured (CLIPPER_PORT, default "41184").
std::string ConfiguredClipperPort();

// The fixed settings, with the extra origins read from the environment now.
CORSConfig localCORSConfig();
bool isBrowserExtensionScheme(std::string_view scheme);
// True when a cross-origin request from this origin may proceed.
bool AllowOrigin(const CORSConfig& cfg, std::string_view origin);
// True when the Host header names this machine: a loopback address, "localhost", the
// configured backend host, or the host of an extra allowed origin (any port).
bool AllowHost(const CORSConfig& cfg, std::string_view host_header);

// True when the origin is the page's own: the scheme and exactly the Host the request
// was sent to. The front end the main listener serves sends that.
bool IsSameOrigin(const http::Request& req, std::string_view origin);

// Routes that change what the backend runs (plug-in install, import, removal) or that
// hand out the clipper key answer only the application itself: the desktop shell (no
// Origin), the front end on the main listener (its own origin) and the origins listed in
// TARNWICK_ALLOWED_ORIGINS. Browser extensions and pages on other ports, which the CORS
// step lets through for the clipper protocol and local development, are refused, and so
// is every request that reaches the web-clipper listener. With `needs_install_header`,
// the request must also carry kPluginInstallHeader "1". Refusals answer 403 with a
// reason. The settings are read once, when the route is registered.
struct AppSenderRule {
  bool needs_install_header = false;
};
http::Handler AppSendersOnly(http::Handler handler, AppSenderRule rule = {});

// The CORS step: refuses foreign Host headers (a page on a name that resolves to the
// loopback address must not reach the workspace), answers preflights, and sets the
// allow headers.
http::Handler CORSMiddleware(CORSConfig cfg);

}  // namespace tarnwick::api
