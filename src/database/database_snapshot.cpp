#include "database/database_snapshot.h"

#include "calendar/store.h"
#include "cards/decks.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "database/dirty_refresh.h"
#include "database/entity_properties.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_state.h"

namespace tarnwick::database {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text after the prefix; empty when the id lacks it.
std::string afterPrefix(std::string_view id, std::string_view prefix) {
  return id.starts_with(prefix) ? std::string(id.substr(prefix.size())) : std::string();
}

struct snapshotRecords {
  std::vector<databaseRecord> records;
  std::vector<index::DatabaseDiscoveredPath> discovered;
  databaseIndexStatus status;
};

core::Result<snapshotRecords> loadDatabaseSnapshotRecords(const databaseConfig& database) {
  snapshotRecords out;
  out.status = currentDatabaseIndexStatus(database.ID);
  auto ready = index::DatabaseRowsReady(database.ID);
  if (!ready) return core::Fail(ready.error());
  if (*ready) {
    auto refreshed = refreshDirtyDatabaseRecordsUnlessRebuilding(database);
    if (!refreshed) return core::Fail(refreshed.error());
    auto rows = index::ListDatabaseRows(database.ID);
    if (!rows) return core::Fail(rows.error());
    out.status = currentDatabaseIndexStatus(database.ID);
    if (!*refreshed) {
      // A rebuild is under way: its rows may not show every mark yet.
      out.status.Indexing = true;
      out.status.Partial = true;
    }
    out.records = databaseRecordsFromIndexRows(rows->Rows);
    out.discovered = std::move(rows->Discovered);
    return out;
  }
  triggerDatabaseReindex(database.ID);
  // The rows left from before the definition changed, or none.
  if (auto rows = index::ListDatabaseRows(database.ID)) {
    out.status.Indexing = true;
    out.status.Partial = true;
    out.records = databaseRecordsFromIndexRows(rows->Rows);
    out.discovered = std::move(rows->Discovered);
  }
  return out;
}

}  // namespace

core::OrderedJson ToJSON(const databaseSnapshot& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["database"] = ToJSON(s.Database);
  core::OrderedJson records = core::OrderedJson::array();
  for (const databaseRecord& r : s.Records) records.push_back(ToJSON(r));
  j["records"] = std::move(records);
  core::OrderedJson paths = core::OrderedJson::array();
  for (const index::DatabaseDiscoveredPath& p : s.Discovered) paths.push_back(index::ToJSON(p));
  j["discoveredPaths"] = std::move(paths);
  j["indexStatus"] = ToJSON(s.IndexStatus);
  return j;
}

core::Result<databaseSnapshot> buildDatabaseSnapshot(std::string_view database_id) {
  auto config = getDatabaseConfig(database_id);
  if (!config) return core::Fail(config.error());
  return buildDatabaseSnapshotOf(*config);
}

core::Result<databaseSnapshot> buildDatabaseSnapshotOf(const databaseConfig& database) {
  auto loaded = loadDatabaseSnapshotRecords(database);
  if (!loaded) return core::Fail(loaded.error());
  databaseSnapshot s;
  s.Database = database;
  s.Records = std::move(loaded->records);
  s.Discovered = std::move(loaded->discovered);
  s.IndexStatus = std::move(loaded->status);
  return s;
}

std::vector<databaseRecord> databaseRecordsFromIndexRows(const std::vector<index::DatabaseRow>& rows) {
  std::vector<databaseRecord> out;
  out.reserve(rows.size());
  for (const index::DatabaseRow& row : rows) {
    databaseRecord r;
    r.ID = row.ID;
    r.Title = row.Title;
    r.Values = row.Values.is_object() ? row.Values : core::Json::object();
    const index::DatabaseRowSource& s = row.Source;
    r.Source = {s.Kind, s.DocID, s.ResourceID, s.MindmapID, s.LayerID, s.Notebook, s.FilePath, s.JSONPath};
    r.CreatedAt = row.CreatedAt;
    r.UpdatedAt = row.UpdatedAt;
    r.Revision = databaseRecordCurrentRevision(r);
    out.push_back(std::move(r));
  }
  return out;
}

std::string databaseRecordCurrentRevision(const databaseRecord& record) {
  const std::string& kind = record.Source.Kind;
  if (kind == "pdf") {
    const std::string rid = trimmed(record.Source.ResourceID);
    return rid.empty() ? std::string() : filesys::CurrentPDFStateRevision(rid);
  }
  if (kind == "card") {
    auto card = cards::GetCard(afterPrefix(record.ID, "card:"));
    return card ? card->UpdatedAt : std::string();
  }
  if (kind == "note" || kind == "audio") {
    // The revision note and audio edits check: the document's own, not its history count.
    const std::string doc = trimmed(record.Source.DocID);
    if (doc.empty()) return {};
    auto head = filesys::ReadDocumentHead(doc);
    return head ? std::to_string(head->Revision) : std::string();
  }
  if (kind == "mindmap") {
    const std::string id = trimmed(record.Source.MindmapID);
    if (id.empty()) return {};
    auto mm = findEntityPDFMindmap(id);
    if (!mm) return {};
    return mm->UpdatedAt.empty() ? mm->CreatedAt : mm->UpdatedAt;
  }
  if (kind == "annotation") {
    auto a = findEntityPDFAnnotation(afterPrefix(record.ID, "annotation:"));
    return a ? a->UpdatedAt : std::string();
  }
  if (kind == "calendarEvent") {
    auto task = calendar::GetCalendarTask(afterPrefix(record.ID, "calendarEvent:"));
    return task ? std::to_string(task->Revision) : std::string();
  }
  return {};
}

void syncDatabaseRecordIndex(const databaseConfig& database, const databaseRecord& record) {
  auto ready = index::DatabaseRowsReady(database.ID);
  if (!ready || !*ready) return;
  (void)index::UpsertDatabaseRow(database.ID, databasePropertiesToIndex(database),
                                 databaseRowToIndex(database.ID, record));
}

void syncDatabaseRecordDeleted(std::string_view database_id, std::string_view record_id) {
  auto ready = index::DatabaseRowsReady(database_id);
  if (!ready || !*ready) return;
  (void)index::DeleteDatabaseRow(database_id, record_id);
}

}  // namespace tarnwick::database
