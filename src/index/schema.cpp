#include "index/schema.h"

#include <set>

#include <SQLiteCpp/Statement.h>

#include "filesys/history/resource_history.h"
#include "index/block_char_counts.h"
#include "index/block_links.h"
#include "index/block_search.h"
#include "index/document_index_state.h"
#include "index/document_queries.h"
#include "index/connection.h"
#include "index/database_rows.h"

namespace tarnwick::index {

namespace {

struct TableDef {
  const char* name;
  std::vector<const char*> columns;  // "name TYPE constraints", in order
  const char* key = nullptr;         // a composite primary key's column list
};

struct IndexDef {
  const char* name;
  const char* table;
  const char* columns;
};

// The tables in statement order. This list is the only source of table and column names
// that are ever spliced into SQL here.
const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> defs = {
      {"calendar_tasks",
       {"id TEXT PRIMARY KEY", "title TEXT NOT NULL", "entity_type TEXT", "source_type TEXT",
        "date TEXT", "time TEXT", "end_time TEXT", "time_kind TEXT", "start_at TEXT",
        "end_at TEXT", "is_all_day INTEGER DEFAULT 0", "timezone TEXT", "date_key TEXT",
        "duration_minutes INTEGER DEFAULT 0", "end_date TEXT", "end_date_key TEXT",
        "repeat_rule TEXT", "reminder_offset_minutes INTEGER DEFAULT 0", "color TEXT",
        "type TEXT NOT NULL", "status TEXT", "completed INTEGER DEFAULT 0", "completed_at TEXT",
        "abandoned_at TEXT", "cancelled_at TEXT", "archived_at TEXT",
        "readonly INTEGER DEFAULT 0", "source TEXT", "source_id TEXT", "parent_id TEXT",
        "tags_json TEXT", "pinned INTEGER DEFAULT 0", "abandoned INTEGER DEFAULT 0",
        "focus_started_at TEXT", "pomodoro_count INTEGER DEFAULT 0", "pomodoro_day_key TEXT",
        "pomodoro_day_count INTEGER DEFAULT 0", "deleted INTEGER DEFAULT 0", "deleted_at TEXT",
        "deleted_by TEXT", "delete_reason TEXT", "tombstone_until TEXT",
        "revision INTEGER DEFAULT 0", "operation_id TEXT", "field_revisions_json TEXT",
        "created_at TEXT", "updated_at TEXT"}},
      {"calendar_operations",
       {"operation_id TEXT PRIMARY KEY", "task_id TEXT", "operation_type TEXT NOT NULL",
        "revision INTEGER DEFAULT 0", "created_at TEXT"}},
      {"task_reminders",
       {"id TEXT PRIMARY KEY", "task_id TEXT NOT NULL", "trigger_at TEXT",
        "offset_minutes INTEGER DEFAULT 0", "method TEXT NOT NULL DEFAULT 'toast'",
        "dismissed_at TEXT", "fired_at TEXT", "status TEXT NOT NULL DEFAULT 'pending'",
        "created_at TEXT", "updated_at TEXT"}},
      {"pomodoro_sessions",
       {"id TEXT PRIMARY KEY", "task_id TEXT", "started_at TEXT NOT NULL", "ended_at TEXT",
        "duration INTEGER DEFAULT 0", "status TEXT NOT NULL DEFAULT 'completed'", "note TEXT",
        "created_at TEXT", "updated_at TEXT"}},
      {"workspace_meta", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL", "updated_at TEXT"}},
      {"resources",
       {"id TEXT PRIMARY KEY", "kind TEXT NOT NULL", "source_kind TEXT", "name TEXT NOT NULL",
        "original_name TEXT", "file_name TEXT NOT NULL", "content_type TEXT",
        "size INTEGER DEFAULT 0", "doc_id TEXT", "folder_id TEXT", "created_at TEXT",
        "updated_at TEXT"}},
      {"pdf_catalog",
       {"resource_id TEXT PRIMARY KEY", "name TEXT NOT NULL", "file_name TEXT NOT NULL",
        "folder_id TEXT", "annotation_count INTEGER DEFAULT 0",
        "mindmap_node_count INTEGER DEFAULT 0", "updated_at TEXT"}},
      {"pdf_annotations",
       {"id TEXT NOT NULL", "resource_id TEXT NOT NULL", "layer_id TEXT", "kind TEXT NOT NULL",
        "page_number INTEGER DEFAULT 1", "rect_json TEXT", "points_json TEXT", "title TEXT",
        "excerpt TEXT", "image_data TEXT", "image_ref TEXT", "image_width INTEGER DEFAULT 0",
        "image_height INTEGER DEFAULT 0", "image_hash TEXT", "view_mode TEXT", "note TEXT",
        "note_doc_id TEXT", "note_doc_title TEXT", "translation TEXT", "comments_json TEXT",
        "tags_json TEXT", "color TEXT", "parent_id TEXT", "map_x REAL", "map_y REAL",
        "submap INTEGER DEFAULT 0", "detached INTEGER DEFAULT 0", "bracket_id TEXT",
        "summary_for_json TEXT", "pdf_only INTEGER DEFAULT 0", "mindmap_only INTEGER DEFAULT 0",
        "metadata_json TEXT", "revision INTEGER DEFAULT 1", "deleted INTEGER DEFAULT 0",
        "created_at TEXT", "updated_at TEXT", "rects_json TEXT", "anchor_rect_json TEXT"},
       "resource_id, id"},
      {"folders",
       {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "parent_id TEXT", "kind TEXT NOT NULL",
        "sort_order INTEGER DEFAULT 0", "created_at TEXT", "updated_at TEXT"}},
      {"mindmaps",
       {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "resource_id TEXT NOT NULL",
        "layer_id TEXT", "node_count INTEGER DEFAULT 0", "created_at TEXT", "updated_at TEXT"}},
      {"entities",
       {"id TEXT PRIMARY KEY", "type TEXT NOT NULL", "title TEXT", "path TEXT",
        "source_kind TEXT", "created_at TEXT", "updated_at TEXT", "deleted INTEGER DEFAULT 0"}},
      {"documents",
       {"id TEXT PRIMARY KEY", "type TEXT NOT NULL", "title TEXT", "path TEXT",
        "notebook_id TEXT", "created_at TEXT", "updated_at TEXT", "deleted INTEGER DEFAULT 0"}},
      {"blocks",
       {"block_id TEXT PRIMARY KEY", "doc_id TEXT NOT NULL", "parent_id TEXT",
        "type TEXT NOT NULL", "text TEXT", "position INTEGER DEFAULT 0", "updated_at TEXT"}},
      {"block_segments",
       {"block_id TEXT NOT NULL", "doc_id TEXT NOT NULL", "segment_index INTEGER NOT NULL",
        "kind TEXT NOT NULL", "text TEXT", "attrs_json TEXT", "start_offset INTEGER DEFAULT 0",
        "end_offset INTEGER DEFAULT 0", "updated_at TEXT"},
       "block_id, segment_index"},
      {"relations",
       {"id TEXT PRIMARY KEY", "relation_type TEXT NOT NULL", "source_type TEXT NOT NULL",
        "source_id TEXT NOT NULL", "source_doc_id TEXT", "source_block_id TEXT",
        "target_type TEXT NOT NULL", "target_id TEXT NOT NULL", "target_doc_id TEXT",
        "target_block_id TEXT", "title TEXT", "metadata_json TEXT", "created_at TEXT",
        "updated_at TEXT", "deleted INTEGER DEFAULT 0"}},
      {"database_rows",
       {"database_id TEXT NOT NULL", "row_id TEXT NOT NULL", "page_id TEXT", "kind TEXT",
        "title TEXT", "values_json TEXT", "source_json TEXT", "created_at TEXT",
        "updated_at TEXT"},
       "database_id, row_id"},
      {"database_props",
       {"database_id TEXT NOT NULL", "prop_id TEXT NOT NULL", "name TEXT NOT NULL",
        "type TEXT NOT NULL", "origin TEXT", "storage TEXT"},
       "database_id, prop_id"},
      {"property_values",
       {"database_id TEXT NOT NULL", "row_id TEXT NOT NULL", "prop_id TEXT NOT NULL",
        "value_text TEXT", "value_number REAL", "value_date TEXT", "value_checkbox INTEGER",
        "value_json TEXT"},
       "database_id, row_id, prop_id"},
      {"database_index_meta",
       {"database_id TEXT PRIMARY KEY", "indexed_at TEXT", "row_count INTEGER DEFAULT 0",
        "discovered_json TEXT"}},
      {"card_decks",
       {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "source_type TEXT", "source_id TEXT",
        "source_name TEXT", "is_default INTEGER DEFAULT 0", "color TEXT",
        "deleted INTEGER DEFAULT 0", "created_at TEXT", "updated_at TEXT",
        "deck_json TEXT NOT NULL"}},
      {"cards",
       {"deck_id TEXT NOT NULL", "card_id TEXT NOT NULL", "card_json TEXT NOT NULL",
        "updated_at TEXT"},
       "deck_id, card_id"},
      {"card_memories",
       {"deck_id TEXT NOT NULL", "card_id TEXT NOT NULL", "memory_json TEXT NOT NULL",
        "updated_at TEXT"},
       "deck_id, card_id"},
      {"card_review_logs",
       {"deck_id TEXT NOT NULL", "log_id TEXT NOT NULL", "card_id TEXT NOT NULL",
        "log_json TEXT NOT NULL", "reviewed_at TEXT"},
       "deck_id, log_id"},
      {"dirty_entities",
       {"entity_id TEXT NOT NULL", "entity_type TEXT NOT NULL",
        "database_id TEXT NOT NULL DEFAULT ''", "dirty_reason TEXT", "dirty_at TEXT NOT NULL"},
       "entity_id, entity_type, database_id"},
      {"graph_nodes",
       {"id TEXT PRIMARY KEY", "type TEXT NOT NULL", "title TEXT NOT NULL", "document_id TEXT",
        "block_id TEXT", "pdf_id TEXT", "page INTEGER", "mindmap_id TEXT",
        "weight REAL DEFAULT 1", "link_count INTEGER DEFAULT 0",
        "backlink_count INTEGER DEFAULT 0", "child_count INTEGER DEFAULT 0",
        "metadata_json TEXT", "created_at INTEGER DEFAULT 0", "updated_at INTEGER DEFAULT 0"}},
      {"graph_edges",
       {"id TEXT PRIMARY KEY", "source TEXT NOT NULL", "target TEXT NOT NULL",
        "type TEXT NOT NULL", "weight REAL DEFAULT 1", "directed INTEGER DEFAULT 1",
        "metadata_json TEXT", "updated_at INTEGER DEFAULT 0"}},
      {"graph_layout_positions",
       {"scope_type TEXT NOT NULL", "scope_id TEXT NOT NULL DEFAULT ''", "node_id TEXT NOT NULL",
        "x REAL NOT NULL", "y REAL NOT NULL", "fixed INTEGER DEFAULT 0",
        "updated_at INTEGER NOT NULL"},
       "scope_type, scope_id, node_id"},
      {"schema_migrations", {"id TEXT PRIMARY KEY", "applied_at TEXT DEFAULT CURRENT_TIMESTAMP"}},
  };
  return defs;
}

const std::vector<IndexDef>& indexes() {
  static const std::vector<IndexDef> defs = {
      {"idx_task_reminders_task", "task_reminders", "task_id"},
      {"idx_task_reminders_status_trigger", "task_reminders", "status, trigger_at"},
      {"idx_pomodoro_sessions_task_started", "pomodoro_sessions", "task_id, started_at"},
      {"idx_resources_kind_updated", "resources", "kind, updated_at"},
      {"idx_pdf_catalog_folder_updated", "pdf_catalog", "folder_id, updated_at"},
      {"idx_pdf_annotations_resource", "pdf_annotations", "resource_id"},
      {"idx_pdf_annotations_page", "pdf_annotations", "resource_id, page_number"},
      {"idx_pdf_annotations_kind", "pdf_annotations", "kind"},
      {"idx_pdf_annotations_note_doc", "pdf_annotations", "note_doc_id"},
      {"idx_folders_parent", "folders", "parent_id"},
      {"idx_folders_kind", "folders", "kind"},
      {"idx_mindmaps_resource", "mindmaps", "resource_id"},
      {"idx_entities_type_updated", "entities", "type, updated_at"},
      {"idx_documents_notebook_updated", "documents", "notebook_id, updated_at"},
      {"idx_documents_deleted", "documents", "deleted"},
      {"idx_blocks_doc_position", "blocks", "doc_id, position"},
      {"idx_blocks_parent", "blocks", "parent_id"},
      {"idx_block_segments_doc", "block_segments", "doc_id, block_id, segment_index"},
      {"idx_block_segments_text", "block_segments", "doc_id, text"},
      {"idx_calendar_tasks_deleted", "calendar_tasks", "deleted"},
      {"idx_calendar_tasks_type_date", "calendar_tasks", "type, date"},
      {"idx_calendar_tasks_date_key", "calendar_tasks", "date_key"},
      {"idx_calendar_tasks_time_range", "calendar_tasks", "start_at, end_at"},
      {"idx_calendar_tasks_revision", "calendar_tasks", "revision"},
      {"idx_relations_source_doc", "relations", "source_doc_id, relation_type"},
      {"idx_relations_source", "relations", "source_type, source_id"},
      {"idx_relations_target", "relations", "target_type, target_id"},
      {"idx_relations_type_source", "relations", "relation_type, source_type, source_id"},
      {"idx_relations_type_target", "relations", "relation_type, target_type, target_id"},
      {"idx_relations_doc_pair", "relations", "source_doc_id, target_doc_id, relation_type"},
      {"idx_relations_source_block", "relations", "source_block_id"},
      {"idx_relations_target_block", "relations", "target_block_id"},
      {"idx_database_rows_updated", "database_rows", "database_id, updated_at"},
      {"idx_database_rows_page", "database_rows", "page_id"},
      {"idx_card_decks_source", "card_decks", "source_type, source_id, is_default"},
      {"idx_cards_card", "cards", "card_id"},
      {"idx_card_memories_card", "card_memories", "card_id"},
      {"idx_card_review_logs_card", "card_review_logs", "card_id, reviewed_at"},
      {"idx_dirty_entities_database_dirty_at", "dirty_entities", "database_id, dirty_at"},
      {"idx_dirty_entities_entity", "dirty_entities", "entity_type, entity_id"},
      {"idx_property_values_prop_text", "property_values", "database_id, prop_id, value_text"},
      {"idx_property_values_prop_number", "property_values", "database_id, prop_id, value_number"},
      {"idx_property_values_prop_date", "property_values", "database_id, prop_id, value_date"},
      {"idx_graph_edges_source", "graph_edges", "source"},
      {"idx_graph_edges_target", "graph_edges", "target"},
      {"idx_graph_layout_scope", "graph_layout_positions", "scope_type, scope_id"},
  };
  return defs;
}

std::string createTableSQL(const TableDef& t) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += t.columns[i];
  }
  if (t.key) sql += std::string(", PRIMARY KEY (") + t.key + ")";
  return sql + ")";
}

