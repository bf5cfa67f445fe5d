// The full rebuild of one database's row cache: scan every record of the database from its
// sources, then replace the database's rows, properties and discovered paths in the
// workspace database in one step.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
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

// Scans and replaces the cache (index::ReplaceDatabaseRows); the records and discovered
// paths, or the failure of the scan or of the replacement (the cache then stays as it was).
core::Result<databaseScanResult> reindexDatabaseRecords(const databaseConfig& config);

}  // namespace tarnwick::database
