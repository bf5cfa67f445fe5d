/*
 * Changes the notebook tree and serves that tree and the list of recent documents. Create and
 * rename choose a title unique among siblings and store it under the naming mutex. Delete is the
 * long path: under the same mutex it gathers the notebook and its descendants, empties them of
 * documents and resources, and removes the folders last. It notes finished steps in lists that its
 * failure handler walks backwards, so a step has to be recorded once it has succeeded and not
 * before.
 */
#include "api/documents/notebooks.h"

#include <mutex>
#include <optional>

#include "api/shell/workspace_events.h"
#include "api/documents/workspace_names.h"
#include "api/resources/resource_trash.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/doc_tree.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/recent.h"
#include "trash/moves.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "index/resources.h"

namespace tarnwick::api {

namespace {

// A document with the notebook it was found in, which is where a rollback returns it.
struct notebookDocumentRef {
  std::string notebookID;
  std::string docID;
};

// The same pairing for a resource and its folder.
struct notebookResourceRef {
  std::string resourceID;
  std::string folderID;
};

std::string bodyText(const core::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer reaches into `records` and is good only while that vector lives; null means that no
// record has the id.
const filesys::NotebookRecord* findRecord(const std::vector<filesys::NotebookRecord>& records,
                                          std::string_view id) {
  for (const auto& r : records) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

core::OrderedJson notebookReply(const filesys::DocTreeItem& item) {
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["notebook"] = filesys::DocTreeItemToJSON(item);
  return reply;
}

// Stops at the first notebook that cannot be listed, so that a delete does not start from a
// partial list.
core::Result<std::vector<notebookDocumentRef>> collectNotebookDocumentRefs(
    const std::vector<std::string>& notebooks) {
  std::vector<notebookDocumentRef> out;
  for (const std::string& nb : notebooks) {
    auto ids = filesys::ListNotebookDocumentIDs(nb);
    if (!ids) return core::Fail(ids.error());
    for (std::string& id : *ids) out.push_back({nb, std::move(id)});
  }
  return out;
}

// All resources are listed once and filtered by folder. Only the given ids match, so descendants
// must already be in `notebooks`.
core::Result<std::vector<notebookResourceRef>> collectNotebookResourceRefs(
    const std::vector<std::string>& notebooks) {
  auto resources = index::ListResources();
  if (!resources) return core::Fail(resources.error());
  std::vector<notebookResourceRef> out;
  for (const index::Resource& r : *resources) {
    if (std::find(notebooks.begin(), notebooks.end(), r.FolderID) != notebooks.end()) {
      out.push_back({r.ID, r.FolderID});
    }
  }
  return out;
}

// Carries on past a move that fails, so that one stuck document does not keep the others from
// returning.
void rollbackMovedNotebookDocuments(const std::vector<notebookDocumentRef>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)filesys::MoveDocument(it->docID, it->notebookID);
  }
}

void rollbackMovedNotebookResources(const std::vector<notebookResourceRef>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)index::MoveResourceToFolder(it->resourceID, it->folderID);
  }
}

// Only entries whose restore worked are removed from the trash; the others keep their entry there.
void rollbackTrashedNotebookEntries(const std::vector<trash::TrashEntry>& entries) {
  std::vector<std::string> restored;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (trash::restoreTrashEntryItem("", "", "", *it)) restored.push_back(it->ID);
  }
  (void)trash::RemoveTrashEntries(restored);
}

}  // namespace

void handleCreateNotebook(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string parent = bodyText(*body, "parentId");
  // An unknown or absent parent becomes empty text instead of an error. Only the null test is
  // used, so no pointer into the temporary list is kept.
  if (!findRecord(filesys::ListNotebookRecords(), parent)) parent.clear();
  // Trimmed before the test, so a title of spaces also gets the default.
  std::string title(core::TrimSpace(bodyText(*body, "title")));
  if (title.empty()) title = "New Folder";

  std::lock_guard naming(workspaceNamingMutex());
  title = allocateUniqueWorkspaceSiblingNameLocked(parent, title, "", "");
  auto created = filesys::CreateNotebook(title, parent);
  if (!created) {
    c.JSON(created.error().Has(core::kInvalid) ? 400 : 500, http::ErrorBody(created.error().message));
    return;
  }
  publish("notebook-created", created->ID, created->Title);
  c.JSON(200, notebookReply(*created));
}

