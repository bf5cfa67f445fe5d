#include "database/database_reindex.h"

#include <mutex>
#include <set>

#include "core/stable_sort.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "database/values.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "index/index_text.h"

namespace tarnwick::database {

namespace {

std::mutex g_scanner_mu;
DatabaseRecordScanner g_scanner;  // guarded by g_scanner_mu; empty: the notes-only scan

}  // namespace

void SetDatabaseRecordScanner(DatabaseRecordScanner scan) {
  std::lock_guard lock(g_scanner_mu);
  g_scanner = std::move(scan);
}

core::Result<databaseScanResult> scanNoteDatabaseRecords(const databaseConfig& config) {
  databaseScanResult out;
  if (!databaseSourceIncludesEntityType("note", config)) return out;
  std::set<std::string> notebooks;
  if (config.Source.NotebookIDs) {
    for (const std::string& id : *config.Source.NotebookIDs) {
      if (!core::TrimSpace(id).empty()) notebooks.insert(id);
    }
  }
  for (const filesys::DocumentSummary& summary : filesys::ListDocuments()) {
    if (!notebooks.empty() && !notebooks.contains(summary.Notebook)) continue;
    auto doc = filesys::ReadDocument(summary.ID);
    if (!doc) continue;
    const core::Json& props = doc->Properties;
    databaseRecord r;
    r.ID = doc->ID;
    r.Title = index::stringProperty(props, "title");
    if (r.Title.empty()) r.Title = "Untitled";
    const std::string path = filesys::GetDocumentPath(doc->ID).string();
    r.Values = core::Json{{"title", r.Title}, {"path", path}, {"excerpt", documentExcerpt(*doc)}};
    r.Source.Kind = "note";
    r.Source.DocID = doc->ID;
    r.Source.Notebook = filesys::GetDocumentNotebookID(doc->ID);
    r.Source.FilePath = path;
    r.Source.JSONPath = "$.properties";
    r.Revision = std::to_string(doc->Revision);
    r.CreatedAt = index::stringProperty(props, "created");
    r.UpdatedAt = index::stringProperty(props, "updated");
    out.Records.push_back(std::move(r));
  }
  // Newest update first; equal times by title. Times compare as texts.
  core::StableSort(out.Records.begin(), out.Records.end(), [](const databaseRecord& a, const databaseRecord& b) {
    if (a.UpdatedAt == b.UpdatedAt) return a.Title < b.Title;
    return a.UpdatedAt > b.UpdatedAt;
  });
  return out;
}

std::vector<index::DatabaseProperty> databasePropertiesToIndex(const databaseConfig& config) {
  std::vector<index::DatabaseProperty> out;
  out.reserve(config.Fields.size());
  for (const databaseFieldConfig& f : config.Fields) {
    out.push_back({config.ID, f.ID, f.Name, f.Type, f.Origin, f.Storage});
  }
  return out;
}

index::DatabaseRow databaseRowToIndex(std::string_view database_id, const databaseRecord& record) {
  index::DatabaseRow row;
  row.ID = record.ID;
  row.DatabaseID = std::string(database_id);
  row.Title = record.Title;
  row.Values = record.Values.is_object() ? record.Values : core::Json::object();
  const databaseRecordSource& s = record.Source;
  row.Source = {s.Kind, s.DocID, s.ResourceID, s.MindmapID, s.LayerID, s.Notebook, s.FilePath, s.JSONPath};
  row.CreatedAt = record.CreatedAt;
  row.UpdatedAt = record.UpdatedAt;
  return row;
}

std::vector<index::DatabaseRow> databaseRowsToIndex(std::string_view database_id,
                                                    const std::vector<databaseRecord>& records) {
  std::vector<index::DatabaseRow> out;
  out.reserve(records.size());
  for (const databaseRecord& r : records) out.push_back(databaseRowToIndex(database_id, r));
  return out;
}

core::Result<databaseScanResult> reindexDatabaseRecords(const databaseConfig& config) {
  DatabaseRecordScanner scan;
  {
    std::lock_guard lock(g_scanner_mu);
    scan = g_scanner;
  }
  auto scanned = scan ? scan(config) : scanNoteDatabaseRecords(config);
  if (!scanned) return core::Fail(scanned.error());
  if (auto st = index::ReplaceDatabaseRows(config.ID, databasePropertiesToIndex(config),
                                           databaseRowsToIndex(config.ID, scanned->Records), scanned->Discovered);
      !st) {
    return core::Fail(st.error());
  }
  return scanned;
}

}  // namespace tarnwick::database
