// Read-only queries over the documents, blocks and relations tables: the document and
// block listings, block lookups with their document's title, path and time, the block
// types in use and the tag names. A NULL text reads as empty text and a NULL number as 0.
// A live document is one whose deleted mark is 0 or NULL.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/json.h"
#include "index/schema.h"

namespace tarnwick::index {

// A documents row.
struct DocumentIndexRecord {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Path;
  std::string NotebookID;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool Deleted = false;
};

// A blocks row.
struct BlockIndexRecord {
  std::string BlockID;
  std::string DocID;
  std::string ParentID;
  std::string Type;
  std::string Text;
  int64_t Position = 0;
  std::string UpdatedAt;
};

// A blocks row with its document's title, path and update time.
struct BlockLookupRecord : BlockIndexRecord {
  std::string DocTitle;
  std::string DocPath;
  std::string DocUpdatedAt;
};

// The lookup columns of blocks joined to their live document, for queries that add their
// own conditions after the WHERE; readBlockLookupRow reads one of its rows.
inline constexpr const char* kLookupSelect =
    "SELECT b.block_id, b.doc_id, b.parent_id, b.type, b.text, b.position, b.updated_at, "
    "d.title, d.path, d.updated_at FROM blocks b JOIN documents d ON d.id = b.doc_id "
    "WHERE COALESCE(d.deleted, 0) = 0";
BlockLookupRecord readBlockLookupRow(SQLite::Statement& q);

// Keys in declared order, each omit-when-empty rule applied.
core::OrderedJson DocumentIndexRecordToJSON(const DocumentIndexRecord& r);
core::OrderedJson BlockIndexRecordToJSON(const BlockIndexRecord& r);
core::OrderedJson BlockLookupRecordToJSON(const BlockLookupRecord& r);

// Every documents row, deleted ones too, newest update first, then by title.
core::Result<std::vector<DocumentIndexRecord>> ListIndexedDocuments();
// One live documents row as a walk over them sees it: views valid during the call only.
struct DocumentRowView {
  std::string_view ID, Title, NotebookID, CreatedAt, UpdatedAt;
};
// Every live documents row, in no particular order (so the database need not sort them).
core::Status ForEachLiveIndexedDocument(const std::function<void(const DocumentRowView&)>& row);
// The live rows of these ids (each as given), in no particular order.
core::Status ForEachLiveIndexedDocumentOf(std::span<const std::string> ids,
                                          const std::function<void(const DocumentRowView&)>& row);
// The live rows whose title key (title_key) is `key`, and those without a key yet, for the
// caller to check by their title; in no particular order.
core::Status ForEachLiveIndexedDocumentKeyed(std::string_view key, const std::function<void(const DocumentRowView&)>& row);
// The rows of the document (the id as given, untrimmed) in position order, whatever its
// deleted mark.
core::Result<std::vector<BlockIndexRecord>> ListIndexedBlocks(std::string_view doc_id);
// The blocks of live documents (of one document when the trimmed id is not empty), by
// document title, document id and position.
core::Result<std::vector<BlockLookupRecord>> ListIndexedBlockLookupRecords(std::string_view doc_id);
// One blocks row as a walk over many rows sees it: views into the statement's current
// row, valid during the call only (a NULL parent reads as empty).
struct BlockRowView {
  std::string_view BlockID, DocID, ParentID, Type, Text;
};
// Every blocks row, by document id and then position, deleted documents' too.
core::Status ForEachIndexedBlockRow(const std::function<void(const BlockRowView&)>& row);
// The same for the rows of these documents only (each id as given), one document after
// the other in the given order, each in position order.
core::Status ForEachIndexedBlockRowOf(std::span<const std::string> doc_ids,
                                      const std::function<void(const BlockRowView&)>& row);
// The own rows (of type "doc", or whose block id is the document's) of the documents whose
// stored title is exactly `title`, deleted ones too: one call per row with the document's
// id and the row's text.
core::Status ForEachOwnRowOfDocumentsTitled(std::string_view title,
                                            const std::function<void(std::string_view doc_id, std::string_view text)>& row);
// One block of a live document. Not found is no error: found is false.
struct BlockLookup {
  BlockLookupRecord record;
  bool found = false;
};
core::Result<BlockLookup> GetIndexedBlockLookupRecord(std::string_view block_id);
// Which of these ids a blocks row holds, in any document, deleted ones too.
core::Result<std::unordered_set<std::string>> ListIndexedBlockIDsAmong(std::span<const std::string> ids);
struct LiveIndexedDocument {
  std::string ID;
  std::string Title;  // as stored
  int64_t Blocks = 0;  // counted on request only
};
// Every live document, in no particular order; with `count_blocks` also its number of
// block rows, which reads every entry of the blocks' document index.
core::Result<std::vector<LiveIndexedDocument>> ListLiveIndexedDocuments(bool count_blocks);
inline constexpr std::string_view kDocumentTitleKeyMigrationID = "20261217_document_title_key";
// The documents rows' title_key column (the title trimmed and lower-cased, title_key in
// installIndexFunctions), filled, and indexed: a wiki title is found by its key instead of
// a read of every title. Whatever writes a documents row writes its key with it.
const WorkspaceMigration& DocumentTitleKeyMigration();
// The trimmed ids of the live documents whose title, trimmed and lower-cased, equals the
// given one's: the most recently updated first (then by id). A row without a key is
// checked by its title.
core::Result<std::vector<std::string>> FindLiveDocumentsByTitle(std::string_view title);

// The distinct block types of live documents, each trimmed, blank ones left out.
core::Result<std::vector<std::string>> ListIndexedBlockTypes();
// The tag names of live tag relations sorted without regard to letter case, then the
// catalogue's names no relation uses; each name once (in the case met first), trashed
// tags left out.
core::Result<std::vector<std::string>> ListIndexedTagNames();

}  // namespace tarnwick::index
