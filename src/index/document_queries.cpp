/*
 * Answers read-only questions about the indexed documents, blocks and tags. Nearly all of them go
 * through query or queryEach, which take a reader lease, prepare the SQL, bind it and call back
 * once per result row inside Guard. Functions that return a list copy the rows and give back
 * either the whole list or an error, while the ForEach functions hand each row to the caller as it
 * is read. Column positions tie each SELECT to its row reader, so the two must be changed
 * together.
 */
#include "index/document_queries.h"

#include <set>

#include "core/unicode.h"
#include "index/connection.h"
#include "index/tag_catalog.h"
#include "trash/tags.h"

namespace tarnwick::index {

namespace {

// NULL and an empty text both come back as an empty string, so callers cannot tell them apart.
std::string text(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

void putIfSet(core::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Any SELECT read through here must begin with these seven columns in this order.
void readBlock(SQLite::Statement& q, BlockIndexRecord& r) {
  r.BlockID = text(q, 0);
  r.DocID = text(q, 1);
  r.ParentID = text(q, 2);
  r.Type = text(q, 3);
  r.Text = text(q, 4);
  r.Position = q.getColumn(5).getInt64();  // NULL reads as 0
  r.UpdatedAt = text(q, 6);
}

}  // namespace

// The document's columns follow the seven block columns, so kLookupSelect has to list title, path
// and update time at 7, 8 and 9.
BlockLookupRecord readBlockLookupRow(SQLite::Statement& q) {
  BlockLookupRecord r;
  readBlock(q, r);
  r.DocTitle = text(q, 7);
  r.DocPath = text(q, 8);
  r.DocUpdatedAt = text(q, 9);
  return r;
}

namespace {

// Runs a query on the connection, one call of `row` per result row.
template <class Bind, class Row>
core::Status query(const char* sql, Bind&& bind, Row&& row) {
  // The lease lives until this function returns, so the reader stays taken while `row` runs; a
  // slow callback holds it for longer.
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    bind(*q);
    while (q->executeStep()) row(*q);
    return {};
  });
}

const auto kNoBinds = [](SQLite::Statement&) {};

// Runs a query of one parameter once for each id, one call of `row` per result row.
template <class Row>
core::Status queryEach(const char* sql, std::span<const std::string> ids, Row&& row) {
  // No ids means no rows, and no reader is taken for it.
  if (ids.empty()) return {};
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    for (const std::string& id : ids) {
      // SQLite refuses to bind a statement that has been stepped and not reset. Rows arrive in the
      // order of `ids`: an unknown id adds nothing, and an id listed twice delivers its rows
      // twice.
      q->reset();
      q->bind(1, id);
      while (q->executeStep()) row(*q);
    }
    return {};
  });
}

// Views of the columns id, title, notebook_id, created_at, updated_at.
DocumentRowView documentRowView(SQLite::Statement& q) {
  // SQLite keeps a column's text only until the statement is stepped, reset or finalized, so a
  // callback that wants to keep a value must copy it.
  return {columnView(q, 0), columnView(q, 1), columnView(q, 2), columnView(q, 3), columnView(q, 4)};
}
// Views of the columns block_id, doc_id, parent_id, type, text.
BlockRowView blockRowView(SQLite::Statement& q) {
  return {columnView(q, 0), columnView(q, 1), columnView(q, 2), columnView(q, 3), columnView(q, 4)};
}

}  // namespace

// Optional fields are left out when empty, and "deleted" appears only when true; id, type, title
// and path are written even when empty.
core::OrderedJson DocumentIndexRecordToJSON(const DocumentIndexRecord& r) {
  core::OrderedJson j{{"id", r.ID}, {"type", r.Type}, {"title", r.Title}, {"path", r.Path}};
  putIfSet(j, "notebookId", r.NotebookID);
  putIfSet(j, "createdAt", r.CreatedAt);
  putIfSet(j, "updatedAt", r.UpdatedAt);
  if (r.Deleted) j["deleted"] = true;
  return j;
}

// The position is written even when it is 0, unlike the optional texts, so a reader can rely on
// the key being there.
core::OrderedJson BlockIndexRecordToJSON(const BlockIndexRecord& r) {
  core::OrderedJson j{{"blockId", r.BlockID}, {"docId", r.DocID}};
  putIfSet(j, "parentId", r.ParentID);
  j["type"] = r.Type;
  putIfSet(j, "text", r.Text);
  j["position"] = r.Position;
  putIfSet(j, "updatedAt", r.UpdatedAt);
  return j;
}

