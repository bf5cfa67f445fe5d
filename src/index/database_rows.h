// The databases' row cache in the workspace database: per database its cached records
// (database_rows), their values split by property type (property_values), its fields as
// last written (database_props) and the stamp of its last indexing (database_index_meta);
// beside them the dirty marks (dirty_entities) of the entities whose records must be built
// again before the cache is read.
//
// A database's rows are ready exactly while its database_index_meta row exists: only a full
// rebuild (ReplaceDatabaseRows) makes it, MarkDatabaseRowsStale drops it, and every other
// write only brings it up to date. Marks are never deleted here: a later indexed_at makes
// them old. indexed_at is moved only by a full rebuild and a dirty refresh, each to the
// stamp taken before it read anything, so a mark written while either runs stays pending;
// a single row write recounts the rows and leaves indexed_at alone. Stamps are
// databaseIndexStamp() texts, compared as text.
//
// Each write is one transaction on the write connection, and a later write wins. A
// database's listing is kept in memory once read, and every write here patches it after
// its commit while it still holds the write connection; a listing that some other write has
// overtaken (DatabaseRowsVersion) is read again. The lock of the kept listings is taken
// under the write connection, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "index/connection.h"
#include "index/schema.h"

namespace tarnwick::index {

// Where a cached record comes from. Each of the first six is omitted when empty; the two
// paths are always written.
struct DatabaseRowSource {
  std::string Kind, DocID, ResourceID, MindmapID, LayerID, Notebook;
  std::string FilePath, JSONPath;
  bool operator==(const DatabaseRowSource&) const = default;
};

struct DatabaseRow {
  std::string ID;
  std::string DatabaseID;  // omitted when empty
  std::string PageID;      // omitted when empty
  std::string Title;
  core::Json Values = core::Json::object();  // field id -> any value
  DatabaseRowSource Source;
  std::string CreatedAt, UpdatedAt;  // omitted when empty
};

struct DatabaseProperty {
  std::string DatabaseID;  // omitted when empty
  std::string ID, Name, Type;
  std::string Origin, Storage;  // omitted when empty
};

struct DatabaseIndexMeta {
  std::string DatabaseID;
  bool Ready = false;
  std::string IndexedAt;  // omitted when empty
  int64_t RowCount = 0;   // omitted when zero
};

// A path the full scan found in documents.
struct DatabaseDiscoveredPath {
  std::string Path;
  std::string Name;  // omitted when empty
  int64_t Count = 0;
  std::string Type;
  std::string Icon;                 // omitted when empty
  std::optional<core::Json> Sample; // omitted when absent
  std::vector<std::string> SampleDocs;  // omitted when empty
};

struct DatabaseIndexSnapshot {
  std::vector<DatabaseRow> Rows;
  std::vector<DatabaseDiscoveredPath> Discovered;
};

struct DirtyEntity {
  std::string EntityID, EntityType;
  std::string DatabaseID;   // omitted when empty
  std::string DirtyReason;  // omitted when empty
  std::string DirtyAt;
};

core::OrderedJson ToJSON(const DatabaseRowSource& v);
core::OrderedJson ToJSON(const DatabaseRow& v);
core::OrderedJson ToJSON(const DatabaseProperty& v);
core::OrderedJson ToJSON(const DatabaseIndexMeta& v);
core::OrderedJson ToJSON(const DatabaseDiscoveredPath& v);
core::OrderedJson ToJSON(const DatabaseIndexSnapshot& v);
core::OrderedJson ToJSON(const DirtyEntity& v);
// Lenient readers of the stored JSON: keys of the wrong type are left empty.
DatabaseRowSource DatabaseRowSourceFromJSON(const core::Json& j);
DatabaseDiscoveredPath DatabaseDiscoveredPathFromJSON(const core::Json& j);

// The stamp of dirty marks and indexing times: UTC with all nine fraction digits
// (core::FormatRFC3339NanoFixed of now), so that text order is time order, whatever the
// machine's zone and however many fraction digits are zero.
std::string databaseIndexStamp();

// What a read of the cached rows finds each record's live revision by, without a file or
// a decode: the documents rows' revision column (the revision of the file each was
// indexed from, written with the row by every re-index; filled here from the index states
// that vouch for their rows, which are kept) and the rows' doc_id column (their source's
// docId, written with every row; filled here from the stored sources).
inline constexpr std::string_view kDatabaseRowRevisionsMigrationID = "20261218_database_row_revisions";
const WorkspaceMigration& DatabaseRowRevisionsMigration();

// --- readiness and meta --------------------------------------------------------------------
// "database id is required" for a blank id.
core::Result<bool> DatabaseRowsReady(std::string_view database_id);
// No meta row: the id set, not ready, no error. "database id is required" for a blank id.
core::Result<DatabaseIndexMeta> GetDatabaseIndexMeta(std::string_view database_id);
// Makes a database's cached rows not ready (deletes its database_index_meta row; the rows
// and dirty marks stay), after its definition changed. A blank id changes nothing.
core::Status MarkDatabaseRowsStale(std::string_view database_id);
// Sets indexed_at where the meta row exists: to `covered_through` (the stamp a refresh took
// before it listed the marks it handled), or to a new stamp when that is blank. A blank id
// changes nothing.
core::Status TouchDatabaseIndexMeta(std::string_view database_id, std::string_view covered_through = {});

// --- dirty marks ----------------------------------------------------------------------------
// One mark: an empty database id stands for every database, a blank type for "note".
struct DatabaseEntityMark {
  std::string DatabaseID, EntityID, EntityType, Reason;
};
// Inserts or refreshes the dirty_entities row (entity id, type, database id) with the
// reason and a new stamp; a blank entity id does nothing and succeeds.
core::Status MarkDatabaseEntityDirty(std::string_view database_id, std::string_view entity_id,
                                     std::string_view entity_type, std::string_view reason);
// The marks in order, as MarkDatabaseEntityDirty writes each, in one transaction (one
// commit to disk for the several marks of one save). A failure leaves none of them.
core::Status MarkDatabaseEntitiesDirty(const std::vector<DatabaseEntityMark>& marks);
// The upsert of one mark inside the caller's transaction (the document index's own marks).
void markDatabaseEntityDirtyTx(const IndexLease& lease, const DatabaseEntityMark& mark);
// The marks of the database or of every database ('') newer than its indexed_at (every mark
// when it has none), oldest first; marks with a blank entity id are left out. "database id
// is required" for a blank id.
core::Result<std::vector<DirtyEntity>> ListDatabaseDirtyEntities(std::string_view database_id);

// --- rows -------------------------------------------------------------------------------------
// Replaces the database's whole cache (rows, values, properties) and makes it ready, with
// the discovered paths, in one transaction; any failure leaves the cache as it was.
// indexed_at becomes `covered_through` (the stamp taken before the scan began), or a new
// stamp when that is blank.
core::Status ReplaceDatabaseRows(std::string_view database_id, const std::vector<DatabaseProperty>& props,
                                 std::vector<DatabaseRow> rows, const std::vector<DatabaseDiscoveredPath>& discovered,
                                 std::string_view covered_through = {});
// Writes one row (and the property list) in one transaction, recounting the meta row where
// it exists.
core::Status UpsertDatabaseRow(std::string_view database_id, const std::vector<DatabaseProperty>& props,
                               DatabaseRow row);
// Deletes one row with its values, recounting the meta row where it exists.
// Either id blank: nothing, no error.
core::Status DeleteDatabaseRow(std::string_view database_id, std::string_view row_id);
// The cached rows, newest updated_at first, then by title and row id, with the discovered
// paths of the last rebuild. Undecodable stored JSON reads as empty, never as a failure.
core::Result<DatabaseIndexSnapshot> ListDatabaseRows(std::string_view database_id);

// A cached row as it is stored, for readers that pass the stored texts on: the values and
// the source are the JSON texts the row was written with ("{}" where none is stored),
// beside what a record's live revision is found by: the kind and docId as their columns
// hold them (a docId a row lacks the column of is read from its source), the resourceId
// and mindmapId of PDF and mind map rows, and the revision the index holds for the live
// document the docId names. Every text is a view into the listing's Texts.
struct DatabaseStoredRow {
  std::string_view ID;
  std::string_view PageID;
  std::string_view Title;
  std::string_view ValuesJSON;
  std::string_view SourceJSON;
  std::string_view CreatedAt, UpdatedAt;
  std::string_view Kind, DocID, ResourceID, MindmapID;
  std::optional<int64_t> IndexedDocRevision;  // documents.revision, when live and set
};
struct DatabaseStoredRows {
  // What the rows' texts are kept in (a few buffers, shared with the kept listing): a
  // buffer for many rows instead of several strings a row, which at many thousand rows
  // cost more to allocate and free than to copy.
  std::shared_ptr<const void> Texts;
  std::vector<DatabaseStoredRow> Rows;
  std::vector<DatabaseDiscoveredPath> Discovered;
};
// The cached rows as ListDatabaseRows orders them, with the discovered paths, in stored form:
// the kept listing when no write has overtaken it, else read from the file (and kept).
// The documents' revisions are read anew each time.
core::Result<DatabaseStoredRows> ListDatabaseStoredRows(std::string_view database_id);
// The same read from the file, neither taking the kept listing nor keeping one: what a kept
// listing must equal.
core::Result<DatabaseStoredRows> ReadDatabaseStoredRowsFromFile(std::string_view database_id);

// Inside the caller's transaction: deletes every database_rows row whose page_id or row_id
// is the trimmed id, with its property values, and recounts each affected database's
// database_index_meta row. A blank id does nothing. The kept listings are not patched
// (the commit is the caller's): they are read again.
core::Status deleteDatabaseRowsByPageIDTx(const IndexLease& lease, std::string_view page_id);

// --- the typed split of a value (no database) --------------------------------------------
// Text: null empty, a string trimmed, a list its elements' texts (blanks dropped) joined by
// ", ", anything else its plain text form trimmed.
std::string databaseIndexString(const core::Json& value);
// A number itself, a string read as a double after trimming; none otherwise.
std::optional<double> databaseIndexNumber(const core::Json& value);
// Checkbox truth: booleans themselves, numbers non-zero, strings one of "1", "y", "yes",
// "on", "true", "是", "有", "已勾选" (trimmed, lower-cased), null false, anything else true.
bool databaseIndexBool(const core::Json& value);
// The five value columns of property_values for a value of a property type; nullopt is NULL.
struct DatabaseValueColumns {
  std::optional<std::string> text;
  std::optional<double> number;
  std::optional<std::string> date;
  std::optional<int> checkbox;
  std::string json;
};
DatabaseValueColumns databaseValueColumns(std::string_view property_type, const core::Json& value);
// The row as it is written: ids, title and source trimmed, the page id filled from the
// source's docId, resourceId, mindmapId or the row id, empty values an empty map, an empty
// updatedAt taken from createdAt.
DatabaseRow normalizeDatabaseRow(std::string_view database_id, DatabaseRow row);

}  // namespace tarnwick::index
