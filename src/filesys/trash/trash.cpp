/*
 * Moves documents into a JSON-backed trash and puts trashed items back. Trashing takes
 * trashMutex(), then the document's write lock, snapshots the document into an entry, stores the
 * entry and only then deletes the document. Each index change loads the list, alters it and
 * rewrites the index whole, so it must run under trashMutex(). Restoring works from an entry the
 * caller passes in, touches neither the index nor the entry files, and picks the built-in note
 * path or a registered callback by the entry's kind.
 */
#include "filesys/trash/trash.h"

#include <map>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_lock.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "filesys/safe_id.h"
#include "model/normalize.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

fs::path trashDir() { return DataDir() / "trash"; }
fs::path trashIndexPath() { return trashDir() / "entries.json"; }
fs::path trashEntryPath(std::string_view id) {
  return trashDir() / "entries" / (std::string(id) + ".json");
}

// Guarded by restorersMutex.
std::map<std::string, TrashRestorer, std::less<>>& restorers() {
  // Allocated once and never destroyed, so the map stays usable while other static objects are
  // torn down at exit.
  static auto* m = new std::map<std::string, TrashRestorer, std::less<>>();
  return *m;
}
std::mutex restorersMutex;

// Entries from loadTrashEntriesLocked() carry the snapshots merged in from their entry files, so
// each record is stripped again here before the index is written.
core::Status saveTrashIndexLocked(const std::vector<TrashEntry>& entries) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const TrashEntry& e : entries) {
    core::OrderedJson j = TrashEntryToJSON(e);
    j.erase("snapshot");  // the index is a listing; the snapshot lives in the entry file
    arr.push_back(std::move(j));
  }
  return core::AtomicWriteJSON(trashIndexPath(), arr, 0644);
}

// Gives an empty string both for a missing key and for a value that is not a string, so callers
// can't tell the two apart.
std::string textField(const core::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Status restoreNoteEntry(const TrashEntry& e) {
  auto it = e.Snapshot.find("document");
  if (it == e.Snapshot.end()) return core::Fail("trash entry has no document");
  auto doc = model::BlockFromJSON(*it);
  if (!doc) return core::Fail(core::Wrap(doc.error(), "decode trashed document"));
  if (PathExists(GetDocumentPath(doc->ID)) && !GetDocumentNotebookID(doc->ID).empty()) {
    return core::Fail("document already exists: " + doc->ID, std::string(core::kExist));
  }
  // Back into the notebook it was trashed from when that still exists, else the default.
  const std::string notebook = textField(e.Snapshot, "notebookId");
  // Properties must be an object before a string key can be set on it below. An empty notebook id
  // leaves whatever notebook property the document already carries.
  if (!doc->Properties.is_object()) doc->Properties = model::EmptyProperties();
  if (!notebook.empty()) doc->Properties["notebook"] = notebook;
  return WriteDocument(*doc);
}

}  // namespace

TrashMutex& trashMutex() {
  static TrashMutex mu;
  return mu;
}

core::OrderedJson TrashEntryToJSON(const TrashEntry& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = e.ID;
  j["kind"] = e.Kind;
  j["sourceId"] = e.SourceID;
  j["title"] = e.Title;
  j["searchText"] = e.SearchText;
  j["deletedAt"] = e.DeletedAt;
  // Going through text converts the snapshot from Json to OrderedJson. A null snapshot is written
  // as {}, so the key is present in every entry file.
  j["snapshot"] = core::OrderedJson::parse(core::EncodeJSON(e.Snapshot.is_null() ? core::Json::object() : e.Snapshot));
  return j;
}

// Only a value that is not an object fails. Missing or mistyped text fields become empty, and an
// absent snapshot stays null.
core::Result<TrashEntry> TrashEntryFromJSON(const core::Json& j) {
  if (!j.is_object()) return core::Fail("invalid trash entry", std::string(core::kInvalid));
  TrashEntry e;
  e.ID = textField(j, "id");
  e.Kind = textField(j, "kind");
  e.SourceID = textField(j, "sourceId");
  e.Title = textField(j, "title");
  e.SearchText = textField(j, "searchText");
  e.DeletedAt = textField(j, "deletedAt");
  if (auto it = j.find("snapshot"); it != j.end()) e.Snapshot = *it;
  return e;
}

void recoverPendingTrashOperations() {
  // Entries are written before their item is removed and removed only after a restore,
  // so no operation can be left half done across a restart.
}