core::OrderedJson BlockLookupRecordToJSON(const BlockLookupRecord& r) {
  core::OrderedJson j = BlockIndexRecordToJSON(r);
  j["docTitle"] = r.DocTitle;
  putIfSet(j, "docPath", r.DocPath);
  putIfSet(j, "docUpdatedAt", r.DocUpdatedAt);
  return j;
}

// Deleted documents are included and carry their flag. The latest update comes first, and equal
// times are ordered by title.
core::Result<std::vector<DocumentIndexRecord>> ListIndexedDocuments() {
  std::vector<DocumentIndexRecord> out;
  auto st = query(
      "SELECT id, type, title, path, notebook_id, created_at, updated_at, deleted FROM documents "
      "ORDER BY updated_at DESC, title ASC",
      kNoBinds, [&](SQLite::Statement& q) {
        // A NULL `deleted` reads as 0 and so counts as not deleted, matching the COALESCE in the
        // queries for live documents.
        out.push_back({text(q, 0), text(q, 1), text(q, 2), text(q, 3), text(q, 4), text(q, 5),
                       text(q, 6), q.getColumn(7).getInt64() != 0});
      });
  if (!st) return core::Fail(st.error());
  return out;
}

// The order of the rows is not specified; a caller that needs one must sort.
core::Status ForEachLiveIndexedDocument(const std::function<void(const DocumentRowView&)>& row) {
  return query("SELECT id, title, notebook_id, created_at, updated_at FROM documents WHERE COALESCE(deleted, 0) = 0",
               kNoBinds, [&](SQLite::Statement& q) { row(documentRowView(q)); });
}

core::Status ForEachLiveIndexedDocumentOf(std::span<const std::string> ids,
                                          const std::function<void(const DocumentRowView&)>& row) {
  return queryEach(
      "SELECT id, title, notebook_id, created_at, updated_at FROM documents WHERE id = ? AND COALESCE(deleted, 0) = 0",
      ids, [&](SQLite::Statement& q) { row(documentRowView(q)); });
}

// A row whose title_key is NULL is handed over whatever its title, because its key is unknown. The
// caller must therefore compare the title itself. `key` has to be in the form stored in title_key,
// as it is bound unchanged.
core::Status ForEachLiveIndexedDocumentKeyed(std::string_view key, const std::function<void(const DocumentRowView&)>& row) {
  return query(
      "SELECT id, title, notebook_id, created_at, updated_at FROM documents "
      "WHERE (title_key = ? OR title_key IS NULL) AND COALESCE(deleted, 0) = 0",
      [&](SQLite::Statement& q) { q.bind(1, std::string(key)); }, [&](SQLite::Statement& q) { row(documentRowView(q)); });
}

// A document without block rows gives an empty list, not an error.
core::Result<std::vector<BlockIndexRecord>> ListIndexedBlocks(std::string_view doc_id) {
  std::vector<BlockIndexRecord> out;
  auto st = query(
      "SELECT block_id, doc_id, parent_id, type, text, position, updated_at FROM blocks "
      "WHERE doc_id = ? ORDER BY position ASC",
      [&](SQLite::Statement& q) { q.bind(1, std::string(doc_id)); },
      [&](SQLite::Statement& q) { readBlock(q, out.emplace_back()); });
  if (!st) return core::Fail(st.error());
  return out;
}

// Sorting by doc_id first keeps the blocks of one document together, so a caller can notice the
// next document by the change of id.
core::Status ForEachIndexedBlockRow(const std::function<void(const BlockRowView&)>& row) {
  return query("SELECT block_id, doc_id, parent_id, type, text FROM blocks ORDER BY doc_id, position", kNoBinds,
               [&](SQLite::Statement& q) { row(blockRowView(q)); });
}

// Positions are ordered within each document; the documents themselves follow the order of
// `doc_ids`.
core::Status ForEachIndexedBlockRowOf(std::span<const std::string> doc_ids,
                                      const std::function<void(const BlockRowView&)>& row) {
  return queryEach("SELECT block_id, doc_id, parent_id, type, text FROM blocks WHERE doc_id = ? ORDER BY position",
                   doc_ids, [&](SQLite::Statement& q) { row(blockRowView(q)); });
}