std::string columnName(std::string_view def) { return std::string(def.substr(0, def.find(' '))); }

// The declaration ALTER TABLE can add to a table that has rows: without a key clause (a
// key cannot be added), and with a default where NOT NULL stands alone.
std::string addableDeclaration(std::string_view def) {
  std::string decl(def.substr(def.find(' ') + 1));
  if (auto pk = decl.find(" PRIMARY KEY"); pk != std::string::npos) decl.erase(pk);
  // A column added later may not default to the clock; its rows read NULL instead.
  if (auto now = decl.find(" DEFAULT CURRENT_TIMESTAMP"); now != std::string::npos) decl.erase(now);
  if (decl.find("NOT NULL") != std::string::npos && decl.find("DEFAULT") == std::string::npos) {
    decl += decl.starts_with("TEXT") ? " DEFAULT ''" : " DEFAULT 0";
  }
  return decl;
}

core::Result<std::set<std::string>> tableColumns(SQLite::Database& db, const char* table) {
  std::set<std::string> out;
  try {
    SQLite::Statement q(db, std::string("PRAGMA table_info(") + table + ")");
    while (q.executeStep()) out.insert(q.getColumn(1).getString());
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  return out;
}

core::Result<std::set<std::string>> existingTables(SQLite::Database& db) {
  std::set<std::string> out;
  try {
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& WorkspaceTableNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const TableDef& t : tables()) out.emplace_back(t.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& PDFAnnotationStampTableNames() {
  static const std::vector<std::string> names = {"pdf_annotation_stamps", "pdf_relation_stamp", "sqlite_sequence"};
  return names;
}

const WorkspaceMigration& WorkspaceSchemaMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{std::string(kWorkspaceSchemaMigrationID), {}};
    for (const TableDef& t : tables()) out.statements.push_back(createTableSQL(t));
    for (const IndexDef& i : indexes()) {
      out.statements.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + i.name + " ON " +
                               i.table + "(" + i.columns + ")");
    }
    return out;
  }();
  return m;
}

