#include "database/database_snapshot.h"

#include <unordered_set>

#include "calendar/store.h"
#include "cards/decks.h"
#include "core/unicode.h"
#include "database/definitions_store.h"
#include "database/dirty_refresh.h"
#include "database/entity_properties.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/document_index.h"
#include "index/maintenance_window.h"

namespace tarnwick::database {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text after the prefix; empty when the id lacks it.
std::string afterPrefix(std::string_view id, std::string_view prefix) {
  return id.starts_with(prefix) ? std::string(id.substr(prefix.size())) : std::string();
}

struct snapshotRecords {
  std::shared_ptr<const void> texts;
  std::vector<cachedDatabaseRecord> records;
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
    auto rows = index::ListDatabaseStoredRows(database.ID);
    if (!rows) return core::Fail(rows.error());
    out.status = currentDatabaseIndexStatus(database.ID);
    if (!*refreshed) {
      // A rebuild is under way: its rows may not show every mark yet.
      out.status.Indexing = true;
      out.status.Partial = true;
    }
    out.records = cachedDatabaseRecordsFromRows(rows->Rows);
    out.texts = std::move(rows->Texts);
    out.discovered = std::move(rows->Discovered);
    return out;
  }
  triggerDatabaseReindex(database.ID);
  // The rows left from before the definition changed, or none.
  if (auto rows = index::ListDatabaseStoredRows(database.ID)) {
    out.status.Indexing = true;
    out.status.Partial = true;
    out.records = cachedDatabaseRecordsFromRows(rows->Rows);
    out.texts = std::move(rows->Texts);
    out.discovered = std::move(rows->Discovered);
  }
  return out;
}

// What a record's live revision is found by.
struct revisionKey {
  std::string_view kind, id, doc, resource, mindmap;
};

// `indexed`: the document revision the index holds, to use for a note or audio record
// instead of reading the document.
std::string liveRevision(const revisionKey& k, std::optional<int64_t> indexed) {
  if (k.kind == "pdf") {
    const std::string rid = trimmed(k.resource);
    return rid.empty() ? std::string() : filesys::CurrentPDFStateRevision(rid);
  }
  if (k.kind == "card") {
    auto card = cards::GetCard(afterPrefix(k.id, "card:"));
    return card ? card->UpdatedAt : std::string();
  }
  if (k.kind == "note" || k.kind == "audio") {
    // The revision note and audio edits check: the document's own, not its history count.
    const std::string doc = trimmed(k.doc);
    if (doc.empty()) return {};
    if (indexed) return std::to_string(*indexed);
    auto head = filesys::ReadDocumentHead(doc);
    return head ? std::to_string(head->Revision) : std::string();
  }
  if (k.kind == "mindmap") {
    const std::string id = trimmed(k.mindmap);
    if (id.empty()) return {};
    auto mm = findEntityPDFMindmap(id);
    if (!mm) return {};
    return mm->UpdatedAt.empty() ? mm->CreatedAt : mm->UpdatedAt;
  }
  if (k.kind == "annotation") {
    auto a = findEntityPDFAnnotation(afterPrefix(k.id, "annotation:"));
    return a ? a->UpdatedAt : std::string();
  }
  if (k.kind == "calendarEvent") {
    auto task = calendar::GetCalendarTask(afterPrefix(k.id, "calendarEvent:"));
    return task ? std::to_string(task->Revision) : std::string();
  }
  return {};
}

// The documents whose saved file may be newer than what the index holds of them.
std::unordered_set<std::string> documentsAheadOfTheIndex() {
  std::unordered_set<std::string> out;
  for (std::string& id : index::heldBackDocumentIDs()) out.insert(std::move(id));
  for (std::string& id : index::documentsFailingToIndex()) out.insert(std::move(id));
  return out;
}

// A stored text the writer wrote for an object reads back as the value it was written
// from, and that value is written as the same text again, with two exceptions: a negative
// zero is written "-0" and reads back as the integer 0, and a byte that was not UTF-8 is
// written "\ufffd" while the U+FFFD it reads back as is written as itself. A text that may
// hold either (or one that is not an object: a row written by hand, a damaged one) goes
// through the decoder, as the full reply does; a "-0" or "\ufffd" inside a string only
// costs that detour.
bool writtenObject(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : '}';
    if (next == ',' || next == '}' || next == ']') return false;
  }
  return text.find("\\ufffd") == std::string_view::npos;
}

void appendMember(std::string& out, std::string_view key, std::string_view value, bool omit_empty = false) {
  if (omit_empty && value.empty()) return;
  out += ',';
  core::AppendJSONString(out, key);
  out += ':';
  core::AppendJSONString(out, value);
}