// A document's own row is one of type 'doc' or one whose block id equals the document id. Several
// documents may share the title, and each delivers its rows, ordered by id; the deleted flag is
// not looked at.
core::Status ForEachOwnRowOfDocumentsTitled(std::string_view title,
                                            const std::function<void(std::string_view, std::string_view)>& row) {
  return query(
      "SELECT b.doc_id, b.text FROM documents d JOIN blocks b ON b.doc_id = d.id "
      "WHERE d.title = ? AND (b.type = 'doc' OR b.block_id = d.id) ORDER BY b.doc_id, b.position",
      [&](SQLite::Statement& q) { q.bind(1, std::string(title)); },
      [&](SQLite::Statement& q) { row(columnView(q, 0), columnView(q, 1)); });
}

// A blank doc_id asks for the blocks of all documents that kLookupSelect lets through. The extra
// condition is joined with AND, so kLookupSelect must already end in a WHERE clause.
core::Result<std::vector<BlockLookupRecord>> ListIndexedBlockLookupRecords(std::string_view doc_id) {
  const std::string id(core::TrimSpace(doc_id));
  static const std::string kOrder = " ORDER BY d.title ASC, b.doc_id ASC, b.position ASC";
  static const std::string kAll = kLookupSelect + kOrder;
  static const std::string kOne = kLookupSelect + (" AND b.doc_id = ?" + kOrder);
  std::vector<BlockLookupRecord> out;
  auto st = query(
      id.empty() ? kAll.c_str() : kOne.c_str(),
      [&](SQLite::Statement& q) {
        // Only kOne has a parameter; binding one to kAll would be an out-of-range error.
        if (!id.empty()) q.bind(1, id);
      },
      [&](SQLite::Statement& q) { out.push_back(readBlockLookupRow(q)); });
  if (!st) return core::Fail(st.error());
  return out;
}

// An unknown block is no error: the result is a success with `found` still false. Only a blank id
// or a failing query returns an error.
core::Result<BlockLookup> GetIndexedBlockLookupRecord(std::string_view block_id) {
  const std::string id(core::TrimSpace(block_id));
  if (id.empty()) return core::Fail("block id is required");
  static const std::string kSQL = std::string(kLookupSelect) + " AND b.block_id = ?";
  BlockLookup out;
  auto st = query(
      kSQL.c_str(), [&](SQLite::Statement& q) { q.bind(1, id); },
      [&](SQLite::Statement& q) {
        // The first row wins; any later one is stepped over.
        if (out.found) return;
        out.record = readBlockLookupRow(q);
        out.found = true;
      });
  if (!st) return core::Fail(st.error());
  return out;
}

