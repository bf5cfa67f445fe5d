// What a reader of a database gets: the definition, its records from the row cache, the
// paths the last full scan discovered and the index status, together. A ready cache is
// brought up to date through the pending dirty marks first; a cache that is not ready
// starts a background rebuild and answers at once with the rows it still holds, flagged
// as partial.
//
// Also the write-through of one edited record to the cache and the live revision of a
// record served from it.
#pragma once

#include <memory>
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

// One record as the row cache holds it. Its values and source are the JSON texts stored
// with the row, which are the writer's own compact form of them, so that a reply carries
// them as they are instead of decoding and encoding every row again. The texts are views
// into the snapshot's RecordTexts.
struct cachedDatabaseRecord {
  std::string_view ID;
  std::string_view Title;
  std::string_view ValuesJSON;  // "{}" where none is stored
  std::string_view SourceJSON;  // "{}" where none is stored
  std::string Revision;         // live, as databaseRecordCurrentRevision gives it
  std::string_view UpdatedAt;
  std::string_view CreatedAt;
};
// The record the stored texts stand for: undecodable values read as none, an undecodable
// source as an empty one.
databaseRecord decodeCachedDatabaseRecord(const cachedDatabaseRecord& r);

struct databaseSnapshot {
  databaseConfig Database;
  std::shared_ptr<const void> RecordTexts;  // what the records' views point into
  std::vector<cachedDatabaseRecord> Records;
  std::vector<index::DatabaseDiscoveredPath> Discovered;
  databaseIndexStatus IndexStatus;
};
// {"ok": true, "database", "records", "discoveredPaths", "indexStatus"}, every record
// decoded: the reply as the records themselves give it.
core::OrderedJson ToJSON(const databaseSnapshot& s);
// The same reply as compact JSON text, byte for byte core::EncodeJSON(ToJSON(s)), with each
// record's stored texts written as they are (a text that is not the writer's form of an
// object is decoded and encoded instead).
std::string EncodeDatabaseSnapshotJSON(const databaseSnapshot& s);
// Every record decoded, in order.
std::vector<databaseRecord> decodeSnapshotRecords(const databaseSnapshot& s);

// "database not found" (or the definitions store's failure), "index not initialized", or
// a failure of the dirty refresh or of reading a ready cache.
core::Result<databaseSnapshot> buildDatabaseSnapshot(std::string_view database_id);
// The snapshot of a definition at hand.
core::Result<databaseSnapshot> buildDatabaseSnapshotOf(const databaseConfig& database);

// One record per stored row, in order, each with its live revision: a note's or audio
// block's from the revision the index holds for the document, unless a save of it may not
// have reached the index yet (held back, or its re-index failed), which is read from the
// document itself.
// The records point into the rows' texts.
std::vector<cachedDatabaseRecord> cachedDatabaseRecordsFromRows(const std::vector<index::DatabaseStoredRow>& rows);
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