namespace {

// Annotation rows were keyed by the annotation id alone, so a save of an id another PDF
// held moved that row away from it: the table is rebuilt keyed by PDF and annotation id.
const WorkspaceMigration& PDFAnnotationResourceKeyMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{"20261216_pdf_annotations_resource_key", {}};
    const TableDef* def = nullptr;
    for (const TableDef& t : tables()) {
      if (std::string_view(t.name) == "pdf_annotations") def = &t;
    }
    TableDef rekeyed = *def;
    rekeyed.name = "pdf_annotations_rekeyed";
    std::string cols;
    for (const char* c : def->columns) cols += (cols.empty() ? "" : ", ") + columnName(c);
    out.statements = {createTableSQL(rekeyed),
                      "INSERT OR REPLACE INTO pdf_annotations_rekeyed (" + cols + ") SELECT " + cols +
                          " FROM pdf_annotations",
                      "DROP TABLE pdf_annotations",
                      "ALTER TABLE pdf_annotations_rekeyed RENAME TO pdf_annotations"};
    for (const IndexDef& i : indexes()) {
      if (std::string_view(i.table) != "pdf_annotations") continue;
      out.statements.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + i.name + " ON " + i.table + "(" +
                               i.columns + ")");
    }
    return out;
  }();
  return m;
}

