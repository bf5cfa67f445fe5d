/*
 * Reads live relation rows out of the index and judges whether the thing a relation points to
 * still exists. The list functions build the tail of a WHERE clause with its texts in placeholder
 * order, and a shared helper runs the SELECT and copies the rows out; long id lists pass through
 * it a chunk at a time. The two document-tag walks build no records and hand column views straight
 * to a callback. The status list collects its rows first and then tests their targets. List
 * functions report errors, while the existence tests turn a failure into plain absence.
 */
#include "index/relation_queries.h"

#include <algorithm>
#include <functional>
#include <set>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/document_relations.h"

namespace tarnwick::index {

namespace {

// Stands first in the WHERE clause, so a condition appended after it has to begin with " AND". A
// row whose deleted column is NULL counts as live.
constexpr const char* kLive = "COALESCE(deleted, 0) = 0";

// Runs a relation SELECT with its texts bound in order.
core::Result<std::vector<RelationRecord>> query(const std::string& where_order,
                                                const std::vector<std::string>& binds) {
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<RelationRecord> out;
  auto st = Guard([&]() -> core::Status {
    auto q = lease->Prepare(std::string("SELECT ") + kRelationColumns + " FROM relations WHERE " + kLive +
                            where_order);
    // SQLite numbers parameters from 1, so binds[0] goes to parameter 1. The caller must supply
    // one text per placeholder, in the order the placeholders appear in where_order.
    for (std::size_t i = 0; i < binds.size(); ++i) q->bind(static_cast<int>(i) + 1, binds[i]);
    while (q->executeStep()) out.push_back(scanRelation(*q));
    return {};
  });
  // A failure midway drops the rows already read, so a caller gets the full list or an error, not
  // a part of the list.
  if (!st) return core::Fail(st.error());
  return out;
}

// The side queries: by type, then by id and relation type when given.
core::Result<std::vector<RelationRecord>> bySide(const char* side, std::string_view type, std::string_view id,
                                                 std::string_view relation_type, const char* required,
                                                 const char* order) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  const std::string t(core::TrimSpace(type));
  if (t.empty()) return core::Fail(required);
  // The side becomes part of a column name, which SQL cannot bind, so it has to be a literal such
  // as "source" or "target". The caller's own values travel only as bound texts.
  std::string where = std::string(" AND ") + side + "_type = ?";
  std::vector<std::string> binds{t};
  // A blank id widens the search instead of matching empty ids. On the source side, type "tag"
  // with a blank id and relation type "tag_note" gives " AND source_type = ? AND relation_type =
  // ?" with binds {"tag", "tag_note"}. Each condition must be added together with its bind, or the
  // later texts land on the wrong placeholders.
  if (std::string i(core::TrimSpace(id)); !i.empty()) {
    where += std::string(" AND ") + side + "_id = ?";
    binds.push_back(std::move(i));
  }
  if (std::string r(core::TrimSpace(relation_type)); !r.empty()) {
    where += " AND relation_type = ?";
    binds.push_back(std::move(r));
  }
  return query(where + order, binds);
}

// True when the count query on the open database finds a row.
bool countsRow(const char* sql, std::initializer_list<std::string> binds) {
  auto lease = UseIndexReader();
  // Without a lease the answer is false, as it is after a failed statement, so a caller cannot
  // tell an absent row from an unreadable index.
  if (!lease) return false;
  bool found = false;
  auto st = Guard([&]() -> core::Status {
    auto q = lease->Prepare(sql);
    int i = 1;
    for (const std::string& b : binds) q->bind(i++, b);
    // COUNT(*) yields a row even when nothing matches, so the number in it decides, not the
    // presence of a row.
    found = q->executeStep() && q->getColumn(0).getInt64() > 0;
    return {};
  });
  return st && found;
}

bool indexedTaskExists(std::string_view task_id) {
  const std::string id(core::TrimSpace(task_id));
  if (id.empty()) return false;
  return countsRow("SELECT COUNT(*) FROM calendar_tasks WHERE id = ? AND COALESCE(deleted, 0) = 0", {id});
}

}  // namespace

