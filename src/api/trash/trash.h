// The trash routes: the list with counts and paging, one entry with its snapshot, and the
// check of the store with optional repair.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleTrashList(http::Context& c);
void handleTrashDetail(http::Context& c);
void handleTrashCheck(http::Context& c);

}  // namespace tarnwick::api