// A save looks up the document's tag rows by target document and type; with the target
// document alone indexed it reads every structure row of the document on each save.
const WorkspaceMigration& RelationsTargetDocTypeMigration() {
  static const WorkspaceMigration m{
      "20261216_relations_target_doc_type",
      {"CREATE INDEX IF NOT EXISTS idx_relations_target_doc_type ON relations(target_doc_id, relation_type)"}};
  return m;
}

// The graph reads every document's tags on each call: with the pairs held in the index
// itself that is a pass over one index range, not a look-up of each relation row.
const WorkspaceMigration& RelationsDocumentTagsMigration() {
  static const WorkspaceMigration m{
      "20261218_relations_document_tags",
      {"CREATE INDEX IF NOT EXISTS idx_relations_document_tags ON relations(relation_type, source_type, "
       "target_type, target_id, source_id, deleted)"}};
  return m;
}

// The statements a stamp trigger runs for its OLD or NEW row: make the PDF's stamp row where
// it has none, and move the stamp. No conflict clause: the statement that fires a trigger
// imposes its own on them.
std::string makeStampIfMissing(const char* row) {
  const std::string rid = std::string(row) + ".resource_id";
  return "INSERT INTO pdf_annotation_stamps (resource_id) SELECT " + rid +
         " WHERE NOT EXISTS (SELECT 1 FROM pdf_annotation_stamps WHERE resource_id = " + rid + "); ";
}
std::string bumpStamp(const char* row) {
  return std::string("UPDATE pdf_annotation_stamps SET version = version + 1 WHERE resource_id = ") + row +
         ".resource_id;";
}

