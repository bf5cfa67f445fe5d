#include "index/database_rows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "core/json_fields.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/catalogue_sql.h"

namespace tarnwick::index {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::Error databaseIDRequired() { return core::MakeError("database id is required", std::string(core::kInvalid)); }

std::string columnText(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// A text member, or "" when it is missing or of another type.
std::string textOf(const core::Json& j, std::string_view key) {
  const core::Json* v = core::FindKeyFold(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Recounts the meta row of the database where it exists. indexed_at stays: it says up to
// when the marks have been handled, and writing one row handles none of the other marks
// (a newer stamp here would make every mark written before it read as done).
void recountMetaTx(const IndexLease& lease, const std::string& database_id) {
  auto meta = lease.Prepare(
      "UPDATE database_index_meta SET row_count = (SELECT COUNT(*) FROM "
      "database_rows WHERE database_id = ?) WHERE database_id = ?");
  meta->bind(1, database_id);
  meta->bind(2, database_id);
  meta->exec();
}

// The given stamp, or a new one when it is blank.
std::string stampOrNow(std::string_view stamp) {
  return core::TrimSpace(stamp).empty() ? databaseIndexStamp() : std::string(core::TrimSpace(stamp));
}

void deleteRowTx(const IndexLease& lease, const std::string& database_id, const std::string& row_id) {
  for (const char* sql : {"DELETE FROM property_values WHERE database_id = ? AND row_id = ?",
                          "DELETE FROM database_rows WHERE database_id = ? AND row_id = ?"}) {
    auto q = lease.Prepare(sql);
    q->bind(1, database_id);
    q->bind(2, row_id);
    q->exec();
  }
}

void upsertDatabasePropsTx(const IndexLease& lease, const std::string& database_id,
                           const std::vector<DatabaseProperty>& props) {
  for (const DatabaseProperty& p : props) {
    const std::string id = trimmed(p.ID);
    if (id.empty()) continue;
    std::string name = trimmed(p.Name), type = trimmed(p.Type);
    auto q = lease.Prepare(
        "INSERT INTO database_props (database_id, prop_id, name, type, origin, storage) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(database_id, prop_id) DO UPDATE SET name = excluded.name, type = excluded.type, "
        "origin = excluded.origin, storage = excluded.storage");
    q->bind(1, database_id);
    q->bind(2, id);
    q->bind(3, name.empty() ? id : name);
    q->bind(4, type.empty() ? std::string("text") : type);
    q->bind(5, trimmed(p.Origin));
    q->bind(6, trimmed(p.Storage));
    q->exec();
  }
}

void bindOptional(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) q.bind(i, *v); else q.bind(i);
}

core::Status upsertDatabaseRowTx(const IndexLease& lease, const std::string& database_id,
                                 const std::map<std::string, std::string>& prop_types, DatabaseRow row) {
  row = normalizeDatabaseRow(database_id, std::move(row));
  if (row.ID.empty()) return core::Fail("database row id is required", std::string(core::kInvalid));
  auto values = core::TryEncodeJSON(row.Values);
  if (!values) return core::Fail(values.error());
  auto source = core::TryEncodeJSON(ToJSON(row.Source));
  if (!source) return core::Fail(source.error());
  auto q = lease.Prepare(
      "INSERT INTO database_rows (database_id, row_id, page_id, kind, title, values_json, source_json, created_at, "
      "updated_at, doc_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(database_id, row_id) DO UPDATE SET "
      "page_id = excluded.page_id, kind = excluded.kind, title = excluded.title, values_json = excluded.values_json, "
      "source_json = excluded.source_json, created_at = excluded.created_at, updated_at = excluded.updated_at, "
      "doc_id = excluded.doc_id");
  q->bind(1, database_id);
  q->bind(2, row.ID);
  bindEmptyToNil(*q, 3, row.PageID);
  bindEmptyToNil(*q, 4, row.Source.Kind);
  q->bind(5, row.Title);
  q->bind(6, *values);
  q->bind(7, *source);
  q->bind(8, row.CreatedAt);
  q->bind(9, row.UpdatedAt);
  bindEmptyToNil(*q, 10, row.Source.DocID);
  q->exec();
  {
    auto del = lease.Prepare("DELETE FROM property_values WHERE database_id = ? AND row_id = ?");
    del->bind(1, database_id);
    del->bind(2, row.ID);
    del->exec();
  }
  if (!row.Values.is_object()) return {};
  for (auto it = row.Values.begin(); it != row.Values.end(); ++it) {
    auto type = prop_types.find(it.key());
    if (type == prop_types.end()) continue;  // kept in values_json only
    const DatabaseValueColumns cols = databaseValueColumns(type->second, *it);
    auto ins = lease.Prepare(
        "INSERT INTO property_values (database_id, row_id, prop_id, value_text, value_number, value_date, "
        "value_checkbox, value_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    ins->bind(1, database_id);
    ins->bind(2, row.ID);
    ins->bind(3, it.key());
    bindOptional(*ins, 4, cols.text);
    if (cols.number) ins->bind(5, *cols.number); else ins->bind(5);
    bindOptional(*ins, 6, cols.date);
    if (cols.checkbox) ins->bind(7, *cols.checkbox); else ins->bind(7);
    ins->bind(8, cols.json);
    ins->exec();
  }
  return {};
}

std::map<std::string, std::string> propertyTypes(const std::vector<DatabaseProperty>& props) {
  std::map<std::string, std::string> out;
  for (const DatabaseProperty& p : props) {
    if (std::string id = trimmed(p.ID); !id.empty()) out[std::move(id)] = trimmed(p.Type);
  }
  return out;
}

// Runs fn on the write connection inside one transaction, committed when fn succeeds.
template <class F>
core::Status inTransaction(F&& fn) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    auto tx = WriteTransaction::Begin(lease);
    if (!tx) return core::Fail(tx.error());
    if (auto st = fn(lease); !st) return st;
    return tx->Commit();
  });
}

}  // namespace

