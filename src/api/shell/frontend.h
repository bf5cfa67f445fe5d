#pragma once

#include <string>

#include "http/router.h"

namespace tarnwick::api {

// The front end's folder, or empty when no candidate holds an "index.html".
std::string resolveFrontendDistDir();
// With a front end: unmatched "/api/" paths answer 404 JSON and every other unmatched
// path is served from the folder, "index.html" as the fallback. Without one nothing is
// installed and the router's plain 404 applies.
void registerFrontendRoutes(http::Router& router);

}  // namespace tarnwick::api