// Every change of a PDF's annotation rows, by any connection or process, moves that PDF's
// stamp: a listing kept from before is current while the stamp it was read under stands.
// The row id is never reused (AUTOINCREMENT), so a stamp row removed and made again never
// repeats an earlier (id, version) pair.
const WorkspaceMigration& PDFAnnotationStampsMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{"20261216_pdf_annotation_stamps", {}};
    out.statements.push_back(
        "CREATE TABLE IF NOT EXISTS pdf_annotation_stamps (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "resource_id TEXT NOT NULL UNIQUE, version INTEGER NOT NULL DEFAULT 0)");
    auto bump = [](const char* row) { return makeStampIfMissing(row) + bumpStamp(row); };
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS pdf_annotations_stamp_insert AFTER INSERT ON "
                             "pdf_annotations BEGIN " + bump("NEW") + " END");
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS pdf_annotations_stamp_update AFTER UPDATE ON "
                             "pdf_annotations BEGIN " + bump("OLD") + " " + bump("NEW") + " END");
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS pdf_annotations_stamp_delete AFTER DELETE ON "
                             "pdf_annotations BEGIN " + bump("OLD") + " END");
    return out;
  }();
  return m;
}

// Every change of a relation row of the PDF annotation families ("card_link", "card_note",
// "card_parent", "card_summary", "pdf_card", "tag_card"), by any connection or process,
// moves the one stamp: what a PDF's relation rebuild remembers of the rows it wrote holds
// while the stamp it was read under stands. A rolled-back change puts the rows and the
// stamp back together.
const WorkspaceMigration& PDFRelationStampMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{"20261216_pdf_relation_stamp", {}};
    out.statements.push_back(
        "CREATE TABLE IF NOT EXISTS pdf_relation_stamp (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "version INTEGER NOT NULL DEFAULT 0)");
    out.statements.push_back("INSERT OR IGNORE INTO pdf_relation_stamp (id, version) VALUES (1, 0)");
    const std::string types = "('card_link', 'card_note', 'card_parent', 'card_summary', 'pdf_card', 'tag_card')";
    const std::string bump = " BEGIN UPDATE pdf_relation_stamp SET version = version + 1 WHERE id = 1; END";
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS relations_pdf_stamp_insert AFTER INSERT ON relations "
                             "WHEN NEW.relation_type IN " + types + bump);
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS relations_pdf_stamp_update AFTER UPDATE ON relations "
                             "WHEN OLD.relation_type IN " + types + " OR NEW.relation_type IN " + types + bump);
    out.statements.push_back("CREATE TRIGGER IF NOT EXISTS relations_pdf_stamp_delete AFTER DELETE ON relations "
                             "WHEN OLD.relation_type IN " + types + bump);
    return out;
  }();
  return m;
}

