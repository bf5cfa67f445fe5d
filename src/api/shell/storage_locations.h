// GET/PUT /api/storage/locations: where the workspace and its backups live, and a new
// choice that takes effect at the next start.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleStorageLocationsGet(http::Context& c);
void handleStorageLocationsPut(http::Context& c);

}  // namespace tarnwick::api
