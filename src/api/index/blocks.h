// The block routes: lookup of one block, previews of one or many.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleGetBlockByID(http::Context& c);
void handleBlockPreview(http::Context& c);
void handleBlockPreviews(http::Context& c);

}  // namespace tarnwick::api
