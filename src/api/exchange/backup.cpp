#include "api/exchange/backup.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "api/shell/body_reader.h"
#include "core/ids.h"
#include "core/parallel.h"
#include "core/revision.h"
#include "core/unicode.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/document_lock.h"
#include "filesys/history/resource_history.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/safe_id.h"
#include "filesys/tags.h"
#include "model/block_tree.h"
#include "model/normalize.h"

namespace tarnwick::api {

namespace {

// History reasons: both contain "restore", so neither is held back by the revision
// throttle, each is stored as a snapshot, and pruning keeps them.
constexpr std::string_view kReplacedReason = "before-backup-restore";
constexpr std::string_view kRestoreReason = "backup-restore";

// Threads that check a backup's documents against the stored ones (at most one a core):
// the check is bound by the processor, encoding each block as its file holds it.
constexpr std::size_t kCheckThreads = 16;

bool acceptableTagID(std::string_view id) {
  if (core::TrimSpace(id).empty()) return false;
  return id.find("..") == std::string_view::npos && id.find_first_of("/\\:") == std::string_view::npos;
}

std::string notebookOf(const model::Block& doc) {
  if (!doc.Properties.is_object()) return {};
  auto it = doc.Properties.find("notebook");
  return it != doc.Properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view created(const model::Block& b) {
  if (!b.Properties.is_object()) return {};
  auto it = b.Properties.find("created");
  if (it == b.Properties.end() || !it->is_string()) return {};
  return core::TrimSpace(it->get_ref<const std::string&>());
}

// A blank "created" keeps the stored one, as the store's write would.
void keepStoredCreated(model::Block& doc, const model::Block& stored) {
  if (created(doc).empty() && !created(stored).empty()) doc.Properties["created"] = std::string(created(stored));
}

// True when restoring `doc` over `stored` would leave it as it is: the same content, in
// the notebook its record names.
bool sameAsStored(const model::Block& doc, const model::Block& stored) {
  if (filesys::GetDocumentNotebookID(doc.ID) != filesys::documentNotebookFromProperties(doc)) return false;
  if (created(doc).empty() && !created(stored).empty()) {
    model::Block kept = doc;
    keepStoredCreated(kept, stored);
    return model::SameDocumentContent(kept, stored);
  }
  return model::SameDocumentContent(doc, stored);
}

// A 400 naming the document or tag at fault.
void refuse(http::Context& c, int status, const std::string& text, const char* key, const std::string& id) {
  core::OrderedJson body = http::ErrorBody(text);
  body[key] = id;
  c.JSON(status, body);
}

// The list under `key`, moved out of the backup record: absent or null is nullopt;
// anything but a list is a binding error.
std::optional<core::Json> takeList(core::Json& record, const char* key, std::string& error) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    if (error.empty()) error = std::string(key) + " must be a list";
    return std::nullopt;
  }
  return std::move(*it);
}

// The records of a list of objects; the first that cannot be read sets `error`.
template <class T, class FromJSON>
std::vector<T> recordsOf(const std::optional<core::Json>& list, std::string_view what, FromJSON from_json,
                         std::string& error) {
  std::vector<T> out;
  for (const core::Json& item : list ? *list : core::Json::array()) {
    if (!error.empty()) break;
    auto r = item.is_object() ? from_json(item) : core::Result<T>(core::Fail(std::string(what) + " must be a list of objects"));
    if (!r) error = r.error().message;
    else out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

void handleBackupJSON(http::Context& c) {
  core::OrderedJson documents;  // null when no document could be read
  for (const filesys::DocumentSummary& s : filesys::ListDocuments()) {
    auto doc = filesys::ReadDocument(s.ID);
    if (!doc) continue;
    documents.push_back(model::BlockToJSON(*doc));
  }
  core::OrderedJson backup = core::OrderedJson::object();
  backup["version"] = "1.0";
  backup["date"] = core::GenerateID();
  backup["documents"] = std::move(documents);
  backup["tags"] = filesys::TagsToJSON(filesys::ListTags());
  // The notebooks the documents live in, so that a restore into another workspace can
  // make them again; readers of older backups ignore the key.
  core::OrderedJson notebooks = core::OrderedJson::array();
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) {
    notebooks.push_back(filesys::NotebookRecordToJSON(r));
  }
  backup["notebooks"] = std::move(notebooks);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["backup"] = std::move(backup);
  c.JSON(200, reply);
}

void handleRestoreBackupJSON(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  core::Json record = core::Json::object();
  if (auto it = body->find("backup"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) {
      c.JSON(400, http::ErrorBody("backup must be an object"));
      return;
    }
    record = std::move(*it);
  }
  BodyReader in{record, {}};
  const std::string version = in.Text("version");
  std::optional<core::Json> doc_list = takeList(record, "documents", in.error);
  std::optional<core::Json> tag_list = takeList(record, "tags", in.error);
  std::optional<core::Json> notebook_list = takeList(record, "notebooks", in.error);
  std::vector<model::Block> docs;
  std::vector<filesys::Tag> tags;
  std::vector<filesys::NotebookRecord> backup_notebooks;
  core::Json none = core::Json::array();
  for (auto& item : doc_list ? *doc_list : none) {
    if (!in.error.empty()) break;
    auto doc = model::BlockFromJSON(std::move(item));
    if (!doc) in.error = doc.error().message;
    else docs.push_back(std::move(*doc));
  }
  tags = recordsOf<filesys::Tag>(tag_list, "tags", filesys::TagFromJSON, in.error);
  backup_notebooks = recordsOf<filesys::NotebookRecord>(notebook_list, "notebooks", filesys::NotebookRecordFromJSON, in.error);
  if (!in.error.empty()) {
    c.JSON(400, http::ErrorBody(in.error));
    return;
  }
  if (version.empty()) {
    c.JSON(400, http::ErrorBody("backup version is required"));
    return;
  }

  // Everything is checked before the first write, so a refused backup leaves the
  // workspace as it was.
  // A notebook the workspace lacks is made again with its id: from the backup's own
  // record when it carries one, else named after the id (older backups carry none).
  std::vector<std::string> notebooks;
  for (const filesys::NotebookRecord& r : filesys::ListNotebookRecords()) notebooks.push_back(r.ID);
  auto listed = [&](std::string_view id) { return std::find(notebooks.begin(), notebooks.end(), id) != notebooks.end(); };
  std::vector<filesys::NotebookRecord> missing;
  auto addMissing = [&](filesys::NotebookRecord r) {
    if (!filesys::IsSafeNotebookID(r.ID) || listed(r.ID)) return;
    notebooks.push_back(r.ID);
    missing.push_back(std::move(r));
  };
  for (const filesys::NotebookRecord& r : backup_notebooks) addMissing(r);
  for (const model::Block& doc : docs) {
    if (const std::string nb = notebookOf(doc); !nb.empty()) addMissing(filesys::NotebookRecord{.ID = nb});
  }
  // One listing of where the documents live, so that each look-up is one stat.
  const auto locations_map = filesys::ListDocumentLocations();
  filesys::DocumentLocationScope locations(locations_map);
  // A document the check below finds as the backup holds it, with the stamp of the state
  // it read: the write pass leaves it alone while the stamp still holds, and reads it
  // again under its lock when it does not.
  std::vector<std::optional<filesys::StoredDocumentStamp>> unchanged(docs.size());
  // Each document is checked on its own (reading the stored copy is most of a restore's
  // time), so the checks run side by side; the first refusal in the backup's order wins.
  std::vector<std::optional<std::string>> refusals(docs.size());
  core::RunInParallel(docs.size(), 16, kCheckThreads, [&](std::size_t i) {
    filesys::DocumentLocationScope scope(locations_map);
    model::Block& doc = docs[i];
    if (!filesys::IsSafeDocumentID(doc.ID)) {
      refusals[i] = "invalid document id";
      return;
    }
    // A new document must not take an id a notebook or a data folder answers to; only
    // such an id needs to know here whether the document is stored.
    std::optional<core::Result<filesys::StampedDocument>> read;
    if (filesys::IsReservedDocumentID(doc.ID) || listed(doc.ID)) {
      read = filesys::ReadDocumentStamped(doc.ID);
      if (!*read) {
        refusals[i] = "invalid document id";
        return;
      }
    }
    if (const std::string nb = notebookOf(doc); !nb.empty() && !listed(nb)) {
      refusals[i] = "invalid notebook id";
      return;
    }
    model::NormalizeDocument(&doc);
    // What the store would refuse only halfway through the writes is refused here.
    if (auto st = filesys::validateStoredDocument(doc); !st) {
      refusals[i] = st.error().message;
      return;
    }
    auto revisionRefused = [&](int64_t stored_revision) {
      if (core::NextSavedRevision(stored_revision, doc.Revision)) return false;
      refusals[i] = "revision overflow: doc=" + doc.ID;
      return true;
    };
    // Told from the bytes of the block store where it can be, which spares building the
    // stored copy from its files (most of a restore's time); a blank "created" would
    // take the stored one, so such a document is compared whole.
    if (!read && !created(doc).empty()) {
      if (auto match = filesys::StoredDocumentHoldsContent(doc.ID, doc)) {
        if (revisionRefused(match->revision)) return;
        if (filesys::GetDocumentNotebookID(doc.ID) == filesys::documentNotebookFromProperties(doc)) {
          unchanged[i] = std::move(match->stamp);
        }
        return;
      }
    }
    if (!read) read = filesys::ReadDocumentStamped(doc.ID);
    if (!*read) return;
    const filesys::StampedDocument& stored = **read;
    if (revisionRefused(stored.doc->Revision)) return;
    if (stored.stamp && sameAsStored(doc, *stored.doc)) unchanged[i] = stored.stamp;
  });
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (refusals[i]) {
      refuse(c, 400, *refusals[i], "docId", docs[i].ID);
      return;
    }
  }
  for (const filesys::Tag& tag : tags) {
    if (!acceptableTagID(tag.ID)) {
      refuse(c, 400, "invalid tag id", "tagId", tag.ID);
      return;
    }
  }

  if (!missing.empty()) {
    if (auto added = filesys::AddMissingNotebookRecords(missing); !added) {
      c.JSON(500, http::ErrorBody(added.error().message));
      return;
    }
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    model::Block& doc = docs[i];
    auto lock = filesys::LockDocumentForWrite(doc.ID);
    if (unchanged[i] && filesys::DocumentUnchangedSinceLocked(doc.ID, *unchanged[i])) continue;
    auto shared = filesys::ReadDocumentShared(doc.ID);
    if (shared) {
      const model::Block& stored = **shared;
      keepStoredCreated(doc, stored);
      // A document moved since the backup goes back to the notebook its record names,
      // so that its file and its "notebook" agree.
      const std::string home = filesys::documentNotebookFromProperties(doc);
      const bool moved = filesys::GetDocumentNotebookID(doc.ID) != home;
      if (moved) {
        if (auto st = filesys::MoveDocument(doc.ID, home); !st) {
          refuse(c, 500, st.error().message, "docId", doc.ID);
          return;
        }
      }
      // What the backup holds already is left as it is: no new revision, no history.
      if (!moved && model::SameDocumentContent(doc, stored)) continue;
      // The state the restore replaces becomes an entry of its own first: an edit made
      // just before would otherwise be staged and then overwritten by the restore.
      if (auto st = filesys::RecordDocumentHistory("", stored, kReplacedReason); !st) {
        refuse(c, 500, st.error().message, "docId", doc.ID);
        return;
      }
    }
    // An older backup must not take a stored revision back: editors' base revisions
    // would then match content they never saw.
    auto st = filesys::RaiseRevisionForWholeSaveLocked(doc);
    if (st) st = filesys::writeDocument(doc, true, kRestoreReason);
    if (!st) {
      refuse(c, 500, st.error().message, "docId", doc.ID);
      return;
    }
  }
  if (tag_list) {
    if (auto st = filesys::ReplaceTags(tags); !st) {
      c.JSON(500, http::ErrorBody(st.error().message));
      return;
    }
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["restoredDocuments"] = docs.size();
  reply["restoredTags"] = tags.size();
  c.JSON(200, reply);
}

}  // namespace tarnwick::api
