// Moving blocks, each with its subtree, from one document to the end of another through
// one transaction.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleMoveBlocksToDoc(http::Context& c);

}  // namespace tarnwick::api
