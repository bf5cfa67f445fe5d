// Links and backlinks of a block or document: from the relation index, or from a scan of
// the document files when the index can't be read.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleBlockLinks(http::Context& c);
void handleBlockBacklinks(http::Context& c);

}  // namespace tarnwick::api
