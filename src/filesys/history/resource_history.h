// The revision history of resources: notes, the workspace settings and each domain of a
// PDF's state. Every save passes through a recording, which stores a snapshot or a JSON
// Patch against the newest entry, coalesces saves that come too quickly (pending.json and
// a one-shot flush timer), and indexes the entry in the workspace database. The read side
// lists entries, rebuilds the content of any revision and re-creates the index rows from
// the payload files.
//
// Files of one resource live in its history directory (resource_history_internal.h): one
// payload file per entry, meta.json with the counters, and pending.json while a change is
// staged. Rows live in history_entries and in five columns of resources in
// indexes/workspace.db; every operation opens a short-lived connection of its own.
//
// Locks: every recording, flush and restore of one resource holds that resource's history
// lock (LockResourceHistory) from reading the counters until meta.json is written, so two
// of them never compute the same revision. Lock order: a document's write lock
// (document_lock.h) before its history lock, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/keyed_lock.h"
#include "core/json.h"
#include "core/time_format.h"
#include "model/block.h"

namespace SQLite {
class Database;
}

namespace tarnwick::filesys {

struct DocumentChangeSet;

// One stored history entry (and one item of a listing).
struct ResourceHistoryEntry {
  std::string ID;  // resource id ":" history revision
  std::string ResourceID;
  std::string ResourceType;
  int64_t CurrentRevision = 0;  // left out of JSON when 0
  int64_t HistoryRevision = 0;
  int64_t Revision = 0;         // left out of JSON when 0
  std::string Kind;             // "snapshot" or "patch"
  std::string Path;             // relative to the data directory, "/" separators
  int64_t Size = 0;
  std::string Hash;             // SHA-256 of the stored bytes, lower-case hex
  std::string CreatedAt;        // UTC, whole seconds, "Z"
  std::string Reason;           // left out of JSON when empty

  bool operator==(const ResourceHistoryEntry&) const = default;
};
core::OrderedJson ResourceHistoryEntryToJSON(const ResourceHistoryEntry& e);

// --- recording ---------------------------------------------------------------------------

// Records a save of a note: `previous` is the file's content before the save (empty when
// there was none), `doc` the document as written. Unsafe ids and disabled history record
// nothing and report no error.
core::Status RecordDocumentHistory(std::string_view previous, const model::Block& doc,
                                   std::string_view reason);
// A block transaction's save: `changes` holds the document as it was before (none: no
// earlier content, encoded only when no stored entry can serve as the base) and the ids
// of the blocks it changed, so only those are encoded again.
core::Status RecordDocumentHistory(const DocumentChangeSet& changes, const model::Block& doc,
                                   std::string_view reason);
// Drops the note's text kept for its next transaction: for writers that replace the
// note's blocks without a change set. The caller holds the note's write lock.
void ForgetNoteHistoryText(std::string_view doc_id);
// Records a JSON resource's new value against the newest stored content: nothing when the
// comparable forms are equal (only the current revision moves), staged when throttled,
// else a snapshot or a patch entry, which is returned.
core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view previous, const core::Json& value, std::string_view reason);
core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view previous, const core::OrderedJson& value, std::string_view reason);
// The same with the previous content made only when no stored entry can serve as the base
// (the PDF domains, whose previous value is a whole domain to encode).
core::Result<std::optional<ResourceHistoryEntry>> RecordJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, const core::OrderedJson& value,
    std::string_view reason);
// The same with the value's canonical text made by the caller, exactly as the value's
// canonical form would encode (keys sorted, volatile keys dropped, indented), for a type
// without layout fields (a PDF domain that keeps the texts of its parts).
// `canonical_previous`, when given, makes the previous content's canonical text where it
// can (nothing where it cannot): `previous` is then not asked and its text not parsed.
// `kept_serial`, when given, receives the serial of the staged text kept for the change
// when it was staged (0: none), which a later change may build on.
core::Result<std::optional<ResourceHistoryEntry>> RecordCanonicalJSONResourcePatch(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    const std::function<std::string()>& previous, std::string canonical, std::string_view reason,
    const std::function<std::optional<std::string>()>& canonical_previous = {},
    uint64_t* kept_serial = nullptr);
