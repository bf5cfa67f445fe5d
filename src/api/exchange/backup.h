// The JSON backup of every document with the tag list, and its restore. Routes: GET and
// POST /api/backup/json.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleBackupJSON(http::Context& c);
// Validates every document and tag before anything is written, then writes the documents
// in order and, when the backup holds a tag list (an empty one included), replaces the
// tags with it. Adds and replaces; deletes nothing.
void handleRestoreBackupJSON(http::Context& c);

}  // namespace tarnwick::api
