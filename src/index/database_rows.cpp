#include "index/database_rows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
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

// --- the kept listings ------------------------------------------------------------------------
// A database's listing as a read found it, kept for the reads after it. After any write to
// the file a reader connection starts with its page cache and its mapping of the file
// reset, so a listing read anew costs every page of the rows again, however small the write
// was. Each writer here patches the kept listings after its commit, while it still holds
// the write connection, so that no other write comes between the commit and the patch. A
// listing stands for one DatabaseRowsVersion (which every row written to the listed tables
// raises, before its commit): one that is not the current version (a document's deletion
// wrote the rows, a write failed or was rolled back, the database was closed or another one
// opened) is read again. The revisions of the rows' documents are not kept: every listing
// reads them.

// One row's columns as a listing reads them (NULL as "").
struct storedRowTexts {
  std::string id, page, title, values, source, created, updated, kind, doc;
};

struct keptRow {
  DatabaseStoredRow row;    // IndexedDocRevision unset
  bool doc_column = false;  // row.DocID is the doc_id column, not taken from the source
};

struct keptListing {
  uint64_t version = 0;
  // What the rows' views point into: the listing's buffer, then one per patched row.
  std::shared_ptr<const std::vector<std::shared_ptr<const std::string>>> texts;
  std::vector<keptRow> rows;  // in listing order
  std::vector<DatabaseDiscoveredPath> discovered;
};

using keptListings = std::map<std::string, keptListing, std::less<>>;

// Past this many patched rows a listing is read again, in one buffer.
constexpr std::size_t kKeptPatches = 512;

std::mutex g_kept_mu;
keptListings g_kept;  // guarded by g_kept_mu

// The listing order: newest updated_at first, then by title and row id (unique within the
// database). Texts compare by their bytes, as SQLite's BINARY collation does.
bool listedBefore(const DatabaseStoredRow& a, const DatabaseStoredRow& b) {
  if (int c = a.UpdatedAt.compare(b.UpdatedAt); c != 0) return c > 0;
  if (int c = a.Title.compare(b.Title); c != 0) return c < 0;
  return a.ID < b.ID;
}

// The source members a row's revision is found by, where its columns lack them: the docId
// of a note or audio row written without its doc_id column, and the resourceId and
// mindmapId of those and of PDF and mind map rows. Nothing for other rows or a source that
// is not an object.
struct sourceMembers {
  std::optional<std::string> doc;
  std::string resource, mindmap;
};
std::optional<sourceMembers> sourceMembersOf(std::string_view kind, bool has_doc, std::string_view source_json) {
  const bool document = kind == "note" || kind == "audio";
  if (document ? has_doc : kind != "pdf" && kind != "mindmap") return std::nullopt;
  auto src = core::ParseJSON(source_json);
  if (!src || !src->is_object()) return std::nullopt;
  sourceMembers out;
  if (document) out.doc = textOf(*src, "docId");
  out.resource = textOf(*src, "resourceId");
  out.mindmap = textOf(*src, "mindmapId");
  return out;
}

// The row a listing of the written texts would read, with a buffer of its own.
keptRow keptRowOf(const storedRowTexts& t, std::shared_ptr<std::string>& buffer) {
  const std::optional<sourceMembers> members = sourceMembersOf(t.kind, !t.doc.empty(), t.source);
  const std::string_view doc = members && members->doc ? std::string_view(*members->doc) : std::string_view(t.doc);
  const std::string_view resource = members ? std::string_view(members->resource) : std::string_view();
  const std::string_view mindmap = members ? std::string_view(members->mindmap) : std::string_view();
  const std::string_view parts[] = {t.id,      t.page,    t.title, t.values, t.source,  t.created,
                                    t.updated, t.kind,    doc,     resource, mindmap};
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  buffer = std::make_shared<std::string>();
  buffer->reserve(size);  // no view is taken before the buffer is complete
  std::size_t at[std::size(parts) + 1] = {0};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    buffer->append(parts[i]);
    at[i + 1] = buffer->size();
  }
  const std::string_view all(*buffer);
  auto view = [&](std::size_t i) { return all.substr(at[i], at[i + 1] - at[i]); };
  keptRow out;
  out.row = {view(0), view(1), view(2), view(3), view(4), view(5), view(6), view(7), view(8), view(9), view(10),
             std::nullopt};
  out.doc_column = !t.doc.empty();
  return out;
}

void eraseKeptRow(keptListing& l, std::string_view row_id) {
  auto it = std::find_if(l.rows.begin(), l.rows.end(), [&](const keptRow& r) { return r.row.ID == row_id; });
  if (it != l.rows.end()) l.rows.erase(it);
}

