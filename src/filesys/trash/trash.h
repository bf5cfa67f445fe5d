// The trash: "trash/entries.json" indexes the entries, and each entry's whole content
// (with the snapshot of what it holds) is "trash/entries/<id>.json". Nothing moved into
// the trash is deleted until its entry is removed.
//
// trashMutex() guards the index file and the entry files for every read-modify-write.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/lock_order.h"

namespace tarnwick::filesys {

struct TrashEntry {
  std::string ID;
  std::string Kind;      // "note", "resource", ...
  std::string SourceID;  // id of the trashed item
  std::string Title;
  std::string SearchText;
  std::string DeletedAt;  // RFC 3339
  core::Json Snapshot;    // kind-specific content needed to restore it
};

core::OrderedJson TrashEntryToJSON(const TrashEntry& e);
core::Result<TrashEntry> TrashEntryFromJSON(const core::Json& j);

using TrashMutex = core::RankedMutex<core::LockRank::kTrash>;
TrashMutex& trashMutex();

// Finishes trash operations that a previous run left pending. Reports nothing.
void recoverPendingTrashOperations();

// Entries in the order they were added; the caller holds trashMutex().
core::Result<std::vector<TrashEntry>> loadTrashEntriesLocked();
// Stores a new entry (file first, then the index); the caller holds trashMutex().
core::Status appendTrashEntryLocked(const TrashEntry& e);

// Moves a document into the trash: the whole document and its notebook are kept in the
// entry before the document is deleted from its store.
core::Result<TrashEntry> trashDocumentWithEntry(std::string_view doc_id);

// Puts an entry's item back. Kinds other than "note" are handed to the restorer
// registered for them. The entry itself stays in the trash.
using TrashRestorer = std::function<core::Status(const TrashEntry&)>;
void RegisterTrashRestorer(std::string kind, TrashRestorer fn);
core::Status restoreTrashEntry(std::string_view resolution, std::string_view new_name,
                               std::string_view target_id, const TrashEntry& entry);
// Deletes the entries' files (a missing one is no error) and drops them from the index.
core::Status RemoveTrashEntries(const std::vector<std::string>& ids);
// The same; the caller holds trashMutex() (an operation taking back its own entry).
core::Status removeTrashEntriesLocked(const std::vector<std::string>& ids);

}  // namespace tarnwick::filesys