// --- schema --------------------------------------------------------------------------------

const WorkspaceMigration& DatabaseRowRevisionsMigration() {
  // Writing a documents row drops its document's index state (a trigger), which would make
  // the next start read every document again: the states are set aside and put back.
  static const WorkspaceMigration m{
      std::string(kDatabaseRowRevisionsMigrationID),
      {"ALTER TABLE documents ADD COLUMN revision INTEGER",
       "CREATE TEMP TABLE kept_document_index_state AS SELECT * FROM document_index_state",
       "UPDATE documents SET revision = (SELECT k.revision FROM kept_document_index_state k WHERE k.doc_id = "
       "documents.id) WHERE id IN (SELECT doc_id FROM kept_document_index_state)",
       "INSERT OR REPLACE INTO document_index_state SELECT * FROM kept_document_index_state",
       "DROP TABLE temp.kept_document_index_state",
       "ALTER TABLE database_rows ADD COLUMN doc_id TEXT",
       "UPDATE database_rows SET doc_id = json_extract(source_json, '$.docId') WHERE json_valid(source_json) AND "
       "json_type(source_json, '$.docId') = 'text' AND json_extract(source_json, '$.docId') <> ''"}};
  return m;
}

// --- JSON ------------------------------------------------------------------------------------

core::OrderedJson ToJSON(const DatabaseRowSource& v) {
  core::OrderedJson j = core::OrderedJson::object();
  core::PutNonEmpty(j, "kind", v.Kind);
  core::PutNonEmpty(j, "docId", v.DocID);
  core::PutNonEmpty(j, "resourceId", v.ResourceID);
  core::PutNonEmpty(j, "mindmapId", v.MindmapID);
  core::PutNonEmpty(j, "layerId", v.LayerID);
  core::PutNonEmpty(j, "notebook", v.Notebook);
  j["filePath"] = v.FilePath;
  j["jsonPath"] = v.JSONPath;
  return j;
}

core::OrderedJson ToJSON(const DatabaseRow& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = v.ID;
  core::PutNonEmpty(j, "databaseId", v.DatabaseID);
  core::PutNonEmpty(j, "pageId", v.PageID);
  j["title"] = v.Title;
  j["values"] = v.Values.is_object() ? core::OrderedJson(v.Values) : core::OrderedJson::object();
  j["source"] = ToJSON(v.Source);
  core::PutNonEmpty(j, "createdAt", v.CreatedAt);
  core::PutNonEmpty(j, "updatedAt", v.UpdatedAt);
  return j;
}

