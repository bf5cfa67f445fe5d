// The trash routes: the list with counts and paging, one entry with its snapshot, the
// check of the store with optional repair, the restore plan, the restore and the purge.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleTrashList(http::Context& c);
void handleTrashDetail(http::Context& c);
void handleTrashCheck(http::Context& c);
void handleTrashRestorePlan(http::Context& c);
void handleTrashRestore(http::Context& c);
void handleTrashDelete(http::Context& c);

}  // namespace tarnwick::api