void handleRenameNotebook(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string title(core::TrimSpace(bodyText(*body, "title")));
  if (title.empty()) title = "新文件夹";

  std::lock_guard naming(workspaceNamingMutex());
  // Kept in a variable because `rec` points into it.
  const auto records = filesys::ListNotebookRecords();
  const filesys::NotebookRecord* rec = findRecord(records, id);
  const std::string parent = rec ? rec->ParentID : std::string();
  // Kind and id name the notebook being renamed; create has no entry yet and passes both empty.
  title = allocateUniqueWorkspaceSiblingNameLocked(parent, title, "notebook", id);
  auto renamed = filesys::RenameNotebook(id, title);
  if (!renamed) {
    c.JSON(400, http::ErrorBody(renamed.error().message));
    return;
  }
  publish("notebook-renamed", id, renamed->Title);
  c.JSON(200, notebookReply(*renamed));
}

// With mode=all the contents go to the trash. Any other mode, or none, keeps them: documents move
// to the default notebook and resources to the empty folder id.
void handleDeleteNotebook(http::Context& c) {
  const std::string id = c.req.Param("id");
  const bool trash_all = core::TrimLower(c.req.Query("mode")) == "all";
  // Kept documents are moved into the default notebook, so it has to outlast the others.
  if (id == filesys::kDefaultNotebookID) {
    c.JSON(400, http::ErrorBody("built-in notebook cannot be deleted"));
    return;
  }
  // Creates and moves into a notebook hold the naming lock too, so nothing arrives in the
  // folders between the collection and their removal.
  std::lock_guard naming(workspaceNamingMutex());
  // DeleteNotebook is called once, with the top id, but the contents of every level have to leave
  // before that, so the descendants are listed here as well.
  std::vector<std::string> notebooks{id};
  for (std::string& d : filesys::NotebookDescendantIDs(id)) notebooks.push_back(std::move(d));

  // Both collections are made before anything moves, so a failure in either needs no rollback.
  auto docs = collectNotebookDocumentRefs(notebooks);
  if (!docs) {
    c.JSON(500, http::ErrorBody(docs.error().message));
    return;
  }
  auto resources = collectNotebookResourceRefs(notebooks);
  if (!resources) {
    c.JSON(500, http::ErrorBody(resources.error().message));
    return;
  }

  // What has been done so far, so that a failure can undo it newest first.
  std::vector<notebookDocumentRef> moved_docs;
  std::vector<notebookResourceRef> moved_resources;
  std::vector<trash::TrashEntry> entries;
  // Captures by reference and so sees what the lists hold at the moment of failure. The list of a
  // mode not in use is empty and its rollback has nothing to do. It also sends the reply, so
  // callers return at once.
  auto fail = [&](const core::Error& err) {
    rollbackTrashedNotebookEntries(entries);
    rollbackMovedNotebookResources(moved_resources);
    rollbackMovedNotebookDocuments(moved_docs);
    c.JSON(500, http::ErrorBody(err.message));
  };

  // Serves the first pass and the late arrivals alike, so both are recorded for rollback. In trash
  // mode the call is given `entries` itself, the list that fail() restores from.
  auto clearDocuments = [&](const std::vector<notebookDocumentRef>& refs) -> core::Status {
    if (trash_all) {
      std::vector<std::string> ids;
      ids.reserve(refs.size());
      for (const notebookDocumentRef& d : refs) ids.push_back(d.docID);
      return trash::trashDocumentsWithEntries(ids, entries);
    }
    for (const notebookDocumentRef& d : refs) {
      if (auto st = filesys::MoveDocument(d.docID, filesys::kDefaultNotebookID); !st) return st;
      // Recorded after the move, since a rollback should touch only documents that have left their
      // notebook.
      moved_docs.push_back(d);
    }
    return {};
  };
  if (auto st = clearDocuments(*docs); !st) return fail(st.error());
  if (trash_all) {
    for (const notebookResourceRef& r : *resources) {
      auto e = api::trashResourceWithEntry(r.resourceID);
      if (!e) return fail(e.error());
      entries.push_back(std::move(*e));
    }
  } else {
    for (const notebookResourceRef& r : *resources) {
      if (auto st = index::MoveResourceToFolder(r.resourceID, ""); !st) return fail(st.error());
      moved_resources.push_back(r);
    }
  }
  // The folders go with the records: a document that reached one by a way that takes no
  // naming lock (a restore) is moved out like the others instead of being removed with it.
  for (int round = 0;; ++round) {
    auto late = collectNotebookDocumentRefs(notebooks);
    if (!late) return fail(late.error());
    if (late->empty()) break;
    // Rounds 0 to 2 clear what they find; if the fourth look, in round 3, still finds documents,
    // the delete gives up and rolls back. Without late arrivals the loop ends in round 0.
    if (round == 3) return fail(core::MakeError("notebook changed while it was being deleted"));
    if (auto st = clearDocuments(*late); !st) return fail(st.error());
  }
  // The last storage step, because fail() can return contents but cannot recreate a removed
  // folder.
  if (auto st = filesys::DeleteNotebook(id); !st) return fail(st.error());
  publish("notebook-deleted", id);
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

core::OrderedJson documentTreeReply() {
  core::OrderedJson tree = core::OrderedJson::array();
  for (const filesys::DocTreeItem& item : filesys::GetDocumentTree()) {
    tree.push_back(filesys::DocTreeItemToJSON(item));
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["tree"] = std::move(tree);
  return reply;
}

// Joins text without parsing it, so `tree` must be a complete JSON value and `rest` an object.
std::string replyWithEncodedTree(std::string_view tree, const core::OrderedJson& rest) {
  static constexpr std::string_view kHead = R"({"ok":true,"tree":)";
  std::string out;
  out.reserve(kHead.size() + tree.size() + 2);
  out += kHead;
  out += tree;
  // Without this branch an empty `rest` would leave a comma before the closing brace, which is not
  // valid JSON.
  if (rest.empty()) {
    out += '}';
    return out;
  }
  const std::string more = core::EncodeJSON(rest);  // "{...}": its members follow the tree
  out += ',';
  // The 1 is a start position, not a length: all text after the opening brace is copied, and its
  // closing brace ends the reply. With tree [] and rest {"n":2} the result is
  // {"ok":true,"tree":[],"n":2}.
  out.append(more, 1);
  return out;
}

std::string documentTreeReplyText() {
  return replyWithEncodedTree(*filesys::EncodedDocumentTree(), core::OrderedJson::object());
}

void handleDocumentTree(http::Context& c) {
  c.String(200, "application/json; charset=utf-8", documentTreeReplyText());
}

// A failed load is a 500 and not an empty list, so a client can tell the two apart.
void handleListRecentDocs(http::Context& c) {
  auto docs = filesys::LoadVisibleRecentDocs();
  if (!docs) {
    c.JSON(500, http::ErrorBody(docs.error().message));
    return;
  }
  core::OrderedJson list = core::OrderedJson::array();
  for (const filesys::RecentDoc& d : *docs) list.push_back(filesys::RecentDocToJSON(d));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["docs"] = std::move(list);
  c.JSON(200, reply);
}

void handleAddRecentDoc(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  // The time is the server's own; the request supplies only the id and title.
  const std::string opened_at = core::FormatRFC3339(core::Now());
  if (auto st = filesys::AddRecentDoc(bodyText(*body, "id"), bodyText(*body, "title"), opened_at);
      !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

}  // namespace tarnwick::api
