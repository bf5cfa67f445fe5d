// The graph's layout routes: the stored node positions of one view, read and saved.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

// GET /api/graph/layout?scope=…|scopeType=…&scopeId=…
void handleGraphLayoutGet(http::Context& c);
// POST /api/graph/layout/save {"scopeType", "scopeId", "scope", "positions"}
void handleGraphLayoutSave(http::Context& c);

}  // namespace tarnwick::api