core::OrderedJson ToJSON(const DatabaseProperty& v) {
  core::OrderedJson j = core::OrderedJson::object();
  core::PutNonEmpty(j, "databaseId", v.DatabaseID);
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["type"] = v.Type;
  core::PutNonEmpty(j, "origin", v.Origin);
  core::PutNonEmpty(j, "storage", v.Storage);
  return j;
}

core::OrderedJson ToJSON(const DatabaseIndexMeta& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["databaseId"] = v.DatabaseID;
  j["ready"] = v.Ready;
  core::PutNonEmpty(j, "indexedAt", v.IndexedAt);
  if (v.RowCount != 0) j["rowCount"] = v.RowCount;
  return j;
}

core::OrderedJson ToJSON(const DatabaseDiscoveredPath& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["path"] = v.Path;
  core::PutNonEmpty(j, "name", v.Name);
  j["count"] = v.Count;
  j["type"] = v.Type;
  core::PutNonEmpty(j, "icon", v.Icon);
  if (v.Sample) j["sample"] = core::OrderedJson(*v.Sample);
  if (!v.SampleDocs.empty()) j["sampleDocs"] = v.SampleDocs;
  return j;
}

core::OrderedJson ToJSON(const DatabaseIndexSnapshot& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["rows"] = core::OrderedJson::array();
  for (const DatabaseRow& r : v.Rows) j["rows"].push_back(ToJSON(r));
  j["discoveredPaths"] = core::OrderedJson::array();
  for (const DatabaseDiscoveredPath& p : v.Discovered) j["discoveredPaths"].push_back(ToJSON(p));
  return j;
}

core::OrderedJson ToJSON(const DirtyEntity& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["entityId"] = v.EntityID;
  j["entityType"] = v.EntityType;
  core::PutNonEmpty(j, "databaseId", v.DatabaseID);
  core::PutNonEmpty(j, "dirtyReason", v.DirtyReason);
  j["dirtyAt"] = v.DirtyAt;
  return j;
}

DatabaseRowSource DatabaseRowSourceFromJSON(const core::Json& j) {
  DatabaseRowSource s;
  s.Kind = textOf(j, "kind");
  s.DocID = textOf(j, "docId");
  s.ResourceID = textOf(j, "resourceId");
  s.MindmapID = textOf(j, "mindmapId");
  s.LayerID = textOf(j, "layerId");
  s.Notebook = textOf(j, "notebook");
  s.FilePath = textOf(j, "filePath");
  s.JSONPath = textOf(j, "jsonPath");
  return s;
}

DatabaseDiscoveredPath DatabaseDiscoveredPathFromJSON(const core::Json& j) {
  DatabaseDiscoveredPath p;
  p.Path = textOf(j, "path");
  p.Name = textOf(j, "name");
  (void)core::ReadInt(j, "count", p.Count);
  p.Type = textOf(j, "type");
  p.Icon = textOf(j, "icon");
  if (const core::Json* s = core::FindKeyFold(j, "sample"); s != nullptr && !s->is_null()) p.Sample = *s;
  (void)core::ReadTexts(j, "sampleDocs", p.SampleDocs);
  return p;
}

std::string databaseIndexStamp() { return core::FormatRFC3339NanoFixed(core::Now()); }

// --- the typed split ---------------------------------------------------------------------------

std::string databaseIndexString(const core::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return trimmed(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out;
    for (const core::Json& e : value) {
      std::string part = databaseIndexString(e);
      if (part.empty()) continue;
      if (!out.empty()) out += ", ";
      out += part;
    }
    return out;
  }
  return trimmed(core::PlainText(value));
}

std::optional<double> databaseIndexNumber(const core::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = trimmed(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be the number; hex and the words strtod also takes are refused.
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  for (char ch : text) {
    if (ch == 'x' || ch == 'X' || ch == 'n' || ch == 'N' || ch == 'i' || ch == 'I') return std::nullopt;
  }
  return d;
}

bool databaseIndexBool(const core::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_null()) return false;
  if (value.is_string()) {
    const std::string s = core::ToLower(core::TrimSpace(value.get_ref<const std::string&>()));
    for (std::string_view yes : {"1", "y", "yes", "on", "true", "是", "有", "已勾选"}) {
      if (s == yes) return true;
    }
    return false;
  }
  return true;
}

