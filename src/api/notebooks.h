// The notebook routes (create, rename, delete with its contents kept or trashed), the
// sidebar tree and the recently opened documents.
#pragma once

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

void handleCreateNotebook(http::Context& c);
void handleRenameNotebook(http::Context& c);
void handleDeleteNotebook(http::Context& c);
// {"ok": true, "tree": the document tree}, as GET /api/tree answers.
core::OrderedJson documentTreeReply();
void handleDocumentTree(http::Context& c);
void handleListRecentDocs(http::Context& c);
void handleAddRecentDoc(http::Context& c);

}  // namespace tarnwick::api