// Stores the value, indented as it is, as a snapshot entry: no comparison, no throttle.
// No entry and no error when history is disabled.
core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view reason, const core::Json& value);
core::Result<std::optional<ResourceHistoryEntry>> SaveResourceSnapshot(
    std::string_view resource_type, std::string_view resource_id, std::string_view source_path,
    std::string_view reason, const core::OrderedJson& value);

// --- reading -----------------------------------------------------------------------------

// Every entry of the resource, newest history revision first. A due pending change is
// stored first; an index without any entry of the resource is rebuilt from the files.
core::Result<std::vector<ResourceHistoryEntry>> ListResourceHistory(std::string_view resource_id);

struct ResourceRevisionContent {
  std::string Content;         // the JSON at that revision
  ResourceHistoryEntry Entry;  // the entry of exactly that revision; empty when none
};
// The content at history revision `revision`: the newest snapshot at or below it with
// every patch up to it applied. "file does not exist" (IsHistoryNotFound) without such a
// snapshot; above every stored revision it is the newest stored state.
core::Result<ResourceRevisionContent> ReadResourceRevision(std::string_view resource_id,
                                                           int64_t revision);

// The counters as decimal text; "0" for a resource without any record. Never fail.
std::string CurrentResourceRevision(std::string_view resource_type, std::string_view resource_id);
std::string CurrentResourceHistoryRevision(std::string_view resource_type,
                                           std::string_view resource_id);

// Type and current path from the resource's row; both empty without a row or index.
std::pair<std::string, std::string> ResourceTypeAndPathForHistory(std::string_view resource_id);

// Re-creates resources and history_entries rows from every payload file under the data
// directory, in one transaction; existing entry rows are never changed.
core::Status RebuildResourceHistoryIndexFromFiles();

// Makes the history's tables, indexes and missing columns on `db`, a connection to the
// workspace index at `file`, and counts that file's schema checked: the index does it as it
// opens, so the first recording of a process changes no schema and waits for no writer.
core::Status EnsureHistoryIndexTablesOn(SQLite::Database& db, const std::filesystem::path& file);

// Stamps deleted_at on the resource's row (no row is created).
core::Status MarkResourceHistoryDeleted(std::string_view resource_id);
// The same for several resources in one transaction (one flush).
core::Status MarkResourceHistoriesDeleted(const std::vector<std::string>& resource_ids);
// While held (calls nest), a save's write of its resource's counters row in the workspace
// database waits in memory, the latest per resource, and the last release writes them:
// the row only follows meta.json, and a long rewrite of the database (its compaction)
// would otherwise keep every save waiting for the database's write lock. Failures of the
// late writes are dropped, as meta.json holds the counters.
void HoldHistoryCounterRows(bool hold);

// True when the error is, or wraps, a "file does not exist" error.
bool IsHistoryNotFound(const core::Error& err);

// --- locking -----------------------------------------------------------------------------

// Holds the history lock of one resource id (recursive: a holder may take it again).
using ResourceHistoryLock = core::KeyedLock;
// Blocks until this thread holds the resource's history lock. A restore takes it around
// reading the revision, writing the resource and recording its snapshot (after the
// document's write lock for a note).
[[nodiscard]] ResourceHistoryLock LockResourceHistory(std::string_view resource_id);

// --- timers and tests --------------------------------------------------------------------

// Stops every armed flush timer and waits for flushes already running; the staged changes
// stay in their pending.json files. For shutdown and tests; never call it from a flush.
void StopPendingResourceHistoryFlushTimers();
// The number of armed flush timers.
std::size_t PendingResourceHistoryFlushTimerCount();

// Off: every recording rebuilds the newest stored content from its entries and takes the
// note's value through its encoded text, as the fast path must match. Tests only.
void SetHistoryFastPathForTest(bool on);

// The clock of every history time (entry times, counters, due times, throttle). An empty
// function restores the system clock. Tests only.
void SetResourceHistoryClockForTest(std::function<core::TimePoint()> clock);

}  // namespace tarnwick::filesys