core::OrderedJson RelationStatusToJSON(const RelationStatus& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["relation"] = RelationRecordToJSON(s.Relation);
  j["missing"] = s.Missing;
  return j;
}

core::Result<std::vector<RelationRecord>> ListRelationsBySourceDoc(std::string_view source_doc_id) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  const std::string id(core::TrimSpace(source_doc_id));
  if (id.empty()) return core::Fail("sourceDocId is required");
  return query(" AND source_doc_id = ? ORDER BY source_block_id, relation_type, target_type, target_id", {id});
}

core::Result<std::vector<RelationRecord>> ListRelationsBySource(std::string_view source_type,
                                                                std::string_view source_id,
                                                                std::string_view relation_type) {
  return bySide("source", source_type, source_id, relation_type, "sourceType is required",
                " ORDER BY updated_at DESC, target_doc_id, target_block_id, relation_type");
}

core::Result<std::vector<RelationRecord>> ListRelationsByTarget(std::string_view target_type,
                                                                std::string_view target_id,
                                                                std::string_view relation_type) {
  return bySide("target", target_type, target_id, relation_type, "targetType is required",
                " ORDER BY updated_at DESC, source_doc_id, source_block_id, relation_type");
}

namespace {

// The live rows matching `where` (its placeholders: the chunk's ids, then `after`), a
// chunk of ids a statement.
core::Status appendRelationsOfIDChunks(std::vector<RelationRecord>& out, std::span<const std::string> ids,
                                       const std::function<std::string(std::size_t ids)>& where,
                                       std::span<const std::string> before, std::span<const std::string> after) {
  return forEachIDChunk(ids, [&](std::span<const std::string> chunk) -> core::Status {
    // The order is the texts of before, then this chunk's ids, then after, and the clause that
    // where returns must place its placeholders the same way. The fixed texts are bound again for
    // every chunk, because each chunk is a statement of its own.
    std::vector<std::string> binds(before.begin(), before.end());
    binds.insert(binds.end(), chunk.begin(), chunk.end());
    binds.insert(binds.end(), after.begin(), after.end());
    auto rows = query(where(chunk.size()), binds);
    if (!rows) return core::Fail(rows.error());
    // Rows pile up in out across chunks. If a later chunk fails, those of the earlier ones are
    // still there, so callers return the error and discard out.
    for (RelationRecord& r : *rows) out.push_back(std::move(r));
    return {};
  });
}

}  // namespace

core::Result<std::vector<RelationRecord>> ListRelationsTouchingDocuments(std::span<const std::string> doc_ids,
                                                                         std::span<const std::string> relation_types) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  std::vector<RelationRecord> out;
  if (doc_ids.empty() || relation_types.empty()) return out;
  for (const char* column : {"source_doc_id", "target_doc_id"}) {
    // Each side through its own index.
    auto where = [&](std::size_t n) {
      return std::string(" AND ") + column + " IN (" + sqlPlaceholders(n) + ") AND relation_type IN (" +
             sqlPlaceholders(relation_types.size()) + ")";
    };
    if (auto st = appendRelationsOfIDChunks(out, doc_ids, where, {}, relation_types); !st) return core::Fail(st.error());
  }
  // A row from one of the documents to another comes from both sides.
  std::set<std::string> seen;
  // With documents A and B asked for, a row from A to B is found once by the source pass and once
  // by the target pass; the second insert of its ID fails and that copy is erased. The set is
  // captured by reference so that copies of the predicate share it. This also removes repeats when
  // an id given twice falls into different chunks.
  std::erase_if(out, [&](const RelationRecord& r) { return !seen.insert(r.ID).second; });
  return out;
}

