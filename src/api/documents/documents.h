// The whole-document routes: list, read, create, delete, rename, move, and showing a
// document's file in the system's file explorer, and replacing a document's content from
// Markdown.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handleListDocuments(http::Context& c);
void handleGetDocument(http::Context& c);
void handleCreateDocument(http::Context& c);
void handleDeleteDocument(http::Context& c);
void handleRenameDocument(http::Context& c);
void handleMoveDocument(http::Context& c);
void handleOpenDocumentLocation(http::Context& c);
void handleReplaceDocumentMarkdown(http::Context& c);

}  // namespace tarnwick::api
