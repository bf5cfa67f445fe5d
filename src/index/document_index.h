// The document and block index: after every save a document's rows in the workspace
// database (its entity and document rows, one row per block with its searchable text, the
// blocks' text segments and a dirty mark for the databases' row cache) are brought up to
// date in one SQL transaction. A hidden or deleted document loses its block rows and is
// marked deleted.
//
// A re-index writes only the rows that differ from what is stored. After a block
// transaction the store also hands over the document as it was and the ids the
// transaction changed; when the index is known to hold exactly that earlier state, only
// the changed blocks (and blocks whose position or parent moved) are looked at, so a
// one-block edit of a large document costs a few rows, not the document. When the store
// found that nothing moved and hands over the changed blocks by id, neither document is
// walked either: each block keeps the place its stored row gives.
//
// A block id belongs to one document at a time (it is the key of the blocks table). When
// two documents hold the same id, as after an import that keeps ids, the document indexed
// last claims the row; the other keeps all its other rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "filesys/document_hooks.h"
#include "index/connection.h"
#include "index/document_queries.h"
#include "index/document_relations.h"
#include "index/index_text.h"
#include "model/block.h"

namespace tarnwick::index {

struct BlockSegmentRecord {
  std::string BlockID;
  std::string DocID;
  int64_t SegmentIndex = 0;
  std::string Kind;       // "inline" or "markdown"
  std::string Text;       // trimmed
  std::string AttrsJSON;  // the run as compact JSON with sorted keys; empty for none
  int64_t StartOffset = 0;  // in code points
  int64_t EndOffset = 0;
  std::string UpdatedAt;
  bool operator==(const BlockSegmentRecord&) const = default;
};

// What a whole re-index writes for one block: its blocks row (a NULL parent read as
// empty) and its segments.
struct BlockIndexRows {
  BlockIndexRecord record;
  std::vector<BlockSegmentRecord> segments;
};
// The block rows a whole re-index of the document writes, in position order; none for a
// hidden document.
std::vector<BlockIndexRows> documentIndexRows(const model::Block& doc);

// How many re-indexes took each road since the process started.
struct DocumentIndexCounts {
  uint64_t whole = 0;
  uint64_t changes = 0;  // only the changed blocks were looked at
};
DocumentIndexCounts documentIndexCounts();

// Re-indexes one document whole, in one transaction. "index not initialized" while the
// database is closed, "document is required" for a blank id.
core::Status ReindexDocument(const model::Block& doc);
// The same after a block transaction, given what it changed (see above). Falls back to
// the whole re-index whenever the stored rows may not be those of `changes.before`.
core::Status ReindexDocumentChanges(const model::Block& doc, const filesys::DocumentChangeSet& changes);
// Marks the document deleted and removes its block rows, its own relations (those it is
// the source of, and its tag rows), database rows and dirty mark, in one transaction. "document id is required" for a blank id.
core::Status MarkDocumentDeleted(std::string_view id);
// The same unless a save wrote the document's rows after `epoch` (documentWriteEpoch()
// taken before the caller decided): true when it marked the document.
core::Result<bool> MarkDocumentDeletedUnlessWrittenSince(std::string_view id, uint64_t epoch);

// The deletion steps inside the caller's transaction; `time` becomes the rows' updated_at.
core::Status markDocumentDeletedTx(const IndexLease& lease, std::string_view doc_id,
                                   std::string_view time, bool delete_relations);
// A re-index in two steps, for the rebuild: the wanted rows and relations are computed
// without the database (on any thread; `lookups` is shared by the whole rebuild), then
// written inside the caller's transaction. What the write learns about the stored rows
// takes effect when commitIndexedStates() follows the commit; a rollback must be followed
// by dropIndexedStates().
struct PreparedDocumentIndex;
std::shared_ptr<PreparedDocumentIndex> prepareDocumentIndex(model::Block doc, RelationLookups& lookups);
std::size_t preparedBlockCount(const PreparedDocumentIndex& prepared);
const std::string& preparedDocumentID(const PreparedDocumentIndex& prepared);

// Identifies a document state cheaply: a block transaction raises the revision and a whole
// save stamps "updated" to the nanosecond, so two states of one document never share both.
struct DocumentRowsFingerprint {
  int64_t revision = 0;
  std::string updated;      // the "updated" property as stored, untrimmed
  std::size_t records = 0;  // flattened block records, the document's own included
  // No block id met twice: a one-block re-index of the relations relies on it, since the
  // first of two entries with one id decides their rows. The store gives a repeated id a
  // new one on save, so this guards documents written by other means.
  bool unique_ids = true;
  bool operator==(const DocumentRowsFingerprint&) const = default;
};
// What a prepared re-index tells the rebuild about its document's rows: whether they can
// be recorded as current (a visible document with its own "updated" time, whose relations
// were collected, in a file of a notebook folder), and what the record holds.
struct PreparedRowsSummary {
  bool recordable = false;
  bool uses_tags = false;  // some entry carries "tags", so the tag catalogue was consulted
  std::string path;
  std::string notebook;
  DocumentRowsFingerprint fingerprint;
};
PreparedRowsSummary preparedRowsSummary(const PreparedDocumentIndex& prepared);
// Takes on that the stored rows of `doc_id` are exactly the re-index of that state, as if
// this process had written them (the one-block road then applies to its next save).
void adoptIndexedState(const IndexLease& lease, const std::string& doc_id, const DocumentRowsFingerprint& fp);
core::Status reindexPreparedTx(const IndexLease& lease, const PreparedDocumentIndex& prepared);
void commitIndexedStates(const IndexLease& lease);
void dropIndexedStates(const IndexLease& lease);
// Documents whose last re-index (by a save or a rebuild) failed, so that their stored rows
// may not be those of their files; a later successful one takes a document off the list.
void noteDocumentIndexed(const std::string& doc_id, bool written);
std::vector<std::string> documentsFailingToIndex();
// Every save's write of a document's rows (a re-index or deletion through the hooks)
// takes the next number of one rising counter when it commits. A rebuild notes the
// counter before it reads a document, and documentWrittenSince (under the lease that is
// to write) then tells whether a save wrote the rows since: the rebuild's view of the
// document may be the older one, so the save's rows stand.
uint64_t documentWriteEpoch();
bool documentWrittenSince(const IndexLease& lease, const std::string& doc_id, uint64_t epoch);
// Forgets what is known about one document's rows (or all), so that its next re-index
// is a whole one. Callers that change block rows by other means call it.
void forgetIndexedState(const IndexLease& lease, std::string_view doc_id);
void forgetIndexedStates(const IndexLease& lease);

// Every indexed document that is not deleted and not in `active`: re-indexed when it
// still reads and is hidden, marked deleted otherwise unless a save wrote its rows after
// `listed_at` (documentWriteEpoch() when `active` was listed). A failing document does
// not stop the walk; the first failure is returned after it.
core::Status markDocumentsOutsideActiveSetDeleted(const std::set<std::string>& active, uint64_t listed_at);

// The segments of one block: one per inline run with text, then its markdown, with
// code-point offsets running across them.
std::vector<BlockSegmentRecord> blockIndexSegments(std::string_view doc_id,
                                                   std::string_view block_id,
                                                   const BlockRecordView& record,
                                                   std::string_view updated_at);
std::vector<BlockSegmentRecord> blockIndexSegments(std::string_view doc_id,
                                                   std::string_view block_id,
                                                   const core::Json& record,
                                                   std::string_view updated_at);

}  // namespace tarnwick::index