DatabaseValueColumns databaseValueColumns(std::string_view property_type, const core::Json& value) {
  DatabaseValueColumns c;
  auto json = core::TryEncodeJSON(value);
  c.json = json ? *json : std::string();
  const std::string type = trimmed(property_type);
  if (type == "checkbox") {
    const bool on = databaseIndexBool(value);
    c.text = on ? "true" : "false";
    c.checkbox = on ? 1 : 0;
    return c;
  }
  c.text = databaseIndexString(value);
  if (type == "number") {
    c.number = databaseIndexNumber(value);
  } else if (type == "date" || type == "created_time") {
    if (!c.text->empty()) c.date = c.text;
  }
  return c;
}

DatabaseRow normalizeDatabaseRow(std::string_view database_id, DatabaseRow row) {
  row.ID = trimmed(row.ID);
  row.DatabaseID = std::string(database_id);
  DatabaseRowSource& s = row.Source;
  for (std::string* f : {&s.Kind, &s.DocID, &s.ResourceID, &s.MindmapID, &s.LayerID, &s.Notebook, &s.FilePath,
                         &s.JSONPath, &row.Title}) {
    *f = trimmed(*f);
  }
  row.PageID = trimmed(row.PageID);
  if (row.PageID.empty()) {
    for (const std::string* f : {&s.DocID, &s.ResourceID, &s.MindmapID, &row.ID}) {
      if (!f->empty()) {
        row.PageID = *f;
        break;
      }
    }
  }
  if (row.Values.is_null()) row.Values = core::Json::object();
  if (row.UpdatedAt.empty()) row.UpdatedAt = row.CreatedAt;
  return row;
}

// --- readiness and meta ------------------------------------------------------------------------

core::Result<bool> DatabaseRowsReady(std::string_view database_id) {
  auto meta = GetDatabaseIndexMeta(database_id);
  if (!meta) return core::Fail(meta.error());
  return meta->Ready;
}

core::Result<DatabaseIndexMeta> GetDatabaseIndexMeta(std::string_view database_id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<DatabaseIndexMeta> {
    const std::string id = trimmed(database_id);
    if (id.empty()) return core::Fail(databaseIDRequired());
    DatabaseIndexMeta meta;
    meta.DatabaseID = id;
    auto q = lease.Prepare("SELECT indexed_at, row_count FROM database_index_meta WHERE database_id = ?");
    q->bind(1, id);
    if (q->executeStep()) {
      meta.Ready = true;
      meta.IndexedAt = columnText(*q, 0);
      meta.RowCount = q->getColumn(1).isNull() ? 0 : q->getColumn(1).getInt64();
    }
    return meta;
  });
}

core::Status MarkDatabaseRowsStale(std::string_view database_id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    const std::string id = trimmed(database_id);
    if (id.empty()) return {};
    auto q = lease.Prepare("DELETE FROM database_index_meta WHERE database_id = ?");
    q->bind(1, id);
    q->exec();
    return {};
  });
}

core::Status TouchDatabaseIndexMeta(std::string_view database_id, std::string_view covered_through) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    const std::string id = trimmed(database_id);
    if (id.empty()) return {};
    auto q = lease.Prepare("UPDATE database_index_meta SET indexed_at = ? WHERE database_id = ?");
    q->bind(1, stampOrNow(covered_through));
    q->bind(2, id);
    q->exec();
    return {};
  });
}

// --- dirty marks -------------------------------------------------------------------------------

void markDatabaseEntityDirtyTx(const IndexLease& lease, const DatabaseEntityMark& m) {
  const std::string id = trimmed(m.EntityID);
  if (id.empty()) return;
  std::string type = trimmed(m.EntityType);
  if (type.empty()) type = "note";
  auto q = lease.Prepare(
      "INSERT INTO dirty_entities (entity_id, entity_type, database_id, dirty_reason, dirty_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(entity_id, entity_type, database_id) "
      "DO UPDATE SET dirty_reason = excluded.dirty_reason, dirty_at = excluded.dirty_at");
  q->bind(1, id);
  q->bind(2, type);
  q->bind(3, trimmed(m.DatabaseID));
  q->bind(4, trimmed(m.Reason));
  q->bind(5, databaseIndexStamp());
  q->exec();
}

core::Status MarkDatabaseEntityDirty(std::string_view database_id, std::string_view entity_id,
                                     std::string_view entity_type, std::string_view reason) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    markDatabaseEntityDirtyTx(lease, {std::string(database_id), std::string(entity_id), std::string(entity_type),
                                      std::string(reason)});
    return {};
  });
}