core::Result<std::vector<RelationRecord>> ListRelationsToTargets(std::string_view relation_type,
                                                                 std::span<const std::string> target_types,
                                                                 std::span<const std::string> target_ids) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  std::vector<RelationRecord> out;
  if (target_ids.empty() || target_types.empty()) return out;
  // Through the (target type, target id) index.
  auto where = [&](std::size_t n) {
    // Two target types and three ids give target_type IN with 2 placeholders, target_id IN with 3,
    // then one for the relation type. That is why the types are passed as before and the relation
    // type as after. Rows are not deduplicated here: a row has a single target id, so it comes
    // back once as long as the ids hold no repeats.
    return " AND target_type IN (" + sqlPlaceholders(target_types.size()) + ") AND target_id IN (" +
           sqlPlaceholders(n) + ") AND relation_type = ?";
  };
  // The span passed below needs a real std::string to point at, and this local outlives all the
  // chunks.
  const std::string type(relation_type);
  if (auto st = appendRelationsOfIDChunks(out, target_ids, where, target_types, std::span<const std::string>(&type, 1));
      !st) {
    return core::Fail(st.error());
  }
  return out;
}

core::Status ForEachLiveDocumentTag(const std::function<void(std::string_view, std::string_view)>& row) {
  // The callback runs while the statement is open and the lease is held. A caller that wants to
  // keep an id or a tag must copy it, since the views point at the current row.
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(std::string("SELECT target_id, source_id FROM relations WHERE ") + kLive +
                            " AND relation_type = 'tag_note' AND source_type = 'tag' AND target_type = 'document'");
    while (q->executeStep()) row(columnView(*q, 0), columnView(*q, 1));
    return {};
  });
}

core::Status ForEachLiveDocumentTagOf(std::span<const std::string> doc_ids,
                                      const std::function<void(std::string_view, std::string_view)>& row) {
  // No ids means success with no calls, even while the index is closed.
  if (doc_ids.empty()) return {};
  auto lease = UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare(std::string("SELECT target_id, source_id FROM relations WHERE ") + kLive +
                            " AND relation_type = 'tag_note' AND target_type = 'document' AND target_id = ? "
                            "AND source_type = 'tag' ORDER BY rowid");
    for (const std::string& id : doc_ids) {
      // One prepared statement serves all the documents. SQLite refuses a new binding on a
      // statement that has been stepped and not reset, so the reset must come before the bind.
      q->reset();
      q->bind(1, id);
      while (q->executeStep()) row(columnView(*q, 0), columnView(*q, 1));
    }
    return {};
  });
}

core::Result<std::vector<RelationRecord>> ListIndexedRelations() {
  return query(" ORDER BY source_doc_id, source_block_id, relation_type, target_type, target_id", {});
}

core::Result<std::vector<RelationRecord>> ListIndexedRelationsOfTypes(const std::vector<std::string>& types) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  // Reached only after the open check, so an empty type list still reports a closed index as an
  // error.
  if (types.empty()) return std::vector<RelationRecord>{};
  std::string where = " AND relation_type IN (";
  // Three types give "?, ?, ?". The types are not split into chunks, so their number has to stay
  // within SQLite's parameter limit.
  for (std::size_t i = 0; i < types.size(); ++i) where += i == 0 ? "?" : ", ?";
  where += ")";
  return query(where, types);
}

core::Result<std::vector<RelationStatus>> ListRelationStatusesBySourceDoc(std::string_view source_doc_id) {
  auto rows = ListRelationsBySourceDoc(source_doc_id);
  if (!rows) return core::Fail(rows.error());
  // The existence tests take the connection and read documents, one by one after the list.
  std::vector<RelationStatus> out;
  out.reserve(rows->size());
  for (RelationRecord& r : *rows) {
    // Must be computed before the record is moved into the result, since the test reads the
    // record's type, ids and metadata.
    const bool missing = relationTargetMissing(r);
    out.push_back({std::move(r), missing});
  }
  return out;
}

