// What lets the start-up rebuild pass over a document whose rows are already current.
//
// When the rebuild has brought a document's rows up to date it records, in the table
// document_index_state, everything those rows were computed from besides the code: the
// files the document was read from (size, modification time to the nanosecond and inode
// of the whole-document file, of the block store's document.json and of its blocks
// folder), the path and notebook the rows name, every answer the relation look-ups gave
// (whether a referenced id reads as a document, which document a wiki title names), and
// the tag catalogue's digest when an entry carries tags. The next start passes over the
// document when all of these are still the same: a re-index would then write exactly the
// rows that are stored.
//
// Triggers delete a document's record in the same transaction as any write to its
// entities, documents, blocks, block_segments or owned relations rows, whoever makes it (a
// save, another document claiming a shared block id, a deletion, a hand edit of the
// database), so a record only ever stands for rows nobody has written since. Records of
// another rows version, a pending block-change journal, or files changed within the last
// second (a later write in the same clock tick could keep every field of the identity)
// are not trusted: those documents are read and compared as before.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "index/connection.h"
#include "index/document_index.h"
#include "index/document_relations.h"
#include "index/schema.h"

namespace tarnwick::index {

inline constexpr std::string_view kDocumentIndexStateMigrationID = "20261216_document_index_state";
// Raise it whenever the rows a re-index writes for the same inputs change (a new column,
// another text form): records of an older version are then ignored.
inline constexpr int64_t kDocumentRowsVersion = 1;

// The table and the triggers that keep it honest.
const WorkspaceMigration& DocumentIndexStateMigration();
// The blocks trigger no longer fires for a change of position alone.
inline constexpr std::string_view kDocumentIndexStatePositionsMigrationID = "20261217_document_index_state_positions";
const WorkspaceMigration& DocumentIndexStatePositionsMigration();
const std::vector<std::string>& DocumentIndexStateTableNames();


// The files a document is read from, as one comparable text; none when the whole-document
// file does not exist. `settled` is false when one of them changed within the margin.
struct DocumentFilesIdentity {
  std::string text;
  bool settled = false;
};
std::optional<DocumentFilesIdentity> documentFilesIdentity(std::string_view doc_id, const std::string& whole_path);
// The margin of `settled` (tests set it to zero; files there are seconds old at most).
void SetDocumentFilesSettleMarginForTest(std::optional<std::chrono::nanoseconds> margin);

// The record to store once the document's rows are written.
struct DocumentIndexStateRecord {
  std::string doc_id;
  std::string files;
  std::string path;
  std::string notebook;
  LookupAnswers answers;
  std::string catalog;  // the catalogue digest, empty when no entry carries tags
  DocumentRowsFingerprint fingerprint;
};
core::Status saveDocumentIndexStateTx(const IndexLease& lease, const DocumentIndexStateRecord& record);
// The ids that have a record of the current version.
core::Result<std::unordered_set<std::string>> documentIndexStateIDs(const IndexLease& lease);

// The SHA-256 of the catalogue's entries, as the records hold it.
std::string tagCatalogDigest(const TagCatalog& catalog);

// The records of the current version, loaded once for one rebuild, and the check that one
// document's inputs are unchanged. Checking reads no document, only file status and the
// look-ups (shared with the rebuild). Safe to use from several threads once loaded.
class UnchangedDocuments {
 public:
  // `catalog_digest` is none when the catalogue could not be read.
  UnchangedDocuments(const IndexLease& lease, std::optional<std::string> catalog_digest);
  ~UnchangedDocuments();
  UnchangedDocuments(const UnchangedDocuments&) = delete;
  UnchangedDocuments& operator=(const UnchangedDocuments&) = delete;

  // The fingerprint of the stored rows when the document can be passed over.
  std::optional<DocumentRowsFingerprint> Check(const std::string& doc_id, RelationLookups& lookups) const;

 private:
  std::unordered_map<std::string, DocumentIndexStateRecord> records_;
  std::optional<std::string> catalog_digest_;
};

}  // namespace tarnwick::index