// The stamp triggers did an insert-if-missing and a bump for the old and the new row of
// every update: four statements a row, most of the time of a save that rewrites a large
// set. Every PDF with rows now has its stamp row, so a change in place only bumps it:
//  - this migration makes the stamp of every PDF whose rows predate the stamps;
//  - the insert trigger makes it for the first row of a PDF, and the trigger of a row moved
//    to another PDF makes it for that PDF;
//  - nothing removes it, and the guards below refuse to remove a stamp or move it to another
//    PDF (dropping the table, as a reset would, drops the rows with it).
const WorkspaceMigration& PDFAnnotationStampBumpMigration() {
  static const WorkspaceMigration m = [] {
    WorkspaceMigration out{"20261218_pdf_annotation_stamp_bump", {}};
    out.statements.push_back(
        "INSERT INTO pdf_annotation_stamps (resource_id) SELECT DISTINCT resource_id FROM pdf_annotations "
        "WHERE resource_id NOT IN (SELECT resource_id FROM pdf_annotation_stamps)");
    const auto bump = bumpStamp;
    const std::string make_new = makeStampIfMissing("NEW");
    out.statements.push_back("DROP TRIGGER IF EXISTS pdf_annotations_stamp_update");
    out.statements.push_back("DROP TRIGGER IF EXISTS pdf_annotations_stamp_delete");
    out.statements.push_back(
        "CREATE TRIGGER pdf_annotations_stamp_update AFTER UPDATE ON pdf_annotations "
        "WHEN OLD.resource_id IS NEW.resource_id BEGIN " + bump("NEW") + " END");
    out.statements.push_back(
        "CREATE TRIGGER pdf_annotations_stamp_move AFTER UPDATE ON pdf_annotations "
        "WHEN OLD.resource_id IS NOT NEW.resource_id BEGIN " + bump("OLD") + " " + make_new + bump("NEW") + " END");
    out.statements.push_back("CREATE TRIGGER pdf_annotations_stamp_delete AFTER DELETE ON pdf_annotations BEGIN " +
                             bump("OLD") + " END");
    // The guards name no other table: the annotation table is rebuilt under its name by a
    // migration, and a trigger naming a table that is not there stops the rename.
    const std::string kept = " BEGIN SELECT RAISE(ABORT, 'the stamps of annotation rows are kept'); END";
    out.statements.push_back("CREATE TRIGGER pdf_annotation_stamps_kept BEFORE DELETE ON pdf_annotation_stamps" + kept);
    out.statements.push_back(
        "CREATE TRIGGER pdf_annotation_stamps_kept_by_pdf BEFORE UPDATE OF resource_id ON pdf_annotation_stamps "
        "WHEN OLD.resource_id IS NOT NEW.resource_id" + kept);
    return out;
  }();
  return m;
}

// The databases' tallies of a note look up the annotations that name it as their note.
const WorkspaceMigration& PDFAnnotationNoteDocMigration() {
  static const WorkspaceMigration m{
      "20261218_pdf_annotations_note_doc",
      {"CREATE INDEX IF NOT EXISTS idx_pdf_annotations_note_doc ON pdf_annotations(note_doc_id)"}};
  return m;
}

}  // namespace

