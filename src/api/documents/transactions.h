// POST /api/transactions: the entry of every block edit typed in the editor. It hands the
// client's transaction to the single transaction worker and answers the worker's result
// record as the whole body (200 ok, 409 conflict, 500 otherwise).
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleTransaction(http::Context& c);

}  // namespace tarnwick::api