bool indexedBlockExists(std::string_view block_id) {
  const std::string id(core::TrimSpace(block_id));
  if (id.empty()) return false;
  return countsRow("SELECT COUNT(*) FROM blocks WHERE block_id = ?", {id});
}

bool indexedDocumentExists(std::string_view doc_id) {
  const std::string id(core::TrimSpace(doc_id));
  if (id.empty()) return false;
  // The index is asked first, which spares reading the document when it is listed there. A closed
  // or failing index counts as no match and leads on to the store.
  if (countsRow("SELECT COUNT(*) FROM documents WHERE id = ? AND COALESCE(deleted, 0) = 0", {id})) return true;
  return filesys::ReadDocument(id).has_value();
}

bool documentContainsBlock(std::string_view doc_id, std::string_view block_id) {
  const std::string doc(core::TrimSpace(doc_id));
  const std::string block(core::TrimSpace(block_id));
  if (doc.empty() || block.empty()) return false;
  auto d = filesys::ReadDocument(doc);
  if (!d) return false;
  // Walks the tree itself rather than flattening it into records: the same ids, no copies.
  std::vector<const model::Block*> stack{&*d};
  while (!stack.empty()) {
    const model::Block* b = stack.back();
    stack.pop_back();
    if (core::TrimSpace(b->ID) == block) return true;
    for (const model::Block& c : b->Children) stack.push_back(&c);
  }
  return false;
}

bool pdfMindmapCardExists(std::string_view metadata_json, std::string_view target_id) {
  core::Json meta = core::Json::object();
  // Metadata that does not parse, or is not an object, is treated as empty, which leaves the
  // target id to name the card.
  if (auto parsed = core::ParseJSON(metadata_json); parsed && parsed->is_object()) meta = std::move(*parsed);
  auto text = [&](const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : std::string(core::TrimSpace(printedText(*it)));
  };
  std::string resource = text("resourceId");
  std::string annotation = text("annotationId");
  // If either id is missing from the metadata, both are taken from the target id, so the pair
  // comes from one source. The split is at the first colon: "res1:ann:2" gives resource "res1" and
  // annotation "ann:2". Without a colon the incomplete pair stays and the card counts as absent.
  if (resource.empty() || annotation.empty()) {
    if (auto colon = target_id.find(':'); colon != std::string_view::npos) {
      resource = std::string(target_id.substr(0, colon));
      annotation = std::string(target_id.substr(colon + 1));
    }
  }
  if (resource.empty() || annotation.empty()) return false;
  if (countsRow("SELECT COUNT(*) FROM pdf_annotations WHERE resource_id = ? AND id = ?", {resource, annotation})) {
    return true;
  }
  // The reading state does not carry its annotations in this build, so a state that loads
  // still names none.
  return false;
}

bool relationTargetMissing(const RelationRecord& r) {
  const std::string& type = r.TargetType;
  if (type == "block") {
    if (indexedBlockExists(r.TargetID)) return false;
    // Only one document is searched: the target document when it is named, otherwise the source
    // document. A block "b7" with no target document and source "d1" is looked for in "d1"; if a
    // target document is named and lacks the block, the source is not tried.
    if (!core::TrimSpace(r.TargetDocID).empty()) return !documentContainsBlock(r.TargetDocID, r.TargetID);
    if (!core::TrimSpace(r.SourceDocID).empty()) return !documentContainsBlock(r.SourceDocID, r.TargetID);
    return true;
  }
  if (type == "document") return !indexedDocumentExists(r.TargetID);
  // The card store keeps no cards in this build: no card can be found.
  if (type == "card") return true;
  if (type == "task") return !indexedTaskExists(r.TargetID);
  if (type == "pdf_mindmap_card") return !pdfMindmapCardExists(r.MetadataJSON, r.TargetID);
  if (type == "note_mindmap_card") return true;
  // A target type not handled above is reported as not missing, so a new type needs its own branch
  // before its absence can show.
  return false;
}

}  // namespace tarnwick::index
