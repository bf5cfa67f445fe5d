// The routes of a document's dated copies: list (paged), read, delete and restore.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleListHistory(http::Context& c);
void handleReadHistory(http::Context& c);
void handleDeleteHistory(http::Context& c);
void handleRestoreHistory(http::Context& c);

}  // namespace tarnwick::api
