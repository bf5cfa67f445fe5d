// The index status: whether the start-up rebuild is still bringing the workspace index up
// to date, so that a client can tell an answer from a building index.
#pragma once

#include <optional>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

// {"state": "building" | "ready" | "failed", "indexed", "total"[, "error"]}: "indexed" of
// the "total" listed documents are done.
core::OrderedJson indexStatusJSON();
// The same while the index is not ready, nothing once it is.
std::optional<core::OrderedJson> indexStatusUnlessReady();

// GET /index/status: {"ok": true, "index": indexStatusJSON()}.
void handleIndexStatus(http::Context& c);

}  // namespace tarnwick::api
