// The trash store: one file per trashed item in "entries", the index "index.json" that
// lists them for listing, and the one-time migration of the legacy single-file trash.
// Nothing in it expires: an entry stays until it is removed.
//
// trashMutex() is the one trash lock: it guards the index, the entry files, the journal
// (journal.h), the kept copy of the index and the cache of trashed-tag keys (tags.h). It is
// not re-entrant, and nothing else is taken while it is held. Helpers ending in Locked
// expect it held and never take it; every other operation here takes it for its own run.
// An operation of several steps (a move into the trash) takes it once per step, and moves
// of trashed files (files.h) run outside it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/lock_order.h"
#include "trash/records.h"

namespace tarnwick::trash {

using TrashMutex = core::RankedMutex<core::LockRank::kTrash>;
TrashMutex& trashMutex();

// Stores a new entry and gives it as stored (id, deletion time, trimmed fields, envelope).
// An entry with the same id already stored is given back and nothing is written.
core::Result<TrashEntry> AppendTrashEntry(TrashEntry e);
// AppendTrashEntry for several entries under one hold of the lock: their files are
// flushed side by side and the index is written once, after all of them (or later, under
// a TrashIndexWriteLater).
core::Result<std::vector<TrashEntry>> AppendTrashEntries(std::vector<TrashEntry> entries);
// While one lives, the appends made on this thread leave index.json to be written when
// the last of them ends (by Write, or at the latest by its destructor), or by any write of
// the index before that; listings see the items at once. The entry files are flushed
// before an append returns, so a stop in between loses nothing: the start-up repair lists
// them again from their files. For a run of appends whose index writes would each carry
// the whole index.
class TrashIndexWriteLater {
 public:
  TrashIndexWriteLater();
  ~TrashIndexWriteLater();
  TrashIndexWriteLater(const TrashIndexWriteLater&) = delete;
  TrashIndexWriteLater& operator=(const TrashIndexWriteLater&) = delete;
  // Writes what waits now.
  core::Status Write();
  // After a stop: nothing more is written on its account, as a process that stopped would
  // write nothing; the items stay listed and go into the next write of the index.
  void Abandon() { abandoned_ = true; }

 private:
  bool abandoned_ = false;
};

// Forgets the kept index and the items waiting to be written into its file, as a process
// that stopped would.
void ForgetKeptTrashIndexForTest();

// One entry; a missing one gives the not-found error (code kNotExist).
core::Result<TrashEntry> GetTrashEntry(std::string_view id);
// The entries of the ids in their order; blank, repeated and missing ids are skipped.
core::Result<std::vector<TrashEntry>> GetTrashEntries(const std::vector<std::string>& ids);
// Every entry the index lists, newest deletion first.
core::Result<std::vector<TrashEntry>> ListTrashEntries();
// Deletes the entry files and index items of the ids; their file folders stay.
core::Status RemoveTrashEntries(const std::vector<std::string>& ids);

struct TrashIndexPage {
  std::vector<TrashIndexItem> Items;
  std::map<std::string, int64_t> Counts;  // "all" and each kind, over the whole index
  int64_t Total = 0;                      // items that pass the filter
  int64_t Offset = 0;
  int64_t Limit = 0;
};
inline constexpr int64_t kTrashListDefaultLimit = 100;
inline constexpr int64_t kTrashListMaxLimit = 500;
// One page of the index. `kind` is matched exactly ("" and "all" take every kind), `query`
// lower-cased against the item's texts; `sort` is "kind", "title" or anything else for
// "deletedAt", ascending only when `direction` is "asc".
core::Result<TrashIndexPage> ListTrashIndex(std::string_view kind, std::string_view query, std::string_view sort,
                                            std::string_view direction, int64_t offset, int64_t limit);

// The payload of the entry's normalised envelope (raw JSON), and the same decoded.
core::Result<std::string> TrashSnapshotPayload(const TrashEntry& e);
core::Status DecodeTrashSnapshot(const TrashEntry& e, core::Json& out);
core::Status DecodeTrashSnapshot(const TrashEntry& e, core::OrderedJson& out);

// The envelope of the entry's snapshot: a stored envelope with its blanks filled from the
// entry, or the snapshot as the bare payload of a new one; then the migrator of its kind.
core::Result<TrashSnapshotEnvelope> normalizeTrashEnvelope(const TrashEntry& e);
// The compact JSON of the normalised envelope; the snapshot as a bare payload when that
// fails.
std::string wrapTrashSnapshot(const TrashEntry& e);

// Turns an envelope of one kind into the current form. Every kind the system writes has
// one (the identity, while snapshots have one version); a kind without passes unchanged.
using TrashEnvelopeMigrator = std::function<core::Result<TrashSnapshotEnvelope>(TrashSnapshotEnvelope)>;
core::Result<TrashSnapshotEnvelope> migrateTrashEnvelope(TrashSnapshotEnvelope env);

// With trashMutex() held:
// Creates the index once: from the legacy "trash.json" (then renamed
// "trash.json.migrated") and the entries of the earlier "entries.json" index, else empty.
core::Status migrateLegacyTrashLocked();
// A missing index reads as version 2 without items (nothing written).
core::Result<TrashIndex> loadTrashIndexLocked();
core::Status saveTrashIndexLocked(TrashIndex index);
core::Result<TrashEntry> loadTrashEntryLocked(std::string_view id);
core::Status saveTrashEntryLocked(const TrashEntry& e);
// The migration, then every entry the index lists (missing files skipped), newest first.
core::Result<std::vector<TrashEntry>> loadTrashEntriesLocked();

// Stable, by "deletedAt" descending, byte order.
void sortTrashEntries(std::vector<TrashEntry>& entries);
void sortTrashIndexItemsByDeletedAt(std::vector<TrashIndexItem>& items);

// The ids trimmed, blanks dropped, repeats dropped, first occurrences in order.
std::vector<std::string> cleanStringList(const std::vector<std::string>& ids);

}  // namespace tarnwick::trash
