// The database definitions in "storage/databases.json": load with repair and
// normalisation, save, one database by id, and the normalisation every definition passes
// on every load and save.
//
// Every read-change-write of the file runs under one lock (the definitions lock), so that
// two requests changing different databases never lose each other's change; plain loads
// read without it (the file is only ever replaced whole). A file of a schema version below
// 10 is not read as definitions; before the first write replaces it, it is copied aside as
// "databases.json.v<N>.bak".
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "database/records.h"

namespace tarnwick::database {

inline constexpr int64_t kDatabaseSchemaVersion = 10;

std::filesystem::path databaseStorePath();

// Reads, repairs and normalises the whole store. A missing file is created with the
// default database (the write's failure is the load's failure).
core::Result<databaseStore> loadDatabaseStore();
// Normalises `databases` in place (an empty list becomes the default database) and writes
// the store at version 10. The version argument is not used.
core::Status saveDatabaseStore(int64_t schema_version, std::vector<databaseConfig>& databases);
// Loads the store, lets `change` edit its databases, and saves it, all under the
// definitions lock. A failed load or a failing change writes nothing.
core::Status updateDatabaseStore(const std::function<core::Status(std::vector<databaseConfig>&)>& change);

// One normalised database; a blank id means "notes-database". "database not found".
core::Result<databaseConfig> getDatabaseConfig(std::string_view id);
// Inserts or replaces one database by id; marks its cached rows stale when the database
// is new or its source or fields changed.
core::Status saveDatabaseConfig(databaseConfig& config);

void normalizeDatabaseConfig(databaseConfig& config);
std::vector<std::string> normalizeDeletedDatabaseFields(const std::vector<std::string>& ids);
std::vector<std::string> normalizeDeletedDatabaseViews(const std::vector<std::string>& ids);
// For "notes-database" only: adds back missing built-in fields and views that the user did
// not delete.
void ensureDefaultDatabaseStructure(databaseConfig& config);

std::string normalizeEntityType(std::string_view type);
std::vector<std::string> normalizeDatabaseSourceEntityTypes(const std::vector<std::string>& types);
bool databaseSourceIncludesEntityType(std::string_view entity_type, const databaseConfig& config);
std::set<std::string> databaseAllowedNotebookSet(const databaseConfig& config);

}  // namespace tarnwick::database
