// POST /api/workspace/sync: one whole synchronisation of the workspace with the remote
// store the request's settings name, run inside the request.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleWorkspaceSync(http::Context& c);

}  // namespace tarnwick::api