core::Status MarkDatabaseEntitiesDirty(const std::vector<DatabaseEntityMark>& marks) {
  bool any = false;
  for (const DatabaseEntityMark& m : marks) any = any || !core::TrimSpace(m.EntityID).empty();
  if (!any) return {};
  return inTransaction([&](const IndexLease& lease) -> core::Status {
    for (const DatabaseEntityMark& m : marks) markDatabaseEntityDirtyTx(lease, m);
    return {};
  });
}

core::Result<std::vector<DirtyEntity>> ListDatabaseDirtyEntities(std::string_view database_id) {
  return withCatalogue([&](const IndexLease& lease) -> core::Result<std::vector<DirtyEntity>> {
    const std::string id = trimmed(database_id);
    if (id.empty()) return core::Fail(databaseIDRequired());
    std::string since;
    {
      auto meta = lease.Prepare("SELECT IFNULL(indexed_at, '') FROM database_index_meta WHERE database_id = ?");
      meta->bind(1, id);
      if (meta->executeStep()) since = columnText(*meta, 0);
    }
    // database_id is NOT NULL: the two ids and the stamp range go through the
    // (database_id, dirty_at) index instead of a walk over every mark ever written.
    auto q = lease.Prepare(
        "SELECT entity_id, entity_type, IFNULL(database_id, ''), IFNULL(dirty_reason, ''), dirty_at "
        "FROM dirty_entities WHERE database_id IN (?, '') AND dirty_at > ? ORDER BY dirty_at");
    q->bind(1, id);
    q->bind(2, since);
    std::vector<DirtyEntity> out;
    while (q->executeStep()) {
      DirtyEntity e{columnText(*q, 0), columnText(*q, 1), columnText(*q, 2), columnText(*q, 3), columnText(*q, 4)};
      if (core::TrimSpace(e.EntityID).empty()) continue;
      out.push_back(std::move(e));
    }
    return out;
  });
}

// --- rows --------------------------------------------------------------------------------------

core::Status ReplaceDatabaseRows(std::string_view database_id, const std::vector<DatabaseProperty>& props,
                                 std::vector<DatabaseRow> rows, const std::vector<DatabaseDiscoveredPath>& discovered,
                                 std::string_view covered_through) {
  const std::string id = trimmed(database_id);
  if (id.empty()) {
    if (auto lease = UseIndex(); !lease) return core::Fail(lease.error());
    return core::Fail(databaseIDRequired());
  }
  core::OrderedJson paths = core::OrderedJson::array();
  for (const DatabaseDiscoveredPath& p : discovered) paths.push_back(ToJSON(p));
  auto paths_json = core::TryEncodeJSON(paths);
  if (!paths_json) return core::Fail(paths_json.error());
  const auto types = propertyTypes(props);
  const auto count = static_cast<int64_t>(rows.size());
  return inTransaction([&](const IndexLease& lease) -> core::Status {
    for (const char* sql : {"DELETE FROM property_values WHERE database_id = ?",
                            "DELETE FROM database_rows WHERE database_id = ?",
                            "DELETE FROM database_props WHERE database_id = ?"}) {
      auto q = lease.Prepare(sql);
      q->bind(1, id);
      q->exec();
    }
    upsertDatabasePropsTx(lease, id, props);
    for (DatabaseRow& row : rows) {
      if (auto st = upsertDatabaseRowTx(lease, id, types, std::move(row)); !st) return st;
    }
    auto meta = lease.Prepare(
        "INSERT INTO database_index_meta (database_id, indexed_at, row_count, discovered_json) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(database_id) DO UPDATE SET indexed_at = excluded.indexed_at, row_count = excluded.row_count, "
        "discovered_json = excluded.discovered_json");
    meta->bind(1, id);
    meta->bind(2, stampOrNow(covered_through));
    meta->bind(3, count);
    meta->bind(4, *paths_json);
    meta->exec();
    return {};
  });
}

core::Status UpsertDatabaseRow(std::string_view database_id, const std::vector<DatabaseProperty>& props,
                               DatabaseRow row) {
  const std::string id = trimmed(database_id);
  if (id.empty()) {
    if (auto lease = UseIndex(); !lease) return core::Fail(lease.error());
    return core::Fail(databaseIDRequired());
  }
  const auto types = propertyTypes(props);
  return inTransaction([&](const IndexLease& lease) -> core::Status {
    upsertDatabasePropsTx(lease, id, props);
    if (auto st = upsertDatabaseRowTx(lease, id, types, std::move(row)); !st) return st;
    recountMetaTx(lease, id);
    return {};
  });
}

