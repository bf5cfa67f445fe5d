// The database definition routes and the entity property view.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

// GET /api/databases: {"ok": true, "databases": [...]}; 500 when the definitions cannot be read.
void handleDatabaseList(http::Context& c);
// GET /api/entities/:type/:id/properties: {"ok": true, "properties": model}; 404 with the
// failure's text when the entity cannot be read or its type is unknown.
void handleEntityPropertiesGet(http::Context& c);

}  // namespace tarnwick::api