// Returns the subset of `ids` that have a block row. One prepared statement serves all ids, and a
// single step answers each, since only existence matters. Repeated ids collapse in the set.
core::Result<std::unordered_set<std::string>> ListIndexedBlockIDsAmong(std::span<const std::string> ids) {
  std::unordered_set<std::string> held;
  if (ids.empty()) return held;
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  auto st = Guard([&]() -> core::Status {
    auto q = lease->Prepare("SELECT 1 FROM blocks WHERE block_id = ? LIMIT 1");
    for (const std::string& id : ids) {
      q->reset();
      q->bind(1, id);
      if (q->executeStep()) held.insert(id);
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return held;
}

// Without counting, the query selects a constant 0 as third column, so the same row reader fits
// both forms and the count per document is skipped.
core::Result<std::vector<LiveIndexedDocument>> ListLiveIndexedDocuments(bool count_blocks) {
  std::vector<LiveIndexedDocument> out;
  auto st = query(
      count_blocks ? "SELECT d.id, d.title, (SELECT COUNT(*) FROM blocks b WHERE b.doc_id = d.id) FROM documents d "
                     "WHERE COALESCE(d.deleted, 0) = 0"
                   : "SELECT d.id, d.title, 0 FROM documents d WHERE COALESCE(d.deleted, 0) = 0",
      kNoBinds, [&](SQLite::Statement& q) { out.push_back({text(q, 0), text(q, 1), q.getColumn(2).getInt64()}); });
  if (!st) return core::Fail(st.error());
  return out;
}

// The order matters: the column must exist before it can be filled or indexed. title_key(...) in
// the UPDATE is an SQL function, not a SQLite built-in, so it must be registered on the connection
// that runs this migration.
const WorkspaceMigration& DocumentTitleKeyMigration() {
  static const WorkspaceMigration m{std::string(kDocumentTitleKeyMigrationID),
                                    {"ALTER TABLE documents ADD COLUMN title_key TEXT",
                                     "UPDATE documents SET title_key = title_key(title)",
                                     "CREATE INDEX IF NOT EXISTS idx_documents_title_key ON documents(title_key)"}};
  return m;
}

// The title is trimmed and lowercased, so "  Plan " finds documents titled "plan" or "PLAN". The
// most recently updated comes first, and the id settles ties so that the order stays the same
// between calls.
core::Result<std::vector<std::string>> FindLiveDocumentsByTitle(std::string_view title) {
  const std::string key = core::TrimLower(title);
  std::vector<std::string> out;
  auto st = query(
      "SELECT id, title, title_key FROM documents WHERE (title_key = ? OR title_key IS NULL) "
      "AND COALESCE(deleted, 0) = 0 ORDER BY updated_at DESC, id",
      [&](SQLite::Statement& q) { q.bind(1, key); },
      [&](SQLite::Statement& q) {
        // Rows without a stored key were let through by the SQL whatever their title, so the
        // comparison is made here instead.
        if (q.getColumn(2).isNull() && core::TrimLower(text(q, 1)) != key) return;
        if (std::string id(core::TrimSpace(text(q, 0))); !id.empty()) out.push_back(std::move(id));
      });
  if (!st) return core::Fail(st.error());
  return out;
}

// Types that occur only in deleted documents are left out, and so are blank ones, which the SQL's
// NULL test does not catch.
core::Result<std::vector<std::string>> ListIndexedBlockTypes() {
  std::vector<std::string> out;
  auto st = query(
      "SELECT DISTINCT b.type FROM blocks b JOIN documents d ON d.id = b.doc_id "
      "WHERE COALESCE(d.deleted, 0) = 0 AND b.type IS NOT NULL ORDER BY b.type ASC",
      kNoBinds, [&](SQLite::Statement& q) {
        const std::string type(core::TrimSpace(text(q, 0)));
        if (!type.empty()) out.push_back(type);
      });
  if (!st) return core::Fail(st.error());
  return out;
}

// Names used by live tag relations come first, sorted without regard to case, followed by
// catalogue names not yet listed, in the catalogue's order.
core::Result<std::vector<std::string>> ListIndexedTagNames() {
  std::vector<std::string> used;
  auto st = query(
      "SELECT DISTINCT source_id FROM relations WHERE source_type = 'tag' AND "
      "COALESCE(deleted, 0) = 0 AND source_id IS NOT NULL ORDER BY lower(source_id) ASC",
      kNoBinds, [&](SQLite::Statement& q) { used.push_back(text(q, 0)); });
  if (!st) return core::Fail(st.error());

  // If the trashed tags cannot be listed, none are filtered out and the call goes on; an
  // unreadable catalogue further down fails the whole call.
  auto trashed = trash::ListTrashedTagKeys();
  const std::set<std::string> none;
  const std::set<std::string>& trashed_keys = trashed ? *trashed : none;
  std::vector<std::string> out;
  std::set<std::string> taken;
  // Compares by lowercased key but keeps the spelling offered first: after "Work" from the
  // relations, "work" from the catalogue is dropped. Offering the used names before the catalogue
  // therefore decides which spelling is shown.
  auto offer = [&](std::string_view raw) {
    const std::string name(core::TrimSpace(raw));
    if (name.empty()) return;
    std::string key = core::ToLower(name);
    if (trashed_keys.contains(key) || taken.contains(key)) return;
    taken.insert(std::move(key));
    out.push_back(name);
  };
  for (const std::string& name : used) offer(name);
  auto catalog = relationTagCatalog();
  if (!catalog) return core::Fail(catalog.error());
  for (const auto& [key, name] : *catalog) offer(name);
  return out;
}

}  // namespace tarnwick::index