core::Status DeleteDatabaseRow(std::string_view database_id, std::string_view row_id) {
  const std::string id = trimmed(database_id), rid = trimmed(row_id);
  if (id.empty() || rid.empty()) {
    if (auto lease = UseIndex(); !lease) return core::Fail(lease.error());
    return {};
  }
  return inTransaction([&](const IndexLease& lease) -> core::Status {
    deleteRowTx(lease, id, rid);
    recountMetaTx(lease, id);
    return {};
  });
}

namespace {

// The texts of one listing, gathered into one buffer; a text is known by its place until
// the buffer is complete, and only then by a view.
class storedTexts {
 public:
  struct Span {
    std::size_t at = 0, size = 0;
  };
  storedTexts() : buffer_(std::make_shared<std::string>()) {}
  void Reserve(std::size_t bytes) { buffer_->reserve(bytes); }
  Span Add(std::string_view text) {
    const Span s{buffer_->size(), text.size()};
    buffer_->append(text);
    return s;
  }
  // NULL as "".
  Span AddColumn(SQLite::Statement& q, int i) {
    const SQLite::Column c = q.getColumn(i);
    if (c.isNull()) return {};
    return Add(std::string_view(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes())));
  }
  std::string_view Text(Span s) const { return std::string_view(*buffer_).substr(s.at, s.size); }
  std::size_t Size() const { return buffer_->size(); }
  std::shared_ptr<const std::string> Done() { return std::move(buffer_); }

 private:
  std::shared_ptr<std::string> buffer_;
};

// Bytes of text a stored row had in the last listing (of any database): what to reserve by.
std::atomic<std::size_t> g_stored_row_bytes{256};

struct storedRowSpans {
  storedTexts::Span id, page, title, values, source, created, updated, kind, doc, resource, mindmap;
  std::optional<int64_t> revision;
};

}  // namespace

