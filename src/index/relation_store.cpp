#include "index/relation_store.h"

#include <unordered_map>
#include <unordered_set>

#include "core/hash.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "index/document_index_staging.h"

namespace tarnwick::index {

// "note_task" is the calendar's: a document's re-index leaves it to the calendar family.
const std::vector<std::string> kDocumentRelationTypes = {
    "block_ref", "calendar_reminder", "card_note_source", "card_ref", "document_block", "doc_link",
    "doc_ref",   "mention_ref",       "block_child",      "tag_block", "tag_note",      "wiki_ref"};

const std::vector<std::string> kLegacyNoteMindmapRelationTypes = {
    "card_link", "card_note", "card_parent", "card_source", "card_summary", "note_mindmap", "tag_card"};

const char* const kRelationColumns =
    "id, relation_type, source_type, source_id, source_doc_id, source_block_id, target_type, "
    "target_id, target_doc_id, target_block_id, title, metadata_json, created_at, updated_at, deleted";

namespace {

void trimInPlace(std::string& s) {
  std::string_view t = core::TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
}

void bindTypes(SQLite::Statement& q, int first, std::span<const std::string> types) {
  for (std::size_t i = 0; i < types.size(); ++i) q.bind(first + static_cast<int>(i), types[i]);
}

std::string inTypes(std::span<const std::string> types) {
  return "relation_type IN (" + sqlPlaceholders(static_cast<int>(types.size())) + ")";
}

// Runs one DELETE whose leading placeholders take `texts`, then the types.
core::Status deleteWhere(const IndexLease& lease, const std::string& where,
                         std::initializer_list<std::string_view> texts, std::span<const std::string> types) {
  return Guard([&]() -> core::Status {
    auto q = lease.Prepare("DELETE FROM relations WHERE " + where);
    int i = 1;
    for (std::string_view t : texts) q->bind(i++, std::string(t));
    bindTypes(*q, i, types);
    q->exec();
    return {};
  });
}

core::Status deleteByPrefix(const IndexLease& lease, const char* type_column, const char* id_column,
                            std::string_view type, std::string_view prefix,
                            std::span<const std::string> types) {
  const std::string t(core::TrimSpace(type));
  const std::string p(core::TrimSpace(prefix));
  if (t.empty() || p.empty() || types.empty()) return {};
  // A byte range: every id that starts with the prefix and ":" sorts from that text up to
  // the text with ";" (the byte after ":") in its place. SQLite compares text by its bytes,
  // so no character of the prefix means anything to it, and the column's index serves.
  const std::string where = std::string(type_column) + " = ? AND (" + id_column + " = ? OR (" + id_column +
                            " >= ? AND " + id_column + " < ?)) AND " + inTypes(types);
  return Guard([&]() -> core::Status {
    auto q = lease.Prepare("DELETE FROM relations WHERE " + where);
    const auto [from, below] = idPrefixRange(p);
    q->bind(1, t);
    q->bind(2, p);
    q->bind(3, from);
    q->bind(4, below);
    bindTypes(*q, 5, types);
    q->exec();
    return {};
  });
}

void bindOptional(SQLite::Statement& q, int i, const std::string& v) {
  if (core::TrimSpace(v).empty()) {
    q.bind(i);
  } else {
    q.bind(i, v);
  }
}

// A row's columns but created_at, as parameters 1 to 13: the text a write changes first,
// then the id, the kind and the two ends. The upsert lists its columns in this order and the
// matched update sets and tests them so, and both bind them here.
void bindRelationColumns(SQLite::Statement& q, const RelationRecord& r) {
  q.bind(1, r.Title);
  q.bind(2, r.MetadataJSON);
  q.bind(3, r.UpdatedAt);
  q.bind(4, r.ID);
  q.bind(5, r.RelationType);
  q.bind(6, r.SourceType);
  q.bind(7, r.SourceID);
  bindOptional(q, 8, r.SourceDocID);
  bindOptional(q, 9, r.SourceBlockID);
  q.bind(10, r.TargetType);
  q.bind(11, r.TargetID);
  bindOptional(q, 12, r.TargetDocID);
  bindOptional(q, 13, r.TargetBlockID);
}

}  // namespace

std::pair<std::string, std::string> idPrefixRange(std::string_view prefix) {
  std::string from = std::string(prefix) + ":";
  std::string below = std::string(prefix) + ";";
  return {std::move(from), std::move(below)};
}

core::OrderedJson RelationRecordToJSON(const RelationRecord& r) {
  core::OrderedJson j = core::OrderedJson::object();
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = r.ID;
  j["relationType"] = r.RelationType;
  j["sourceType"] = r.SourceType;
  j["sourceId"] = r.SourceID;
  optional("sourceDocId", r.SourceDocID);
  optional("sourceBlockId", r.SourceBlockID);
  j["targetType"] = r.TargetType;
  j["targetId"] = r.TargetID;
  optional("targetDocId", r.TargetDocID);
  optional("targetBlockId", r.TargetBlockID);
  optional("title", r.Title);
  optional("metadataJson", r.MetadataJSON);
  optional("createdAt", r.CreatedAt);
  optional("updatedAt", r.UpdatedAt);
  if (r.Deleted) j["deleted"] = true;
  return j;
}

std::string relationID(const RelationRecord& r) {
  std::string key;
  for (const std::string* f : {&r.RelationType, &r.SourceType, &r.SourceID, &r.SourceDocID,
                               &r.SourceBlockID, &r.TargetType, &r.TargetID, &r.TargetDocID}) {
    key += *f;
    key += '\0';
  }
  key += r.TargetBlockID;
  return "rel_" + core::SHA1Hex(key).substr(0, 24);
}

void normalizeRelationRecord(RelationRecord& r, std::string_view time) {
  for (std::string* f : {&r.RelationType, &r.SourceType, &r.SourceID, &r.SourceDocID, &r.SourceBlockID,
                         &r.TargetType, &r.TargetID, &r.TargetDocID, &r.TargetBlockID, &r.Title}) {
    trimInPlace(*f);
  }
  if (core::TrimSpace(r.MetadataJSON).empty()) r.MetadataJSON = "{}";
  if (r.CreatedAt.empty()) r.CreatedAt = time;
  r.UpdatedAt = time;
  if (r.ID.empty()) r.ID = relationID(r);
}

std::string metadataJSON(const core::Json& object) {
  // core::Json keeps its keys sorted; the writer escapes < > & as the format asks.
  auto text = core::TryEncodeJSON(object);
  return text && object.is_object() ? *text : std::string("{}");
}

RelationRecord relationRecord(std::string type, std::string source_type, std::string source_id,
                              std::string target_type, std::string target_id, std::string title,
                              std::string metadata) {
  RelationRecord r;
  r.RelationType = std::move(type);
  r.SourceType = std::move(source_type);
  r.SourceID = std::move(source_id);
  r.TargetType = std::move(target_type);
  r.TargetID = std::move(target_id);
  r.Title = std::move(title);
  r.MetadataJSON = std::move(metadata);
  return r;
}

std::string relationTimeNow() { return core::FormatRFC3339Nano(core::Now()); }

namespace {

// Writes records that are normalized, complete and of distinct ids, in their order.
void writeRelationRowsLocked(const IndexLease& lease, const std::vector<RelationRecord>& rows) {
  static constexpr const char* kColumns =
      "INSERT INTO relations (title, metadata_json, updated_at, id, relation_type, source_type, "
      "source_id, source_doc_id, source_block_id, target_type, target_id, target_doc_id, "
      "target_block_id, created_at, deleted) ";
  static constexpr const char* kOnConflict =
      " ON CONFLICT(id) DO UPDATE SET "
      "relation_type = excluded.relation_type, source_type = excluded.source_type, "
      "source_id = excluded.source_id, source_doc_id = excluded.source_doc_id, "
      "source_block_id = excluded.source_block_id, target_type = excluded.target_type, "
      "target_id = excluded.target_id, target_doc_id = excluded.target_doc_id, "
      "target_block_id = excluded.target_block_id, title = excluded.title, "
      "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at, deleted = 0";
  auto bind = [&](SQLite::Statement& q, std::size_t i) {
    bindRelationColumns(q, rows[i]);
    q.bind(14, rows[i].CreatedAt);
  };
  if (rows.size() >= stagedRowsFrom()) {
    // Each row meets the rows before it as the statement of its own would.
    static const std::string kMove = std::string(kColumns) +
                                     "SELECT c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, 0 FROM " +
                                     std::string(stagingTableName(StagingTable::kRelations)) +
                                     " WHERE true ORDER BY rowid" + kOnConflict;
    writeThroughStaging(lease, StagingTable::kRelations, rows.size(), bind, kMove);
    return;
  }
  static const std::string kInsert =
      std::string(kColumns) + "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)" + kOnConflict;
  auto q = lease.Prepare(kInsert);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    q->reset();
    q->clearBindings();
    bind(*q, i);
    q->exec();
  }
}

bool completeRelation(const RelationRecord& r) {
  return !r.RelationType.empty() && !r.SourceType.empty() && !r.SourceID.empty() && !r.TargetType.empty() &&
         !r.TargetID.empty();
}

}  // namespace

