// The relation routes: read-only views of the relation index by source document, by source,
// by target, and a document's relations with whether each target still exists.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleRelationsList(http::Context& c);
void handleRelationsBySource(http::Context& c);
void handleRelationsByTarget(http::Context& c);
void handleRelationsStatus(http::Context& c);

}  // namespace tarnwick::api
