// GET/POST /api/storage/cleanup: the space report and the run that frees it.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleStorageCleanupInspect(http::Context& c);
void handleStorageCleanupRun(http::Context& c);

}  // namespace tarnwick::api
