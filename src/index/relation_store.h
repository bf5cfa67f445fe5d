// The relation store: typed links between documents, blocks, tags, cards, tasks and
// dates, one row of the relations table each. Every family of relations builds its records
// in memory, deletes its own old rows with one of the typed deletes below and writes its
// new set through upsertRelationsTx, inside the caller's transaction. A family deletes only
// the relation types it writes, so one family's rebuild never drops another's rows.
#pragma once

#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/json.h"
#include "index/connection.h"

namespace tarnwick::index {

struct RelationRecord {
  std::string ID;
  std::string RelationType;
  std::string SourceType;
  std::string SourceID;
  std::string SourceDocID;
  std::string SourceBlockID;
  std::string TargetType;
  std::string TargetID;
  std::string TargetDocID;
  std::string TargetBlockID;
  std::string Title;
  std::string MetadataJSON;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool Deleted = false;
  bool operator==(const RelationRecord&) const = default;
};

// Keys in column order; the fields marked so are left out when empty (or false).
core::OrderedJson RelationRecordToJSON(const RelationRecord& r);

// The relation types each family writes and so deletes.
extern const std::vector<std::string> kDocumentRelationTypes;
extern const std::vector<std::string> kLegacyNoteMindmapRelationTypes;

// A record of the key fields, the title and the metadata text; the rest left empty.
RelationRecord relationRecord(std::string type, std::string source_type, std::string source_id,
                              std::string target_type, std::string target_id, std::string title,
                              std::string metadata);

// "rel_" and the first 24 hex digits of the SHA-1 of the nine key fields joined by NUL.
std::string relationID(const RelationRecord& r);
// Trims the key fields and the title, "{}" for blank metadata, stamps the times and sets
// the id when it is empty.
void normalizeRelationRecord(RelationRecord& r, std::string_view time);
// A map of text values as the metadata text: compact, keys in byte order, "{}" when it
// cannot be encoded.
std::string metadataJSON(const core::Json& object);

// The current local time with nanoseconds, trailing zeros dropped.
std::string relationTimeNow();

// Writes the records (normalised copies; the first of each id wins; records missing a key
// field skipped) with one prepared statement. A row that exists keeps its created_at.
core::Status upsertRelationsTx(const IndexLease& lease, std::span<const RelationRecord> records,
                               std::string_view time);

// The typed deletes. Ids, prefixes and item types are trimmed; a blank required text or
// an empty type list does nothing.
core::Status deleteDocumentOwnedRelationsTx(const IndexLease& lease, std::string_view doc_id);
core::Status deleteRelationsByTargetDocAndTypesTx(const IndexLease& lease, std::string_view doc_id,
                                                  std::span<const std::string> types);
core::Status deleteRelationsByTypesTx(const IndexLease& lease, std::span<const std::string> types);
// Rows of the item type whose id equals the prefix or starts with the prefix and ":",
// compared exactly (no pattern characters).
core::Status deleteRelationsBySourcePrefixAndTypesTx(const IndexLease& lease, std::string_view type,
                                                     std::string_view prefix,
                                                     std::span<const std::string> types);
core::Status deleteRelationsByTargetPrefixAndTypesTx(const IndexLease& lease, std::string_view type,
                                                     std::string_view prefix,
                                                     std::span<const std::string> types);

// The ids that start with the prefix and ":" are those from `first` up to, not including,
// `second`, compared byte by byte as SQLite compares text.
std::pair<std::string, std::string> idPrefixRange(std::string_view prefix);

// Reading back the rows a document owns, so that a re-index writes only what differs.
// Every row deleteDocumentOwnedRelationsTx would remove:
core::Result<std::vector<RelationRecord>> listDocumentOwnedRelationsTx(const IndexLease& lease,
                                                                       std::string_view doc_id);
// The rows of one entry of a document (document_relations.h): its structure rows
// ("document_block", "block_child") and the rows its content gives (references, reminder,
// "tag_block"), content rows as the document writes them: sourced from the entry itself.
core::Result<std::vector<RelationRecord>> listEntryOwnedRelationsTx(const IndexLease& lease,
                                                                    std::string_view doc_id,
                                                                    std::string_view block_id,
                                                                    bool structure, bool content);
// Rows of the given types whose source document is the id and, when given, whose target id is
// `target_id`.
core::Result<std::vector<RelationRecord>> listRelationsBySourceDocAndTypesTx(
    const IndexLease& lease, std::string_view doc_id, std::span<const std::string> types,
    std::string_view target_id = {});
// Rows of the given types whose target document is the id.
core::Result<std::vector<RelationRecord>> listRelationsByTargetDocAndTypesTx(
    const IndexLease& lease, std::string_view doc_id, std::span<const std::string> types);
// Replaces the `stored` rows with `wanted` as deleting them and upserting `wanted` at `time`
// would, but writes only the rows that differ: a stored row no longer wanted is deleted, a
// wanted row that differs from its stored row (created_at included) is written whole.
core::Status syncRelationsTx(const IndexLease& lease, const std::vector<RelationRecord>& stored,
                             std::span<const RelationRecord> wanted, std::string_view time);

// count question marks joined by ","; empty for 0 or less.
std::string sqlPlaceholders(int count);

// The 15 columns in table order, as every relation query selects them.
extern const char* const kRelationColumns;
RelationRecord scanRelation(SQLite::Statement& q);

}  // namespace tarnwick::index
