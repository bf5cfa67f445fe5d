#include "database/database_reindex.h"

#include "database/field_values.h"
#include "database/record_building.h"

namespace tarnwick::database {

core::Result<databaseScanResult> scanAllDatabaseRecords(const databaseConfig& config) {
  databaseScan scan = scanDatabaseRecords(loadDatabaseTagCatalog(), config);
  databaseScanResult out;
  out.Records = std::move(scan.Records);
  out.Discovered.reserve(scan.Discovered.size());
  for (databaseDiscoveredPath& d : scan.Discovered) {
    index::DatabaseDiscoveredPath p;
    p.Path = std::move(d.Path);
    p.Name = std::move(d.Name);
    p.Count = d.Count;
    p.Type = std::move(d.Type);
    p.Icon = std::move(d.Icon);
    if (!d.Sample.is_null()) p.Sample = std::move(d.Sample);
    p.SampleDocs = std::move(d.SampleDocs);
    out.Discovered.push_back(std::move(p));
  }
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
  auto scanned = scanAllDatabaseRecords(config);
  if (!scanned) return core::Fail(scanned.error());
  if (auto st = index::ReplaceDatabaseRows(config.ID, databasePropertiesToIndex(config),
                                           databaseRowsToIndex(config.ID, scanned->Records), scanned->Discovered);
      !st) {
    return core::Fail(st.error());
  }
  return scanned;
}

}  // namespace tarnwick::database
