// The database definition routes.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

// GET /api/databases: {"ok": true, "databases": [...]}; 500 when the definitions cannot be read.
void handleDatabaseList(http::Context& c);

}  // namespace tarnwick::api
