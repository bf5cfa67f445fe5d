// What a reader of a database gets: the definition, its records from the row cache, the
// paths the last full scan discovered and the index status, together. A ready cache is
// brought up to date through the pending dirty marks first; a cache that is not ready
// starts a background rebuild and answers at once with the rows it still holds, flagged
// as partial.
//
// Also the write-through of one edited record to the cache and the live revision of a
// record served from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "database/database_record.h"
#include "database/database_reindex.h"
#include "database/records.h"
#include "index/database_rows.h"

namespace tarnwick::database {

struct databaseSnapshot {
  databaseConfig Database;
  std::vector<databaseRecord> Records;
  std::vector<index::DatabaseDiscoveredPath> Discovered;
  databaseIndexStatus IndexStatus;
};
// {"ok": true, "database", "records", "discoveredPaths", "indexStatus"}
core::OrderedJson ToJSON(const databaseSnapshot& s);

// "database not found" (or the definitions store's failure), "index not initialized", or
// a failure of the dirty refresh or of reading a ready cache.
core::Result<databaseSnapshot> buildDatabaseSnapshot(std::string_view database_id);
// The snapshot of a definition at hand.
core::Result<databaseSnapshot> buildDatabaseSnapshotOf(const databaseConfig& database);

// One record per cached row, in order, each with its live revision.
std::vector<databaseRecord> databaseRecordsFromIndexRows(const std::vector<index::DatabaseRow>& rows);
// The revision an edit of the record must name: the document's own revision for notes and
// audio blocks (the one the note edits check), the PDF state's revision, a card's,
// annotation's or mind map's updatedAt, a calendar task's revision; empty when the entity
// cannot be found.
std::string databaseRecordCurrentRevision(const databaseRecord& record);

// After an edit of one record: writes its row when the database's rows are ready. Every
// failure is swallowed; a later mark or rebuild brings the cache up to date.
void syncDatabaseRecordIndex(const databaseConfig& database, const databaseRecord& record);
// After a record is deleted: deletes its row when the rows are ready; failures ignored.
void syncDatabaseRecordDeleted(std::string_view database_id, std::string_view record_id);

}  // namespace tarnwick::database