core::Result<DatabaseStoredRows> ListDatabaseStoredRows(std::string_view database_id) {
  const std::string id = trimmed(database_id);
  if (id.empty()) return core::Fail(databaseIDRequired());
  storedTexts texts;
  std::vector<storedRowSpans> spans;
  DatabaseStoredRows out;
  // On a reader: its mapped pages are read without a copy through a small cache, and a
  // listing of many thousand rows keeps no edit waiting for the write connection.
  auto listed = withReader([&](const IndexLease& lease) -> core::Status {
    auto count = lease.Prepare("SELECT COUNT(*) FROM database_rows WHERE database_id = ?");
    count->bind(1, id);
    if (count->executeStep()) {
      const auto rows = static_cast<std::size_t>(count->getColumn(0).getInt64());
      spans.reserve(rows);
      // The last listing's size per row, so that the buffer is seldom moved while it fills.
      texts.Reserve(rows * g_stored_row_bytes.load(std::memory_order_relaxed));
    }
    // The order is made below: a sort here would copy every row's texts twice more.
    auto q = lease.Prepare(
        "SELECT r.row_id, r.page_id, r.title, IFNULL(r.values_json, '{}'), IFNULL(r.source_json, '{}'), "
        "r.created_at, r.updated_at, r.kind, r.doc_id, d.revision FROM database_rows r LEFT JOIN documents d "
        "ON d.id = r.doc_id AND COALESCE(d.deleted, 0) = 0 WHERE r.database_id = ?");
    q->bind(1, id);
    while (q->executeStep()) {
      storedRowSpans& r = spans.emplace_back();
      r.id = texts.AddColumn(*q, 0);
      r.page = texts.AddColumn(*q, 1);
      r.title = texts.AddColumn(*q, 2);
      r.values = texts.AddColumn(*q, 3);
      r.source = texts.AddColumn(*q, 4);
      r.created = texts.AddColumn(*q, 5);
      r.updated = texts.AddColumn(*q, 6);
      r.kind = texts.AddColumn(*q, 7);
      r.doc = texts.AddColumn(*q, 8);
      if (const SQLite::Column rev = q->getColumn(9); rev.isInteger()) r.revision = rev.getInt64();
    }
    auto meta = lease.Prepare("SELECT IFNULL(discovered_json, '[]') FROM database_index_meta WHERE database_id = ?");
    meta->bind(1, id);
    if (meta->executeStep()) {
      const std::string text = columnText(*meta, 0);
      if (auto list = core::ParseJSON(text); list && list->is_array()) {
        for (const core::Json& p : *list) {
          if (p.is_object()) out.Discovered.push_back(DatabaseDiscoveredPathFromJSON(p));
        }
      }
    }
    return {};
  });
  if (!listed) return core::Fail(listed.error());
  // The source members the revision of the other kinds is found by, and the docId of a row
  // that was written without its column.
  for (storedRowSpans& r : spans) {
    const std::string_view kind = texts.Text(r.kind);
    const bool document = kind == "note" || kind == "audio";
    if (document ? r.doc.size > 0 : kind != "pdf" && kind != "mindmap") continue;
    auto src = core::ParseJSON(texts.Text(r.source));
    if (!src || !src->is_object()) continue;
    if (document) r.doc = texts.Add(textOf(*src, "docId"));
    r.resource = texts.Add(textOf(*src, "resourceId"));
    r.mindmap = texts.Add(textOf(*src, "mindmapId"));
  }
  if (!spans.empty()) g_stored_row_bytes.store(texts.Size() / spans.size() + 64, std::memory_order_relaxed);
  out.Texts = texts.Done();
  out.Rows.reserve(spans.size());
  const std::string_view all(*out.Texts);
  for (const storedRowSpans& r : spans) {
    auto text = [&](storedTexts::Span s) { return all.substr(s.at, s.size); };
    out.Rows.push_back({text(r.id), text(r.page), text(r.title), text(r.values), text(r.source), text(r.created),
                        text(r.updated), text(r.kind), text(r.doc), text(r.resource), text(r.mindmap), r.revision});
  }
  // Newest updated_at first, then by title and row id (unique within the database): texts
  // compare by their bytes, as SQLite's BINARY collation does, and a NULL reads as "".
  std::sort(out.Rows.begin(), out.Rows.end(), [](const DatabaseStoredRow& a, const DatabaseStoredRow& b) {
    if (int c = a.UpdatedAt.compare(b.UpdatedAt); c != 0) return c > 0;
    if (int c = a.Title.compare(b.Title); c != 0) return c < 0;
    return a.ID < b.ID;
  });
  return out;
}

core::Result<DatabaseIndexSnapshot> ListDatabaseRows(std::string_view database_id) {
  auto stored = ListDatabaseStoredRows(database_id);
  if (!stored) return core::Fail(stored.error());
  DatabaseIndexSnapshot snap;
  snap.Rows.reserve(stored->Rows.size());
  for (const DatabaseStoredRow& s : stored->Rows) {
    DatabaseRow row;
    row.ID = std::string(s.ID);
    row.DatabaseID = trimmed(database_id);
    row.PageID = std::string(s.PageID);
    row.Title = std::string(s.Title);
    if (auto v = core::ParseJSON(s.ValuesJSON); v && v->is_object()) row.Values = std::move(*v);
    if (auto src = core::ParseJSON(s.SourceJSON); src && src->is_object()) row.Source = DatabaseRowSourceFromJSON(*src);
    row.CreatedAt = std::string(s.CreatedAt);
    row.UpdatedAt = std::string(s.UpdatedAt);
    snap.Rows.push_back(std::move(row));
  }
  snap.Discovered = std::move(stored->Discovered);
  return snap;
}

core::Status deleteDatabaseRowsByPageIDTx(const IndexLease& lease, std::string_view page_id) {
  const std::string id = trimmed(page_id);
  if (id.empty()) return {};
  return Guard([&]() -> core::Status {
    // Read every match first: the statements below must not run under an open cursor.
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto q = lease.Prepare(
          "SELECT database_id, row_id FROM database_rows WHERE page_id = ? OR row_id = ?");
      q->bind(1, id);
      q->bind(2, id);
      while (q->executeStep()) rows.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getString());
    }
    for (const auto& [database_id, row_id] : rows) {
      deleteRowTx(lease, database_id, row_id);
      recountMetaTx(lease, database_id);
    }
    return {};
  });
}

}  // namespace tarnwick::index
