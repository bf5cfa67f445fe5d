// Cross-origin rules of the request chain, and the Host check that runs before them.
#pragma once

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
};

// The fixed settings, with the extra origins read from the environment now.
CORSConfig localCORSConfig();
bool isBrowserExtensionScheme(std::string_view scheme);
// True when a cross-origin request from this origin may proceed.
bool AllowOrigin(const CORSConfig& cfg, std::string_view origin);
// True when the Host header names this machine: a loopback address, "localhost", the
// configured backend host, or the host of an extra allowed origin (any port).
bool AllowHost(const CORSConfig& cfg, std::string_view host_header);

// The CORS step: refuses foreign Host headers (a page on a name that resolves to the
// loopback address must not reach the workspace), answers preflights, and sets the
// allow headers.
http::Handler CORSMiddleware(CORSConfig cfg);

}  // namespace tarnwick::api
