// The catalogue's PDF mind-map records (one per PDF and layer): GET/POST /api/mindmaps,
// PATCH/DELETE /api/mindmaps/:id. Listing hides a record whose layer its PDF no longer has.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleMindmapList(http::Context& c);
void handleMindmapCreate(http::Context& c);
void handleMindmapUpdate(http::Context& c);
void handleMindmapDelete(http::Context& c);

}  // namespace tarnwick::api