core::Status upsertRelationsTx(const IndexLease& lease, std::span<const RelationRecord> records,
                               std::string_view time) {
  if (records.empty()) return {};
  const std::string stamp = core::TrimSpace(time).empty() ? relationTimeNow() : std::string(time);
  return Guard([&]() -> core::Status {
    std::vector<RelationRecord> rows;
    rows.reserve(records.size());
    std::unordered_set<std::string> written;
    for (const RelationRecord& given : records) {
      RelationRecord r = given;
      normalizeRelationRecord(r, stamp);
      if (!completeRelation(r) || !written.insert(r.ID).second) continue;
      rows.push_back(std::move(r));
    }
    writeRelationRowsLocked(lease, rows);
    return {};
  });
}

core::Status deleteDocumentOwnedRelationsTx(const IndexLease& lease, std::string_view doc_id) {
  const std::string id(core::TrimSpace(doc_id));
  if (id.empty()) return {};
  if (auto st = deleteWhere(lease, "source_doc_id = ? AND " + inTypes(kDocumentRelationTypes), {id},
                            kDocumentRelationTypes);
      !st) {
    return st;
  }
  static const std::vector<std::string> kTagTypes = {"tag_note", "tag_block"};
  return deleteRelationsByTargetDocAndTypesTx(lease, id, kTagTypes);
}

