// The format of the workspace database and the migration that applies it. The tables
// belong to several owners (calendar, resource library, cards, the databases' row cache,
// the graph, the document index); the resource history keeps tables of its own in the
// same file, which no step here touches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/error.h"

namespace tarnwick::index {

inline constexpr std::string_view kWorkspaceSchemaMigrationID = "20260530_workspace_schema";

struct WorkspaceMigration {
  std::string id;
  std::vector<std::string> statements;  // run in order inside one transaction
};

// The 28 workspace table names in statement order, schema_migrations last.
const std::vector<std::string>& WorkspaceTableNames();
// The tables of the stamps' migrations: the annotation stamps, SQLite's sequence table
// that their never-reused ids keep, and the stamp of the PDF relation rows.
const std::vector<std::string>& PDFAnnotationStampTableNames();
// The schema migration: 28 CREATE TABLE then 45 CREATE INDEX statements, each only for
// an object that does not exist yet.
const WorkspaceMigration& WorkspaceSchemaMigration();

// The outdated-schema check, then the migrations (the schema, then the block text index).
// Expects the index's SQL functions installed on `db` (installIndexFunctions).
core::Status ensureWorkspaceTables(SQLite::Database& db);
// Creates schema_migrations when missing, then applies each migration not yet recorded,
// in one transaction each; a failing statement rolls its migration back whole.
core::Status runWorkspaceMigrations(SQLite::Database& db,
                                    const std::vector<WorkspaceMigration>& migrations);
// A database holding workspace tables but no record of the schema migration predates
// the record. Its tables keep their rows: every column the schema has and a table lacks
// is added in place, and the migration then creates what is missing. No row of any
// owner is dropped.
core::Status resetWorkspaceSchemaIfOutdated(SQLite::Database& db);
core::Result<bool> workspaceMigrationApplied(SQLite::Database& db, std::string_view id);
// True when one of the 27 workspace tables other than schema_migrations exists; tables of
// other owners (the history's) do not count.
core::Result<bool> workspaceHasExistingSchema(SQLite::Database& db);

}  // namespace tarnwick::index
