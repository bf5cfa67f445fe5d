// The index routes: the block types and tag names the index knows, the health report, the
// full rebuild and the repair.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleIndexTypes(http::Context& c);
void handleIndexTags(http::Context& c);
void handleIndexHealth(http::Context& c);
void handleIndexRebuild(http::Context& c);
void handleIndexRepair(http::Context& c);

}  // namespace tarnwick::api