// Caller holds g_kept_mu. The database's kept listing with the row written as `t`.
void putKeptRowLocked(keptListings& kept, const std::string& database_id, const storedRowTexts& t) {
  auto it = kept.find(database_id);
  if (it == kept.end()) return;
  keptListing& l = it->second;
  if (l.texts->size() >= kKeptPatches) {
    kept.erase(it);
    return;
  }
  std::shared_ptr<std::string> buffer;
  keptRow row = keptRowOf(t, buffer);
  auto texts = std::make_shared<std::vector<std::shared_ptr<const std::string>>>(*l.texts);
  texts->push_back(std::move(buffer));
  const auto before = [](const keptRow& a, const keptRow& b) { return listedBefore(a.row, b.row); };
  auto old = std::find_if(l.rows.begin(), l.rows.end(), [&](const keptRow& r) { return r.row.ID == t.id; });
  if (old == l.rows.end()) {
    l.rows.insert(std::lower_bound(l.rows.begin(), l.rows.end(), row, before), std::move(row));
  } else if (auto at = std::lower_bound(l.rows.begin(), old, row, before); at != old) {
    // Moved up: only the rows between its new place and its old one shift.
    std::move_backward(at, old, old + 1);
    *at = std::move(row);
  } else {
    at = std::lower_bound(old + 1, l.rows.end(), row, before);
    std::move(old + 1, at, old);
    *(at - 1) = std::move(row);
  }
  l.texts = std::move(texts);
}

// After a commit on the write connection, which the caller still holds: `before` is the
// version before its transaction began. The listings that stood for it stand for the
// committed rows once `patch` (given the kept listings, under g_kept_mu) has brought up
// to date the ones the transaction wrote; any other is dropped.
template <class P>
void keepCommitted(uint64_t before, P&& patch) {
  keptListings dropped;  // freed once the lock is let go
  const uint64_t now = DatabaseRowsVersion();
  std::lock_guard hold(g_kept_mu);
  for (auto it = g_kept.begin(); it != g_kept.end();) {
    if (it->second.version == before) {
      it->second.version = now;
      ++it;
    } else {
      dropped.insert(g_kept.extract(it++));
    }
  }
  try {
    patch(g_kept);
  } catch (...) {
    // A patch that could not be made (out of memory): nothing kept is trusted.
    dropped.merge(g_kept);
    g_kept.clear();
  }
}

