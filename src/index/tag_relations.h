// Tag relations: a tag, by its normalised name, linked to the document, block, card or
// task that carries it. Pure functions over the tag values and the tag catalogue
// (tag_catalog.h); the families that call them write the records.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "index/relation_store.h"

namespace tarnwick::index {

using TagCatalog = std::map<std::string, std::string>;

// The names a tag value holds, in the order met (duplicates kept): texts split at runs of
// space, tab, line feed, "," and ";"; lists element by element; objects by their first
// non-empty "name", "title" or "id"; anything else nothing.
std::vector<std::string> relationTagsFromValue(const core::Json& value, const TagCatalog& catalog);
// The names under "tags" of a property map.
std::vector<std::string> relationTagsFromProperties(const core::Json& props, const TagCatalog& catalog);
// Leading "#" stripped, trimmed, resolved through the catalogue (as is, then lower-cased);
// an id-shaped text that resolves to nothing gives empty.
std::string normalizeRelationTagName(std::string_view text, const TagCatalog& catalog);
// Each normalised without a catalogue; empty ones and case-folded repeats dropped.
std::vector<std::string> normalizeRelationTags(const std::vector<std::string>& names);

std::vector<RelationRecord> tagRelationsForTarget(const std::vector<std::string>& names,
                                                  std::string_view relation_type,
                                                  std::string_view target_type, std::string_view target_id,
                                                  std::string_view target_doc_id,
                                                  std::string_view target_block_id, std::string_view title,
                                                  std::string_view updated);
std::vector<RelationRecord> tagRelationsForDocument(std::string_view doc_id, std::string_view title,
                                                    const core::Json& props, std::string_view updated,
                                                    const TagCatalog& catalog);
std::vector<RelationRecord> tagRelationsForBlock(std::string_view doc_id, std::string_view block_id,
                                                 std::string_view title, const core::Json& props,
                                                 std::string_view updated, const TagCatalog& catalog);
std::vector<RelationRecord> tagRelationsForCard(std::string_view target_type, std::string_view target_id,
                                                std::string_view title, const std::vector<std::string>& names,
                                                const std::map<std::string, std::string>& metadata,
                                                std::string_view updated);
std::vector<RelationRecord> tagRelationsForTask(std::string_view task_id, std::string_view title,
                                                const std::vector<std::string>& names,
                                                std::string_view updated);
// Later maps overwrite earlier keys; blank values are skipped, others kept untrimmed.
std::map<std::string, std::string> mergeStringMaps(const std::vector<std::map<std::string, std::string>>& maps);

}  // namespace tarnwick::index
