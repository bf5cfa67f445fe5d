// The notebook routes (create, rename, delete with its contents kept or trashed), the
// sidebar tree and the recently opened documents.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

void handleCreateNotebook(http::Context& c);
void handleRenameNotebook(http::Context& c);
void handleDeleteNotebook(http::Context& c);
// {"ok": true, "tree": the document tree}, as GET /api/tree answers.
core::OrderedJson documentTreeReply();
// The same reply encoded, from the shared encoding of the tree.
std::string documentTreeReplyText();
// {"ok":true,"tree":<tree>, then the members of `rest`}, encoded, with the tree given
// already encoded, so that the replies that carry the tree do not encode it each time.
std::string replyWithEncodedTree(std::string_view tree, const core::OrderedJson& rest);
void handleDocumentTree(http::Context& c);
void handleListRecentDocs(http::Context& c);
void handleAddRecentDoc(http::Context& c);

}  // namespace tarnwick::api
