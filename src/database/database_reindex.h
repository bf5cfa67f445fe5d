// The full rebuild of one database's row cache: scan every record of the database from its
// sources, then replace the database's rows, properties and discovered paths in the
// workspace database in one step. Rebuilds run on the caller's thread (the index repair,
// a dirty mark that cannot be narrowed down) or in the background, at most one background
// rebuild per database; the process-wide status table says which are running and keeps
// the failure of the last one that failed.
//
// A rebuild and a dirty refresh of the same database never overlap: a rebuild takes its
// stamp under the database's refresh guard, and a refresh finding a rebuild under way
// leaves the marks for later (the rebuild's rows may be older than a refresh's). Each
// stamp is taken before anything is read, so a mark written meanwhile stays pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "database/database_record.h"
#include "database/records.h"
#include "index/database_rows.h"

namespace tarnwick::database {

struct databaseScanResult {
  std::vector<databaseRecord> Records;  // in display order
  std::vector<index::DatabaseDiscoveredPath> Discovered;
};

// Every record of every entity kind the database admits, in display order, and the
// document properties found in its notes.
core::Result<databaseScanResult> scanAllDatabaseRecords(const databaseConfig& config);

// One property per field, in field order, with the definition's id.
std::vector<index::DatabaseProperty> databasePropertiesToIndex(const databaseConfig& config);
// A record as a cached row of the database, field for field.
index::DatabaseRow databaseRowToIndex(std::string_view database_id, const databaseRecord& record);
std::vector<index::DatabaseRow> databaseRowsToIndex(std::string_view database_id,
                                                    const std::vector<databaseRecord>& records);
// The first non-blank of the record's source docId, resourceId, mindmapId and its id,
// trimmed.
std::string databaseRecordPageID(const databaseRecord& record);

// Scans and replaces the cache (index::ReplaceDatabaseRows); the records and discovered
// paths, or the failure of the scan or of the replacement (the cache then stays as it was).
// The marks written once the scan has begun stay pending. Waits for a refresh of the same
// database that is under way; a refresh starting meanwhile leaves its marks for later.
core::Result<databaseScanResult> reindexDatabaseRecords(const databaseConfig& config);

// The index status of one database, as the database routes report it.
struct databaseIndexStatus {
  std::string DatabaseID;
  bool Ready = false;
  bool Indexing = false;
  bool Partial = false;
  std::string IndexedAt;    // omitted when empty
  int64_t RowCount = 0;     // omitted when zero
  std::string LastError;    // omitted when empty
  std::string RequestedAt;  // omitted when empty
};
core::OrderedJson ToJSON(const databaseIndexStatus& s);

// Starts a background rebuild of the database (trimmed id; a blank one does nothing)
// unless one is running. It looks the definition up when it starts. Its failure stays in
// the status ("lastError") until a later rebuild of the database succeeds; it never keeps
// the next trigger from starting another.
void triggerDatabaseReindex(std::string_view database_id);
// The trimmed id, whether a background rebuild runs (with its request stamp), the last
// rebuild failure, and the readiness, stamp and row count of the cache (left empty when
// the index cannot say: a blank id, a closed index); partial is !ready.
databaseIndexStatus currentDatabaseIndexStatus(std::string_view database_id);
// Waits for every background rebuild; those still scanning drop their result. Runs
// before the index closes; triggers made meanwhile start nothing.
void stopDatabaseReindexes();

// Background rebuilds started by this process so far.
std::size_t databaseBackgroundRebuildsStarted();
// For tests: runs in each background rebuild once its scan is done, before the rows are
// replaced (nullptr: none).
void SetDatabaseRebuildScannedHookForTest(std::function<void()> hook);

// The guard that keeps a database's refresh and rebuilds apart. `mu` is held for a whole
// refresh and while a rebuild takes its stamp; `rebuilds` (guarded by `mu`) counts the
// rebuilds running outside the refresh.
struct databaseRefreshGuard {
  std::mutex mu;
  int rebuilds = 0;
};
std::shared_ptr<databaseRefreshGuard> databaseRefreshGuardFor(std::string_view database_id);

// The rebuild of a refresh that holds the database's guard: the marks it covers are those
// before `covered_through`. The replacement runs with saves held back, so that no edit
// waits for its transaction.
core::Result<databaseScanResult> reindexDatabaseRecordsLocked(const databaseConfig& config,
                                                             std::string_view covered_through);

}  // namespace tarnwick::database
