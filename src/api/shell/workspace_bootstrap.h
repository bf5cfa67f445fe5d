// The two routes a starting client calls first: the bootstrap (tree, recent documents,
// tags, settings and directories in one reply) and the settings write under a revision
// check.
#pragma once

#include <string>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

// The bootstrap reply's nine keys; runs the one-time sibling-name repair first.
core::OrderedJson workspaceBootstrapBody();
// The same reply encoded, as the route sends it, from the shared encoding of the tree.
std::string workspaceBootstrapReplyText();

void handleWorkspaceBootstrap(http::Context& c);
void handleWorkspaceSettingsPut(http::Context& c);

}  // namespace tarnwick::api