core::Status deleteRelationsByTargetDocAndTypesTx(const IndexLease& lease, std::string_view doc_id,
                                                  std::span<const std::string> types) {
  const std::string id(core::TrimSpace(doc_id));
  if (id.empty() || types.empty()) return {};
  return deleteWhere(lease, "target_doc_id = ? AND " + inTypes(types), {id}, types);
}

core::Status deleteRelationsByTypesTx(const IndexLease& lease, std::span<const std::string> types) {
  if (types.empty()) return {};
  return deleteWhere(lease, inTypes(types), {}, types);
}

core::Status deleteRelationsBySourcePrefixAndTypesTx(const IndexLease& lease, std::string_view type,
                                                     std::string_view prefix,
                                                     std::span<const std::string> types) {
  return deleteByPrefix(lease, "source_type", "source_id", type, prefix, types);
}

core::Status deleteRelationsByTargetPrefixAndTypesTx(const IndexLease& lease, std::string_view type,
                                                     std::string_view prefix,
                                                     std::span<const std::string> types) {
  return deleteByPrefix(lease, "target_type", "target_id", type, prefix, types);
}

namespace {

const std::vector<std::string> kStructureTypes = {"document_block", "block_child"};
const std::vector<std::string> kContentTypes = {"calendar_reminder", "doc_ref", "block_ref",
                                                "mention_ref", "wiki_ref", "card_ref"};
const std::vector<std::string> kTagDocumentTypes = {"tag_note", "tag_block"};

// A selection: its WHERE text and its bound texts in order.
struct Selection {
  std::string where;
  std::vector<std::string> binds;
  void add(const std::string& condition, std::initializer_list<std::string> texts,
           std::span<const std::string> types) {
    if (!where.empty()) where += " OR ";
    where += "(" + condition + " AND " + inTypes(types) + ")";
    binds.insert(binds.end(), texts.begin(), texts.end());
    binds.insert(binds.end(), types.begin(), types.end());
  }
};

core::Result<std::vector<RelationRecord>> select(const IndexLease& lease, const Selection& sel) {
  std::vector<RelationRecord> out;
  if (sel.where.empty()) return out;
  auto st = Guard([&]() -> core::Status {
    auto q = lease.Prepare(std::string("SELECT ") + kRelationColumns + " FROM relations WHERE " + sel.where);
    for (std::size_t i = 0; i < sel.binds.size(); ++i) q->bind(static_cast<int>(i) + 1, sel.binds[i]);
    while (q->executeStep()) out.push_back(scanRelation(*q));
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace

core::Result<std::vector<RelationRecord>> listDocumentOwnedRelationsTx(const IndexLease& lease,
                                                                       std::string_view doc_id) {
  const std::string id(core::TrimSpace(doc_id));
  Selection sel;
  if (!id.empty()) {
    sel.add("source_doc_id = ?", {id}, kDocumentRelationTypes);
    sel.add("target_doc_id = ?", {id}, kTagDocumentTypes);
  }
  return select(lease, sel);
}

core::Result<std::vector<RelationRecord>> listEntryOwnedRelationsTx(const IndexLease& lease,
                                                                    std::string_view doc_id,
                                                                    std::string_view block_id,
                                                                    bool structure, bool content) {
  const std::string doc(core::TrimSpace(doc_id));
  const std::string block(core::TrimSpace(block_id));
  Selection sel;
  if (doc.empty() || block.empty()) return select(lease, sel);
  static const std::vector<std::string> kTagBlock = {"tag_block"};
  if (structure) sel.add("source_doc_id = ? AND target_block_id = ?", {doc, block}, kStructureTypes);
  if (content) {
    // The document writes every content row with the entry as its source ("block" and the
    // entry's id), so the (relation_type, source_type, source_id) index finds exactly
    // them. The unary "+" keeps the planner off the source-block and source-document
    // indexes, which would also list the "block_child" row of each of the entry's children.
    sel.add("source_type = 'block' AND source_id = ? AND +source_doc_id = ? AND +source_block_id = ?",
            {block, doc, block}, kContentTypes);
    // The unary "+" keeps the planner off the target_doc_id index, which lists one row
    // per block of a long document; the block id finds the few rows directly.
    sel.add("+target_doc_id = ? AND target_block_id = ?", {doc, block}, kTagBlock);
  }
  return select(lease, sel);
}

core::Result<std::vector<RelationRecord>> listRelationsBySourceDocAndTypesTx(
    const IndexLease& lease, std::string_view doc_id, std::span<const std::string> types,
    std::string_view target_id) {
  const std::string doc(core::TrimSpace(doc_id));
  Selection sel;
  if (doc.empty() || types.empty()) return select(lease, sel);
  if (target_id.empty()) {
    sel.add("source_doc_id = ?", {doc}, types);
  } else {
    sel.add("source_doc_id = ? AND target_id = ?", {doc, std::string(core::TrimSpace(target_id))}, types);
  }
  return select(lease, sel);
}

core::Result<std::vector<RelationRecord>> listRelationsByTargetDocAndTypesTx(
    const IndexLease& lease, std::string_view doc_id, std::span<const std::string> types) {
  const std::string doc(core::TrimSpace(doc_id));
  Selection sel;
  if (!doc.empty() && !types.empty()) sel.add("target_doc_id = ?", {doc}, types);
  return select(lease, sel);
}

core::Status syncRelationsTx(const IndexLease& lease, const std::vector<RelationRecord>& stored,
                             std::span<const RelationRecord> wanted, std::string_view time) {
  const std::string stamp = core::TrimSpace(time).empty() ? relationTimeNow() : std::string(time);
  std::unordered_map<std::string, const RelationRecord*> have;
  for (const RelationRecord& r : stored) have.emplace(r.ID, &r);
  std::unordered_set<std::string> kept;
  std::vector<RelationRecord> writes;
  for (const RelationRecord& given : wanted) {
    RelationRecord r = given;
    normalizeRelationRecord(r, stamp);
    if (!completeRelation(r) || !kept.insert(r.ID).second) continue;
    r.Deleted = false;
    if (auto it = have.find(r.ID); it != have.end()) {
      // Stored rows read NULL as empty; written rows store blank document and block ids as NULL.
      RelationRecord as_stored = r;
      for (std::string* f : {&as_stored.SourceDocID, &as_stored.SourceBlockID, &as_stored.TargetDocID,
                             &as_stored.TargetBlockID}) {
        if (core::TrimSpace(*f).empty()) f->clear();
      }
      if (*it->second == as_stored) continue;
    }
    writes.push_back(std::move(r));
  }
  return Guard([&]() -> core::Status {
    for (const RelationRecord& r : stored) {
      if (kept.contains(r.ID)) continue;
      auto q = lease.Prepare("DELETE FROM relations WHERE id = ?");
      q->bind(1, r.ID);
      q->exec();
    }
    for (const RelationRecord& r : writes) {
      auto it = have.find(r.ID);
      // The upsert keeps a row's created_at: a row created at another time is written
      // whole, as a deleted and re-inserted row would be.
      if (it == have.end() || it->second->CreatedAt == r.CreatedAt) continue;
      auto q = lease.Prepare("DELETE FROM relations WHERE id = ?");
      q->bind(1, r.ID);
      q->exec();
    }
    // A stored row whose kind and ends stay (a block's text in its structure rows) gets
    // only its other columns set: the upsert would set every column, and so rewrite the
    // row's entry in each of the table's indexes, though none of them changes. The WHERE
    // holds exactly the values the upsert writes, so the row ends the same either way;
    // where it does not match, the upsert below writes the row.
    std::vector<RelationRecord> upserts;
    upserts.reserve(writes.size());
    for (RelationRecord& r : writes) {
      auto it = have.find(r.ID);
      if (it != have.end() && it->second->CreatedAt == r.CreatedAt) {
        auto q = lease.Prepare(
            "UPDATE relations SET title = ?, metadata_json = ?, updated_at = ?, deleted = 0 "
            "WHERE id = ? AND relation_type = ? AND source_type = ? AND source_id = ? AND "
            "source_doc_id IS ? AND source_block_id IS ? AND target_type = ? AND target_id = ? "
            "AND target_doc_id IS ? AND target_block_id IS ?");
        bindRelationColumns(*q, r);
        if (q->exec() == 1) continue;
      }
      upserts.push_back(std::move(r));
    }
    // Normalized with the stamp, complete and of distinct ids already.
    writeRelationRowsLocked(lease, upserts);
    return {};
  });
}

std::string sqlPlaceholders(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

RelationRecord scanRelation(SQLite::Statement& q) {
  RelationRecord r;
  std::string* fields[] = {&r.ID,       &r.RelationType, &r.SourceType,    &r.SourceID,
                           &r.SourceDocID, &r.SourceBlockID, &r.TargetType, &r.TargetID,
                           &r.TargetDocID, &r.TargetBlockID, &r.Title,      &r.MetadataJSON,
                           &r.CreatedAt, &r.UpdatedAt};
  for (int i = 0; i < 14; ++i) {
    auto c = q.getColumn(i);
    *fields[i] = c.isNull() ? std::string() : c.getString();
  }
  r.Deleted = !q.getColumn(14).isNull() && q.getColumn(14).getInt64() != 0;
  return r;
}

}  // namespace tarnwick::index