void appendCachedRecord(std::string& out, const cachedDatabaseRecord& r) {
  // The source is always written with its two paths, so a bare "{}" was not the writer's.
  if (!writtenObject(r.ValuesJSON) || !writtenObject(r.SourceJSON) || r.SourceJSON == "{}") {
    out += core::EncodeJSON(ToJSON(decodeCachedDatabaseRecord(r)));
    return;
  }
  out += "{\"id\":";
  core::AppendJSONString(out, r.ID);
  appendMember(out, "title", r.Title);
  out += ",\"values\":";
  out += r.ValuesJSON;
  out += ",\"source\":";
  out += r.SourceJSON;
  appendMember(out, "revision", r.Revision, true);
  appendMember(out, "updatedAt", r.UpdatedAt, true);
  appendMember(out, "createdAt", r.CreatedAt, true);
  out += '}';
}

}  // namespace

core::OrderedJson ToJSON(const databaseSnapshot& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["database"] = ToJSON(s.Database);
  core::OrderedJson records = core::OrderedJson::array();
  for (const cachedDatabaseRecord& r : s.Records) records.push_back(ToJSON(decodeCachedDatabaseRecord(r)));
  j["records"] = std::move(records);
  core::OrderedJson paths = core::OrderedJson::array();
  for (const index::DatabaseDiscoveredPath& p : s.Discovered) paths.push_back(index::ToJSON(p));
  j["discoveredPaths"] = std::move(paths);
  j["indexStatus"] = ToJSON(s.IndexStatus);
  return j;
}

std::string EncodeDatabaseSnapshotJSON(const databaseSnapshot& s) {
  std::string out;
  std::size_t size = 256;
  for (const cachedDatabaseRecord& r : s.Records) {
    size += r.ValuesJSON.size() + r.SourceJSON.size() + r.ID.size() + r.Title.size() + 128;
  }
  out.reserve(size);
  out += "{\"ok\":true,\"database\":";
  out += core::EncodeJSON(ToJSON(s.Database));
  out += ",\"records\":[";
  for (std::size_t i = 0; i < s.Records.size(); ++i) {
    if (i > 0) out += ',';
    appendCachedRecord(out, s.Records[i]);
  }
  out += "],\"discoveredPaths\":[";
  for (std::size_t i = 0; i < s.Discovered.size(); ++i) {
    if (i > 0) out += ',';
    out += core::EncodeJSON(index::ToJSON(s.Discovered[i]));
  }
  out += "],\"indexStatus\":";
  out += core::EncodeJSON(ToJSON(s.IndexStatus));
  out += '}';
  return out;
}

std::vector<databaseRecord> decodeSnapshotRecords(const databaseSnapshot& s) {
  std::vector<databaseRecord> out;
  out.reserve(s.Records.size());
  for (const cachedDatabaseRecord& r : s.Records) out.push_back(decodeCachedDatabaseRecord(r));
  return out;
}

databaseRecord decodeCachedDatabaseRecord(const cachedDatabaseRecord& c) {
  databaseRecord r;
  r.ID = std::string(c.ID);
  r.Title = std::string(c.Title);
  if (auto v = core::ParseJSON(c.ValuesJSON); v && v->is_object()) r.Values = std::move(*v);
  index::DatabaseRowSource s;
  if (auto src = core::ParseJSON(c.SourceJSON); src && src->is_object()) s = index::DatabaseRowSourceFromJSON(*src);
  r.Source = {s.Kind, s.DocID, s.ResourceID, s.MindmapID, s.LayerID, s.Notebook, s.FilePath, s.JSONPath};
  r.Revision = c.Revision;
  r.UpdatedAt = std::string(c.UpdatedAt);
  r.CreatedAt = std::string(c.CreatedAt);
  return r;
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
  s.RecordTexts = std::move(loaded->texts);
  s.Records = std::move(loaded->records);
  s.Discovered = std::move(loaded->discovered);
  s.IndexStatus = std::move(loaded->status);
  return s;
}

std::vector<cachedDatabaseRecord> cachedDatabaseRecordsFromRows(const std::vector<index::DatabaseStoredRow>& rows) {
  const std::unordered_set<std::string> ahead = documentsAheadOfTheIndex();
  std::vector<cachedDatabaseRecord> out;
  out.reserve(rows.size());
  for (const index::DatabaseStoredRow& row : rows) {
    std::optional<int64_t> indexed = row.IndexedDocRevision;
    if (indexed && !ahead.empty() && ahead.contains(std::string(row.DocID))) indexed.reset();
    out.push_back({row.ID, row.Title, row.ValuesJSON, row.SourceJSON,
                   liveRevision({row.Kind, row.ID, row.DocID, row.ResourceID, row.MindmapID}, indexed), row.UpdatedAt,
                   row.CreatedAt});
  }
  return out;
}

std::string databaseRecordCurrentRevision(const databaseRecord& record) {
  const databaseRecordSource& s = record.Source;
  return liveRevision({s.Kind, record.ID, s.DocID, s.ResourceID, s.MindmapID}, std::nullopt);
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