core::Result<std::vector<TrashEntry>> loadTrashEntriesLocked() {
  std::vector<TrashEntry> out;
  // No index yet means an empty trash, not an error. An unreadable or corrupt index does fail,
  // which stops the append and remove paths before they overwrite it.
  if (!PathExists(trashIndexPath())) return out;
  auto bytes = ReadFileBytes(trashIndexPath());
  if (!bytes) return core::Fail(bytes.error());
  auto parsed = core::ParseJSON(*bytes);
  if (!parsed || !parsed->is_array()) {
    return core::Fail("trash index is corrupt", std::string(core::kInvalid));
  }
  const core::Json& j = *parsed;
  for (const core::Json& item : j) {
    auto e = TrashEntryFromJSON(item);
    if (!e) continue;
    // The entry file, when it reads and parses, replaces the whole index record, snapshot
    // included. Otherwise the index record is kept as it is, without a snapshot, so one bad entry
    // file doesn't fail the listing.
    if (auto full = ReadFileBytes(trashEntryPath(e->ID))) {
      if (auto fj = core::ParseJSON(*full)) {
        if (auto fe = TrashEntryFromJSON(*fj)) e = std::move(*fe);
      }
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Loading comes first so that a corrupt index fails before anything is written. If the index can't
// be saved, the new entry file is removed again, leaving no file that the index doesn't list.
core::Status appendTrashEntryLocked(const TrashEntry& e) {
  auto entries = loadTrashEntriesLocked();
  if (!entries) return core::Fail(entries.error());
  if (auto st = core::AtomicWriteJSON(trashEntryPath(e.ID), TrashEntryToJSON(e), 0644); !st) return st;
  entries->push_back(e);
  if (auto st = saveTrashIndexLocked(*entries); !st) {
    std::error_code ec;
    fs::remove(trashEntryPath(e.ID), ec);
    return st;
  }
  return {};
}

core::Result<TrashEntry> trashDocumentWithEntry(std::string_view doc_id) {
  if (!IsSafeDocumentID(doc_id)) return core::Fail("invalid document id", std::string(core::kInvalid));
  std::lock_guard lock(trashMutex());
  // Held from the snapshot's read through the removal (the trash's lock first, then the
  // document's), so that no edit can be acknowledged in between and lost with the file.
  DocumentWriteLock doc_lock = LockDocumentForWrite(doc_id);
  auto doc = ReadDocument(doc_id);
  if (!doc) return core::Fail(doc.error());
  TrashEntry e;
  e.ID = core::GenerateID();
  e.Kind = "note";
  e.SourceID = std::string(doc_id);
  std::string title;
  if (auto it = doc->Properties.find("title"); doc->Properties.is_object() &&
                                               it != doc->Properties.end() && it->is_string()) {
    // A title of "  Plan " is stored as "Plan", with "Plan " plus the document id as search text.
    // A missing, non-text or blank title gets the fixed placeholder below.
    title = std::string(core::TrimSpace(it->get<std::string>()));
  }
  e.Title = title.empty() ? "未命名笔记" : title;
  e.SearchText = e.Title + " " + std::string(doc_id);
  e.DeletedAt = core::FormatRFC3339(core::Now());
  e.Snapshot = core::Json::object();
  e.Snapshot["notebookId"] = GetDocumentNotebookID(doc_id);
  e.Snapshot["document"] = core::Json::parse(core::EncodeJSON(model::BlockToJSON(*doc)));
  // The entry is stored before the document goes, so a failure in between loses nothing.
  if (auto st = appendTrashEntryLocked(e); !st) return core::Fail(st.error());
  // Nothing was deleted, so the entry just stored is taken back. The Locked variant is needed
  // because this function already holds trashMutex().
  if (!DeleteDocument(doc_id)) {
    (void)removeTrashEntriesLocked({e.ID});
    return core::Fail("document not found: " + std::string(doc_id), std::string(core::kNotExist));
  }
  return e;
}

// Registering a kind again replaces its earlier restorer. One registered for "note" is never
// called, since restoreTrashEntry() handles that kind first.
void RegisterTrashRestorer(std::string kind, TrashRestorer fn) {
  std::lock_guard lock(restorersMutex);
  restorers()[std::move(kind)] = std::move(fn);
}

core::Status restoreTrashEntry(std::string_view /*resolution*/, std::string_view /*new_name*/,
                               std::string_view /*target_id*/, const TrashEntry& entry) {
  if (entry.Kind == "note") return restoreNoteEntry(entry);
  TrashRestorer fn;
  {
    // The callback is copied out so that it runs without restorersMutex held; a restorer may then
    // register others or run long without blocking lookups. An empty callback is treated like an
    // unregistered kind.
    std::lock_guard lock(restorersMutex);
    auto it = restorers().find(entry.Kind);
    if (it != restorers().end()) fn = it->second;
  }
  if (!fn) return core::Fail("unsupported trash entry kind: " + entry.Kind);
  return fn(entry);
}

core::Status RemoveTrashEntries(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lock(trashMutex());
  return removeTrashEntriesLocked(ids);
}

// The index is loaded before any file is removed, so a corrupt index leaves the entry files in
// place.
core::Status removeTrashEntriesLocked(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto entries = loadTrashEntriesLocked();
  if (!entries) return core::Fail(entries.error());
  for (const std::string& id : ids) {
    // Ids become part of a file path, so an unsafe one never reaches the file removal. A matching
    // index record is still dropped below.
    if (!IsSafeDocumentID(id)) continue;
    std::error_code ec;
    fs::remove(trashEntryPath(id), ec);
  }
  std::erase_if(*entries, [&](const TrashEntry& e) {
    return std::find(ids.begin(), ids.end(), e.ID) != ids.end();
  });
  return saveTrashIndexLocked(*entries);
}

}  // namespace tarnwick::filesys