core::Status ensureWorkspaceTables(SQLite::Database& db) {
  if (auto st = resetWorkspaceSchemaIfOutdated(db); !st) return st;
  if (auto st = runWorkspaceMigrations(
      db, {WorkspaceSchemaMigration(), PDFAnnotationResourceKeyMigration(), BlockSearchMigration(),
                                RelationsTargetDocTypeMigration(), DocumentIndexStateMigration(),
                                PDFAnnotationStampsMigration(), PDFRelationStampMigration(),
                                DocumentIndexStatePositionsMigration(), BlockSearchFoldedMigration(),
                                DocumentTitleKeyMigration(), BlockSearchTailMigration(), BlockDocVersionsMigration(),
                                BlockLinksMigration(), RelationsDocumentTagsMigration(),
                                PDFAnnotationNoteDocMigration(), DatabaseRowRevisionsMigration(),
                                PDFAnnotationStampBumpMigration()});
      !st) {
    return st;
  }
  // The history keeps its tables in this file: made here, the first recording of the
  // process neither changes the schema nor waits for the index's writer to do it. A table
  // the history cannot complete is the history's failure, reported by its first recording,
  // not the index's.
  (void)filesys::EnsureHistoryIndexTablesOn(db, db.getFilename());
  return {};
}

core::Status runWorkspaceMigrations(SQLite::Database& db,
                                    const std::vector<WorkspaceMigration>& migrations) {
  try {
    db.exec(createTableSQL(tables().back()));
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  for (const WorkspaceMigration& m : migrations) {
    auto applied = workspaceMigrationApplied(db, m.id);
    if (!applied) return core::Fail(applied.error());
    if (*applied) continue;
    try {
      db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
      return core::Fail(sqlError(e));
    }
    auto rollback = [&db] {
      try {
        db.exec("ROLLBACK");
      } catch (...) {
      }
    };
    for (const std::string& sql : m.statements) {
      try {
        db.exec(sql);
      } catch (const std::exception& e) {
        rollback();
        const core::Error cause = sqlError(e);
        return core::Fail(core::WrapWithText(
            cause, "apply workspace migration " + m.id + ": " + cause.message));
      }
    }
    try {
      SQLite::Statement ins(db, "INSERT INTO schema_migrations (id) VALUES (?)");
      ins.bind(1, m.id);
      ins.exec();
    } catch (const std::exception& e) {
      rollback();
      return core::Fail(sqlError(e));
    }
    try {
      db.exec("COMMIT");
    } catch (const std::exception& e) {
      rollback();
      return core::Fail(sqlError(e));
    }
  }
  return {};
}

core::Result<bool> workspaceMigrationApplied(SQLite::Database& db, std::string_view id) {
  try {
    SQLite::Statement has(db,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                          "name = 'schema_migrations'");
    if (!has.executeStep() || has.getColumn(0).getInt64() == 0) return false;
    SQLite::Statement q(db, "SELECT COUNT(*) FROM schema_migrations WHERE id = ?");
    q.bind(1, std::string(id));
    return q.executeStep() && q.getColumn(0).getInt64() > 0;
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
}

core::Result<bool> workspaceHasExistingSchema(SQLite::Database& db) {
  auto names = existingTables(db);
  if (!names) return core::Fail(names.error());
  for (const TableDef& t : tables()) {
    if (std::string_view(t.name) == "schema_migrations") continue;
    if (names->contains(t.name)) return true;
  }
  return false;
}

core::Status resetWorkspaceSchemaIfOutdated(SQLite::Database& db) {
  auto applied = workspaceMigrationApplied(db, kWorkspaceSchemaMigrationID);
  if (!applied) return core::Fail(applied.error());
  if (*applied) return {};
  auto exists = workspaceHasExistingSchema(db);
  if (!exists) return core::Fail(exists.error());
  if (!*exists) return {};
  auto names = existingTables(db);
  if (!names) return core::Fail(names.error());
  // Columns only; the migration that runs next creates the missing tables and indexes.
  for (const TableDef& t : tables()) {
    if (!names->contains(t.name)) continue;
    auto have = tableColumns(db, t.name);
    if (!have) return core::Fail(have.error());
    for (const char* def : t.columns) {
      const std::string name = columnName(def);
      if (have->contains(name)) continue;
      try {
        db.exec(std::string("ALTER TABLE ") + t.name + " ADD COLUMN " + name + " " +
                addableDeclaration(def));
      } catch (const std::exception& e) {
        return core::Fail(sqlError(e));
      }
    }
  }
  return {};
}

}  // namespace tarnwick::index
