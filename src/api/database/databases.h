// The database definition routes and the entity property view.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

// GET /api/databases: {"ok": true, "databases": [...]}; 500 when the definitions cannot be read.
void handleDatabaseList(http::Context& c);
// GET /api/entities/:type/:id/properties: {"ok": true, "properties": model}; 404 with the
// failure's text when the entity cannot be read or its type is unknown.
void handleEntityPropertiesGet(http::Context& c);
// PATCH /api/entities/:type/:id/properties {"baseRevision", "operationId", "userProps" or
// "values"}: the patched entity's model; 400 "baseRevision is required" without a base, 409
// {"conflict": true, "currentRevision"} for a stale one, 400 for any other failure. An empty
// patch writes nothing and answers as GET.
void handleEntityPropertiesPatch(http::Context& c);

}  // namespace tarnwick::api