// A copy of the database's kept listing when it stands for the current version.
std::optional<keptListing> keptListingOf(std::string_view database_id) {
  std::lock_guard hold(g_kept_mu);
  auto it = g_kept.find(database_id);
  if (it == g_kept.end() || it->second.version != DatabaseRowsVersion()) return std::nullopt;
  return it->second;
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

// Writes the row; with `written`, also gives back its columns as a listing reads them.
core::Status upsertDatabaseRowTx(const IndexLease& lease, const std::string& database_id,
                                 const std::map<std::string, std::string>& prop_types, DatabaseRow row,
                                 storedRowTexts* written = nullptr) {
  row = normalizeDatabaseRow(database_id, std::move(row));
  if (row.ID.empty()) return core::Fail("database row id is required", std::string(core::kInvalid));
  auto values = core::TryEncodeJSON(row.Values);
  if (!values) return core::Fail(values.error());
  auto source = core::TryEncodeJSON(ToJSON(row.Source));
  if (!source) return core::Fail(source.error());
  if (written != nullptr) {
    // Each optional column is NULL where its text is blank, and NULL reads as "".
    const auto column = [](const std::string& text) { return core::TrimSpace(text).empty() ? std::string() : text; };
    *written = {row.ID, column(row.PageID), row.Title, *values, *source, row.CreatedAt, row.UpdatedAt,
                column(row.Source.Kind), column(row.Source.DocID)};
  }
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

// Runs fn on the write connection inside one transaction, committed when fn succeeds; then,
// still on the write connection, brings the kept listings up to date with what it
// committed through `patch` (keepCommitted).
template <class F, class P>
core::Status inTransaction(F&& fn, P&& patch) {
  return withCatalogue([&](const IndexLease& lease) -> core::Status {
    const uint64_t before = DatabaseRowsVersion();
    auto tx = WriteTransaction::Begin(lease);
    if (!tx) return core::Fail(tx.error());
    if (auto st = fn(lease); !st) return st;
    if (auto st = tx->Commit(); !st) return st;
    keepCommitted(before, patch);
    return {};
  });
}

// A write of no listed rows (the dirty marks).
template <class F>
core::Status inTransaction(F&& fn) {
  return inTransaction(std::forward<F>(fn), [](keptListings&) {});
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
  const std::string id = trimmed(database_id);
  if (id.empty()) return withCatalogue([](const IndexLease&) -> core::Status { return {}; });
  return inTransaction(
      [&](const IndexLease& lease) -> core::Status {
        auto q = lease.Prepare("DELETE FROM database_index_meta WHERE database_id = ?");
        q->bind(1, id);
        q->exec();
        return {};
      },
      [&](keptListings& kept) {
        // The discovered paths went with the meta row.
        if (auto it = kept.find(id); it != kept.end()) it->second.discovered.clear();
      });
}

core::Status TouchDatabaseIndexMeta(std::string_view database_id, std::string_view covered_through) {
  const std::string id = trimmed(database_id);
  if (id.empty()) return withCatalogue([](const IndexLease&) -> core::Status { return {}; });
  // indexed_at is not listed: the listings stay as they are.
  return inTransaction([&](const IndexLease& lease) -> core::Status {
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
  return inTransaction(
      [&](const IndexLease& lease) -> core::Status {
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
      },
      // Read again at the next listing rather than kept whole from here: most rebuilt
      // databases are not read soon, and a big one would stay in memory.
      [&](keptListings& kept) { kept.erase(id); });
}

core::Status UpsertDatabaseRow(std::string_view database_id, const std::vector<DatabaseProperty>& props,
                               DatabaseRow row) {
  const std::string id = trimmed(database_id);
  if (id.empty()) {
    if (auto lease = UseIndex(); !lease) return core::Fail(lease.error());
    return core::Fail(databaseIDRequired());
  }
  const auto types = propertyTypes(props);
  storedRowTexts written;
  return inTransaction(
      [&](const IndexLease& lease) -> core::Status {
        upsertDatabasePropsTx(lease, id, props);
        if (auto st = upsertDatabaseRowTx(lease, id, types, std::move(row), &written); !st) return st;
        recountMetaTx(lease, id);
        return {};
      },
      [&](keptListings& kept) { putKeptRowLocked(kept, id, written); });
}

core::Status DeleteDatabaseRow(std::string_view database_id, std::string_view row_id) {
  const std::string id = trimmed(database_id), rid = trimmed(row_id);
  if (id.empty() || rid.empty()) {
    if (auto lease = UseIndex(); !lease) return core::Fail(lease.error());
    return {};
  }
  return inTransaction(
      [&](const IndexLease& lease) -> core::Status {
        deleteRowTx(lease, id, rid);
        recountMetaTx(lease, id);
        return {};
      },
      [&](keptListings& kept) {
        if (auto it = kept.find(id); it != kept.end()) eraseKeptRow(it->second, rid);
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
  bool doc_column = false;
};

// The rows and discovered paths of the database as the reader's snapshot holds them.
core::Status readListingTx(const IndexLease& lease, const std::string& id, keptListing& out) {
  storedTexts texts;
  std::vector<storedRowSpans> spans;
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
      "SELECT row_id, page_id, title, IFNULL(values_json, '{}'), IFNULL(source_json, '{}'), created_at, "
      "updated_at, kind, doc_id FROM database_rows WHERE database_id = ?");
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
    r.doc_column = r.doc.size > 0;
  }
  auto meta = lease.Prepare("SELECT IFNULL(discovered_json, '[]') FROM database_index_meta WHERE database_id = ?");
  meta->bind(1, id);
  if (meta->executeStep()) {
    const std::string text = columnText(*meta, 0);
    if (auto list = core::ParseJSON(text); list && list->is_array()) {
      for (const core::Json& p : *list) {
        if (p.is_object()) out.discovered.push_back(DatabaseDiscoveredPathFromJSON(p));
      }
    }
  }
  for (storedRowSpans& r : spans) {
    auto members = sourceMembersOf(texts.Text(r.kind), r.doc.size > 0, texts.Text(r.source));
    if (!members) continue;
    if (members->doc) r.doc = texts.Add(*members->doc);
    r.resource = texts.Add(members->resource);
    r.mindmap = texts.Add(members->mindmap);
  }
  if (!spans.empty()) g_stored_row_bytes.store(texts.Size() / spans.size() + 64, std::memory_order_relaxed);
  std::shared_ptr<const std::string> buffer = texts.Done();
  const std::string_view all(*buffer);
  out.rows.reserve(spans.size());
  for (const storedRowSpans& r : spans) {
    auto text = [&](storedTexts::Span s) { return all.substr(s.at, s.size); };
    out.rows.push_back({{text(r.id), text(r.page), text(r.title), text(r.values), text(r.source), text(r.created),
                         text(r.updated), text(r.kind), text(r.doc), text(r.resource), text(r.mindmap), std::nullopt},
                        r.doc_column});
  }
  std::sort(out.rows.begin(), out.rows.end(),
            [](const keptRow& a, const keptRow& b) { return listedBefore(a.row, b.row); });
  out.texts = std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(
      std::vector<std::shared_ptr<const std::string>>{std::move(buffer)});
  return {};
}

// The database's listing: the kept one, or one read from the file and kept. The write
// connection is held while the reader's snapshot begins, so that no write of the rows is
// under way then: the listing is that of the version read beside it.
// With `keep` false, the listing is read from the file whatever is kept, and not kept.
core::Result<keptListing> currentListing(const std::string& id, bool keep = true) {
  if (keep) {
    if (auto kept = keptListingOf(id)) return std::move(*kept);
  }
  auto writer = UseIndex();
  if (!writer) return core::Fail(writer.error());
  // A write waited for may have patched it.
  if (keep) {
    if (auto kept = keptListingOf(id)) return std::move(*kept);
  }
  std::optional<IndexLease> holding(std::move(*writer));
  auto reader = UseIndexReader();
  if (!reader) return core::Fail(reader.error());
  keptListing out;
  auto read = Guard([&]() -> core::Status {
    reader->db().exec("BEGIN");
    ExecAtEnd end{reader->db(), "COMMIT"};
    out.version = DatabaseRowsVersion();
    // The snapshot begins with the first read; from then on the writer may go on.
    reader->Prepare("SELECT 1 FROM database_index_meta LIMIT 1")->executeStep();
    holding.reset();
    return readListingTx(*reader, id, out);
  });
  if (!read) return core::Fail(read.error());
  if (keep) {
    std::lock_guard hold(g_kept_mu);
    // Kept only while it is the current one: a write since has not patched it.
    if (DatabaseRowsVersion() == out.version) g_kept.insert_or_assign(id, out);
  }
  return out;
}

// The revision the index holds for each live document that has one, by document id; the
// ids are views into `ids`.
std::unordered_map<std::string_view, int64_t> indexedDocumentRevisions(const IndexLease& lease,
                                                                       std::shared_ptr<const std::string>& ids) {
  std::vector<std::pair<storedTexts::Span, int64_t>> found;
  storedTexts texts;
  auto q = lease.Prepare(
      "SELECT id, revision FROM documents WHERE revision IS NOT NULL AND COALESCE(deleted, 0) = 0");
  while (q->executeStep()) {
    if (!q->getColumn(1).isInteger()) continue;
    found.emplace_back(texts.AddColumn(*q, 0), q->getColumn(1).getInt64());
  }
  ids = texts.Done();
  std::unordered_map<std::string_view, int64_t> out;
  out.reserve(found.size());
  const std::string_view all(*ids);
  for (const auto& [span, revision] : found) out.emplace(all.substr(span.at, span.size), revision);
  return out;
}

}  // namespace

namespace {

core::Result<DatabaseStoredRows> listStoredRows(std::string_view database_id, bool keep) {
  const std::string id = trimmed(database_id);
  if (id.empty()) return core::Fail(databaseIDRequired());
  auto listing = currentListing(id, keep);
  if (!listing) return core::Fail(listing.error());
  DatabaseStoredRows out;
  out.Texts = listing->texts;
  out.Discovered = std::move(listing->discovered);
  out.Rows.reserve(listing->rows.size());
  // The revisions as they are now, whatever the listing's age.
  std::shared_ptr<const std::string> ids;
  auto revised = withReader([&](const IndexLease& lease) -> core::Status {
    const auto revisions = indexedDocumentRevisions(lease, ids);
    for (const keptRow& k : listing->rows) {
      DatabaseStoredRow& row = out.Rows.emplace_back(k.row);
      if (!k.doc_column) continue;
      if (auto it = revisions.find(row.DocID); it != revisions.end()) row.IndexedDocRevision = it->second;
    }
    return {};
  });
  if (!revised) return core::Fail(revised.error());
  return out;
}

}  // namespace

core::Result<DatabaseStoredRows> ListDatabaseStoredRows(std::string_view database_id) {
  return listStoredRows(database_id, true);
}

core::Result<DatabaseStoredRows> ReadDatabaseStoredRowsFromFile(std::string_view database_id) {
  return listStoredRows(database_id, false);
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
