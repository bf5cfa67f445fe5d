/*
 * Turns the tag values found in properties or name lists into relation records whose source is the
 * tag and whose target is the thing carrying it. Property values are walked recursively and each
 * name is resolved through the catalogue. The names then pass a second normalisation, without a
 * catalogue, that removes repeats just before the records are built. Document, block, card and
 * task records share one builder and differ in the relation type and target ids passed to it.
 * Nothing is stored here; callers receive the records by value.
 */
#include "index/tag_relations.h"

#include <re2/re2.h>

#include <unordered_set>

#include "core/unicode.h"
#include "index/document_relations.h"

namespace tarnwick::index {

namespace {

// Expects lower-cased input, since the suffix class has no capitals. The whole text must match:
// "20240131120000-abc12" does, while "2024-plan" does not.
bool generatedIDShape(const std::string& lower) {
  static const re2::RE2 kShape("^20\\d{12}-[a-z0-9]+$");
  return re2::RE2::FullMatch(lower, kShape);
}

bool isTagSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ';'; }

// Splitting comes before the catalogue lookup, so "to do" is looked up as "to" and "do", never as
// one name.
void collectFromText(std::string_view text, const TagCatalog& catalog, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isTagSeparator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !isTagSeparator(text[j])) ++j;
    // The two are equal only when trailing separators ran to the end of the text, or the text was
    // empty.
    if (j > i) {
      if (std::string name = normalizeRelationTagName(text.substr(i, j - i), catalog); !name.empty()) {
        out.push_back(std::move(name));
      }
    }
    i = j;
  }
}

void collect(const core::Json& v, const TagCatalog& catalog, std::vector<std::string>& out, int depth) {
  // Bounds the recursion: lists nested deeper than the limit add nothing, and names already
  // collected stay.
  if (depth > core::kMaxJSONDepth) return;
  if (v.is_string()) {
    collectFromText(v.get_ref<const std::string&>(), catalog, out);
  } else if (v.is_array()) {
    for (const core::Json& e : v) collect(e, catalog, out, depth + 1);
  } else if (v.is_object()) {
    std::string name;
    // The first usable key decides alone. With {"name": "#", "id": "x"} the name is taken,
    // normalises to empty, and "id" is not tried. The chosen text is not split, so a name with
    // spaces stays whole here.
    for (const char* key : {"name", "title", "id"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      name = printedText(*it);
      if (!name.empty() && name != "<nil>") break;
      name.clear();
    }
    if (!name.empty()) {
      if (std::string n = normalizeRelationTagName(name, catalog); !n.empty()) out.push_back(std::move(n));
    }
  }
}

}  // namespace

std::vector<std::string> relationTagsFromValue(const core::Json& value, const TagCatalog& catalog) {
  std::vector<std::string> out;
  collect(value, catalog, out, 0);
  return out;
}

std::vector<std::string> relationTagsFromProperties(const core::Json& props, const TagCatalog& catalog) {
  if (!props.is_object()) return {};
  auto it = props.find("tags");
  if (it == props.end()) return {};
  return relationTagsFromValue(*it, catalog);
}

// Hashes go before the trim, so "## Work " becomes "Work". Without a catalogue match the text
// keeps its own letter case.
std::string normalizeRelationTagName(std::string_view text, const TagCatalog& catalog) {
  std::size_t hashes = 0;
  while (hashes < text.size() && text[hashes] == '#') ++hashes;
  const std::string t(core::TrimSpace(text.substr(hashes)));
  if (t.empty()) return {};
  auto resolved = [&](const std::string& key) -> std::string {
    auto it = catalog.find(key);
    // A blank catalogue name counts as no match, so the next lookup still gets its turn.
    return it == catalog.end() ? std::string() : std::string(core::TrimSpace(it->second));
  };
  if (std::string name = resolved(t); !name.empty()) return name;
  const std::string lower = core::ToLower(t);
  if (std::string name = resolved(lower); !name.empty()) return name;
  // Must follow both lookups: an id the catalogue knows has already returned its name, and only an
  // unresolved one is dropped instead of becoming a tag name.
  if (generatedIDShape(lower)) return {};
  return t;
}

std::vector<std::string> normalizeRelationTags(const std::vector<std::string>& names) {
  static const TagCatalog kNone;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& n : names) {
    std::string name = normalizeRelationTagName(n, kNone);
    // The first spelling wins: "Work", "#work" and "WORK" leave just "Work".
    if (name.empty() || !seen.insert(core::ToLower(name)).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<RelationRecord> tagRelationsForTarget(const std::vector<std::string>& names,
                                                  std::string_view relation_type,
                                                  std::string_view target_type, std::string_view target_id,
                                                  std::string_view target_doc_id,
                                                  std::string_view target_block_id, std::string_view title,
                                                  std::string_view updated) {
  std::vector<RelationRecord> out;
  for (std::string& name : normalizeRelationTags(names)) {
    RelationRecord r;
    r.RelationType = relation_type;
    r.SourceType = "tag";
    r.SourceID = name;
    r.TargetType = target_type;
    r.TargetID = target_id;
    r.TargetDocID = target_doc_id;
    r.TargetBlockID = target_block_id;
    r.Title = title;
    r.UpdatedAt = updated;
    // The name is still needed here, which is why SourceID above takes a copy of it.
    r.MetadataJSON = metadataJSON(core::Json{{"tag", name}});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RelationRecord> tagRelationsForDocument(std::string_view doc_id, std::string_view title,
                                                    const core::Json& props, std::string_view updated,
                                                    const TagCatalog& catalog) {
  return tagRelationsForTarget(relationTagsFromProperties(props, catalog), "tag_note", "document", doc_id,
                               doc_id, "", title, updated);
}

std::vector<RelationRecord> tagRelationsForBlock(std::string_view doc_id, std::string_view block_id,
                                                 std::string_view title, const core::Json& props,
                                                 std::string_view updated, const TagCatalog& catalog) {
  return tagRelationsForTarget(relationTagsFromProperties(props, catalog), "tag_block", "block", block_id,
                               doc_id, block_id, title, updated);
}

std::vector<RelationRecord> tagRelationsForCard(std::string_view target_type, std::string_view target_id,
                                                std::string_view title, const std::vector<std::string>& names,
                                                const std::map<std::string, std::string>& metadata,
                                                std::string_view updated) {
  auto out = tagRelationsForTarget(names, "tag_card", target_type, target_id, "", "", title, updated);
  for (RelationRecord& r : out) {
    core::Json meta = core::Json::object();
    // The tag map comes last, so it overrides a "tag" key in the caller's metadata.
    for (const auto& [k, v] : mergeStringMaps({metadata, {{"tag", r.SourceID}}})) meta[k] = v;
    r.MetadataJSON = metadataJSON(meta);
  }
  return out;
}

std::vector<RelationRecord> tagRelationsForTask(std::string_view task_id, std::string_view title,
                                                const std::vector<std::string>& names,
                                                std::string_view updated) {
  return tagRelationsForTarget(names, "tag_task", "task", task_id, "", "", title, updated);
}

std::map<std::string, std::string> mergeStringMaps(const std::vector<std::map<std::string, std::string>>& maps) {
  std::map<std::string, std::string> out;
  for (const auto& m : maps) {
    for (const auto& [k, v] : m) {
      // A blank value cannot erase an earlier one: {"a": "1"} followed by {"a": " "} keeps "1".
      if (!core::TrimSpace(v).empty()) out[k] = v;
    }
  }
  return out;
}

}  // namespace tarnwick::index
