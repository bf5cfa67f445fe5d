// The history routes: a note read and saved as a "resource" under its revision, manual
// snapshots, a resource's history list, one revision's content, restoring a revision,
// the collection pass and the storage report.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleGetResource(http::Context& c);
void handleSaveResource(http::Context& c);
void handleSnapshotResource(http::Context& c);
void handleListResourceHistory(http::Context& c);
void handleReadResourceRevision(http::Context& c);
void handleRestoreResource(http::Context& c);
void handleResourceHistoryGC(http::Context& c);
void handleResourceHistoryStorage(http::Context& c);

}  // namespace tarnwick::api
