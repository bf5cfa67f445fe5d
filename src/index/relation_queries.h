// Relation queries: the live rows of the relations table (deleted read as 0 when NULL),
// by source document, by source, by target or all of them, and for one document's relations
// whether each target still exists. Every query runs outside a transaction in one
// statement; none has a row limit, and nothing matching gives an empty list.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "index/relation_store.h"

namespace tarnwick::index {

struct RelationStatus {
  RelationRecord Relation;
  bool Missing = false;
};
// {"relation": …, "missing": …}
core::OrderedJson RelationStatusToJSON(const RelationStatus& s);

// Ordered by source block, relation type, target type, target id. "sourceDocId is
// required" for a blank id; "index not initialized" (checked first) while closed.
core::Result<std::vector<RelationRecord>> ListRelationsBySourceDoc(std::string_view source_doc_id);
// Of one source type ("sourceType is required"), narrowed by a source id and a relation
// type when given; newest updated_at first, then target document, target block, type.
core::Result<std::vector<RelationRecord>> ListRelationsBySource(std::string_view source_type,
                                                                std::string_view source_id = {},
                                                                std::string_view relation_type = {});
// The same from the target side ("targetType is required"); ties ordered by source
// document, source block, type.
core::Result<std::vector<RelationRecord>> ListRelationsByTarget(std::string_view target_type,
                                                                std::string_view target_id = {},
                                                                std::string_view relation_type = {});
// The document tags of the live "tag_note" rows, one call per row with the document's id
// and the tag's name (views valid during the call), in no particular order.
core::Status ForEachLiveDocumentTag(const std::function<void(std::string_view doc_id, std::string_view tag)>& row);
// The same for these documents only (each id as given), each document's rows in the order
// they were written.
core::Status ForEachLiveDocumentTagOf(std::span<const std::string> doc_ids,
                                      const std::function<void(std::string_view doc_id, std::string_view tag)>& row);
// Every live row, ordered by source document, source block, type, target type, target id.
core::Result<std::vector<RelationRecord>> ListIndexedRelations();
// The live relations of these types whose source or target document is one of the ids
// (each as given), each row once, in no particular order.
core::Result<std::vector<RelationRecord>> ListRelationsTouchingDocuments(std::span<const std::string> doc_ids,
                                                                         std::span<const std::string> relation_types);
// The live relations of one type whose target is of one of the types and one of the ids,
// in no particular order.
core::Result<std::vector<RelationRecord>> ListRelationsToTargets(std::string_view relation_type,
                                                                 std::span<const std::string> target_types,
                                                                 std::span<const std::string> target_ids);
// The live rows of these relation types only, in no particular order: for readers that
// tally a few kinds of link and need not read the others.
core::Result<std::vector<RelationRecord>> ListIndexedRelationsOfTypes(const std::vector<std::string>& types);
// ListRelationsBySourceDoc, each with whether its target is missing.
core::Result<std::vector<RelationStatus>> ListRelationStatusesBySourceDoc(std::string_view source_doc_id);

// Never fail: a failure inside counts as the target's absence.
bool relationTargetMissing(const RelationRecord& r);
bool indexedBlockExists(std::string_view block_id);
// Indexed and not deleted, or readable from the store.
bool indexedDocumentExists(std::string_view doc_id);
bool documentContainsBlock(std::string_view doc_id, std::string_view block_id);
bool pdfMindmapCardExists(std::string_view metadata_json, std::string_view target_id);

}  // namespace tarnwick::index
