// The two routes a starting client calls first: the bootstrap (tree, recent documents,
// tags, settings and directories in one reply) and the settings write under a revision
// check.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleWorkspaceBootstrap(http::Context& c);
void handleWorkspaceSettingsPut(http::Context& c);

}  // namespace tarnwick::api
