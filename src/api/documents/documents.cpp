/*
 * Turns requests about whole documents into filesys and trash calls and answers in JSON. Input is
 * checked first, storage is touched next, and create, delete, rename, move and replace publish a
 * workspace event only after the storage call has succeeded. Create, rename and move also hold the
 * workspace naming mutex from the choice of a title to the end of the handler, because a name
 * found free stays free only while no other creator can take it. Failures reply and return on the
 * spot, so later lines may rely on the earlier steps.
 */
#include "api/documents/documents.h"

#include <mutex>
#include <optional>

#include "api/shell/mojibake_guard.h"
#include "api/shell/workspace_events.h"
#include "api/documents/workspace_names.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/logged_ops.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "trash/moves.h"
#include "api/exchange/export_import.h"
#include "model/normalize.h"
#include "observability/logger.h"

namespace tarnwick::api {

namespace {

// A missing key and a value of another type both read as empty text, so {"title": 5} counts as no
// title.
std::string bodyText(const core::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives empty text when the properties are not an object or hold no string title, so callers can
// compare the result without checks of their own.
std::string titleOf(const model::Block& doc) {
  if (!doc.Properties.is_object()) return {};
  auto it = doc.Properties.find("title");
  return it != doc.Properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Adds the request's trace id to the usual error body, so that a reported failure can be tied to
// its request.
core::OrderedJson errorWithTrace(http::Context& c, std::string_view text) {
  core::OrderedJson body = http::ErrorBody(text);
  body["traceId"] = c.Get("traceId");
  return body;
}

// The starting fields of the note log entries; handlers add the outcome, a reason or a title to
// the returned map.
observability::Fields noteFields(std::string_view id) {
  return {{"resourceType", core::Json("note")}, {"resourceId", core::Json(std::string(id))}};
}

}  // namespace

void handleListDocuments(http::Context& c) {
  core::Json docs = core::Json::array();
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    docs.push_back(filesys::DocumentSummaryToJSON(s));
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  // The summaries are collected as core::Json and enter the ordered body by way of their encoded
  // text.
  body["docs"] = core::OrderedJson::parse(core::EncodeJSON(docs));
  c.JSON(200, body);
}

void handleGetDocument(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto doc = filesys::ReadDocument(id);
  if (!doc) {
    auto f = noteFields(id);
    f["reason"] = core::Json("not_found");
    f["success"] = core::Json(false);
    observability::Warn(c.ctx, "document", "note.open", "finish", std::move(f), "打开文档失败");
    c.JSON(404, http::ErrorBody("document not found"));
    return;
  }
  // Renewed ids are saved at once so that later edits address stable blocks.
  if (model::EnsureUniqueBlockIDs(&*doc)) {
    // The copy goes to the writer while `doc` remains the source of the reply, so the client gets
    // the renewed ids.
    model::Block copy = *doc;
    (void)filesys::WriteDocumentWithContext(c.ctx, copy);
  }
  auto f = noteFields(id);
  f["success"] = core::Json(true);
  observability::Info(c.ctx, "document", "note.open", "finish", std::move(f), "打开文档成功");
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, body);
}

// Runs in a fixed order: title checks, name choice under the lock, building the block tree, the
// write, then event and reply. No document is stored before the write, so the early returns leave
// none behind.
void handleCreateDocument(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  // An empty result means the 400 has already been sent, so the handler must not reply again.
  if (!body) return;
  std::string title = bodyText(*body, "title");
  const std::string notebook = bodyText(*body, "notebook");
  auto hidden_it = body->find("hidden");
  // Only a JSON true hides the document; the text "true" or the number 1 does not.
  const bool hidden = hidden_it != body->end() && hidden_it->is_boolean() && hidden_it->get<bool>();
  // Tested on the title as sent, ahead of the "Untitled" default. A true result means that the
  // reply is done.
  if (rejectLikelyPowerShellMojibake(c, {title})) return;
  if (title.empty()) title = "Untitled";

  // Held until the reply is written, so that no other creator picks the same name, and a
  // notebook delete (which holds it too) cannot remove the folder under the new file. Hidden
  // documents take it for the second reason only.
  std::lock_guard naming(workspaceNamingMutex());
  // An unlisted notebook id is not an error: the title is then made unique under the default
  // notebook and the notebook property is left out. The log entry further down still records the
  // id as it was sent.
  const bool known_notebook = !notebook.empty() && filesys::IsListedNotebook(notebook);
  const std::string naming_parent =
      known_notebook ? notebook : std::string(filesys::kDefaultNotebookID);
  // The two empty arguments are the kind and id of an existing entry, which rename and move pass;
  // a new document has no entry yet. A hidden document keeps its title whatever its siblings are
  // called.
  if (!hidden) title = allocateUniqueWorkspaceSiblingNameLocked(naming_parent, title, "", "");

  // The clock is read once, so created and updated start out equal.
  const std::string now = core::FormatRFC3339Nano(core::Now());
  model::Block doc;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  doc.Properties = model::EmptyProperties();
  doc.Properties["title"] = title;
  doc.Properties["created"] = now;
  doc.Properties["updated"] = now;
  if (known_notebook) doc.Properties["notebook"] = notebook;
  if (hidden) {
    // Leading dots are stripped before one is put back, so "plan", ".plan" and "..plan" all give
    // the hidden file name ".plan".
    std::string base(core::TrimSpace(title));
    base.erase(0, base.find_first_not_of('.'));
    doc.Properties["hidden"] = true;
    doc.Properties["systemHidden"] = true;
    doc.Properties["hiddenFileName"] = "." + base;
  }
  model::Block para;
  para.ID = core::GenerateID();
  para.Type = "paragraph";
  para.Properties = model::EmptyProperties();
  doc.Children.push_back(std::move(para));
  // Runs once the tree is complete and before the write, so that the stored document and the reply
  // both come from the normalized tree.
  model::NormalizeDocument(&doc);

  if (auto st = filesys::WriteDocumentWithContext(c.ctx, doc); !st) {
    c.JSON(500, errorWithTrace(c, st.error().message));
    return;
  }
  auto f = noteFields(doc.ID);
  f["title"] = core::Json(title);
  f["notebook"] = core::Json(notebook);
  f["success"] = core::Json(true);
  observability::Info(c.ctx, "document", "note.create", "finish", std::move(f), "创建文档成功");
  // This is the allocated title, which may differ from the one requested.
  publish("document-created", doc.ID, title);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["doc"] = model::BlockToJSON(doc);
  c.JSON(200, reply);
}

// Moves the document to the trash and gets an entry back. Only when that fails are the id and the
// store examined, to tell a missing document from a failed move.
void handleDeleteDocument(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto entry = trash::trashDocumentWithEntry(id);
  if (!entry) {
    auto f = noteFields(id);
    f["reason"] = core::Json("not_found");
    f["success"] = core::Json(false);
    // Only a document that is not there is "not found"; any other failure is the server's.
    const bool missing = entry.error().Has(core::kNotExist) || !filesys::IsSafeDocumentID(id) ||
                         filesys::GetDocumentNotebookID(id).empty();
    // An unsafe id, or one that no notebook is found for, counts as missing and gets 404. A
    // document still found in a notebook, whose move failed for another reason, gets 500 and this
    // reason in the log.
    if (!missing) f["reason"] = core::Json("error");
    observability::Warn(c.ctx, "document", "note.delete", "finish",
                        observability::FieldsWithError(f, entry.error()), "删除文档失败");
    if (missing) {
      c.JSON(404, http::ErrorBody("document not found"));
    } else {
      c.JSON(500, http::ErrorBody(entry.error().message));
    }
    return;
  }
  auto f = noteFields(id);
  f["success"] = core::Json(true);
  observability::Info(c.ctx, "document", "note.delete", "finish", std::move(f), "删除文档成功");
  publish("document-deleted", id);
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

// The document is read only to decide on the name. A visible one gets a title unique in its
// notebook; a hidden or unreadable one goes on with the title as sent, and RenameDocument settles
// the outcome.
void handleRenameDocument(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string title = bodyText(*body, "title");
  if (rejectLikelyPowerShellMojibake(c, {title})) return;

  // Taken before the name is chosen and held past the rename; if it were released in between,
  // another handler could take the chosen name.
  std::lock_guard naming(workspaceNamingMutex());
  if (auto doc = filesys::ReadDocument(id); doc && !filesys::IsHiddenDocumentProperties(doc->Properties)) {
    title = allocateUniqueWorkspaceSiblingNameLocked(filesys::GetDocumentNotebookID(id), title,
                                                     "document", id);
  }
  if (auto st = filesys::RenameDocument(id, title); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  publish("document-renamed", id, title);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["title"] = title;
  c.JSON(200, reply);
}

// Rename and move are two storage steps. The rename comes first so that the document does not
// arrive in the target under a name already used there, and if the move then fails the old title
// is put back.
void handleMoveDocument(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  const std::string target = bodyText(*body, "notebook");
  // Create falls back to the default notebook, but a move insists on a listed target.
  if (target.empty() || !filesys::IsListedNotebook(target)) {
    c.JSON(400, http::ErrorBody("invalid notebook id"));
    return;
  }
  auto doc = filesys::ReadDocument(id);
  if (!doc) {
    c.JSON(404, http::ErrorBody(doc.error().message));
    return;
  }
  const std::string old_title = titleOf(*doc);

  std::lock_guard naming(workspaceNamingMutex());
  std::string title = old_title;
  if (!filesys::IsHiddenDocumentProperties(doc->Properties)) {
    title = allocateUniqueWorkspaceSiblingNameLocked(target, old_title, "document", id);
  }
  // An unchanged title skips the rename and, with it, the need to undo one.
  const bool renamed = title != old_title;
  if (renamed) {
    if (auto st = filesys::RenameDocument(id, title); !st) {
      c.JSON(500, http::ErrorBody(st.error().message));
      return;
    }
  }
  if (auto st = filesys::MoveDocument(id, target); !st) {
    if (renamed) (void)filesys::RenameDocument(id, old_title);
    c.JSON(400, http::ErrorBody(st.error().message));
    return;
  }
  publish("document-moved", id);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  // Sent back because the move may have changed it.
  reply["title"] = title;
  c.JSON(200, reply);
}

void handleOpenDocumentLocation(http::Context& c) {
  if (auto st = filesys::OpenDocumentLocation(c.req.Param("id")); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

namespace {

// The conflict flag sets the bodies of 409 replies apart from ordinary errors.
core::OrderedJson conflictBody(std::string_view text) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = false;
  body["conflict"] = true;
  body["error"] = std::string(text);
  return body;
}

}  // namespace

// Checks the id, the title and the base revision before any content is replaced, then derives the
// status of a failure from the error that ReplaceDocumentWithMarkdown returns.
void handleReplaceDocumentMarkdown(http::Context& c) {
  const std::string id(core::TrimSpace(c.req.Param("id")));
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  if (id.empty() || !filesys::IsSafeDocumentID(id)) {
    c.JSON(400, http::ErrorBody("invalid document id"));
    return;
  }
  const std::string title = bodyText(*body, "title");
  if (rejectLikelyPowerShellMojibake(c, {title})) return;
  // An absent or null revision is answered as a conflict with 409, while a value of the wrong type
  // is a malformed request with 400: "7" as text and 7.5 both fail the integer test.
  auto base_it = body->find("baseRevision");
  if (base_it == body->end() || base_it->is_null()) {
    c.JSON(409, conflictBody("baseRevision is required"));
    return;
  }
  if (!base_it->is_number_integer()) {
    c.JSON(400, http::ErrorBody("baseRevision must be an integer"));
    return;
  }
  auto doc = ReplaceDocumentWithMarkdown(c.ctx, id, bodyText(*body, "markdown"), title,
                                                   base_it->get<int64_t>(),
                                                   bodyText(*body, "operationId"));
  if (!doc) {
    // The text of the error decides the status along with its code, so rewording a message can
    // change the reply. The order matters: an invalid error that mentions baseRevision is a 409,
    // another invalid one a 400, and one that starts with "write failed" goes on to the 500 with a
    // trace id.
    const std::string& text = doc.error().message;
    if (text.find("revision conflict") != std::string::npos ||
        text.find("baseRevision") != std::string::npos) {
      c.JSON(409, conflictBody(text));
    } else if (doc.error().Has(core::kInvalid) && !text.starts_with("write failed")) {
      // Text the reader refuses (nested too deeply) is the client's fault.
      c.JSON(400, http::ErrorBody(text));
    } else {
      c.JSON(500, errorWithTrace(c, text));
    }
    return;
  }
  publish("document-updated", doc->ID, titleOf(*doc));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["doc"] = model::BlockToJSON(*doc);
  c.JSON(200, reply);
}

}  // namespace tarnwick::api
