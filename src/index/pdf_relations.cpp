#include "index/pdf_relations.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "index/kept_by_stamp.h"
#include "index/pdf_annotations.h"
#include "index/tag_relations.h"

namespace tarnwick::index {

const std::vector<std::string> kPDFRelationTypes = {"card_link",    "card_note", "card_parent",
                                                    "card_summary", "pdf_card",  "tag_card"};

namespace {

constexpr std::string_view kCardType = "pdf_mindmap_card";

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!core::TrimSpace(t).empty()) return trimmed(t);
  }
  return {};
}

std::string metadataText(const std::map<std::string, std::string>& m) {
  core::Json j = core::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return metadataJSON(j);
}

RelationRecord cardRecord(std::string type, std::string source_type, std::string source_id, std::string target_type,
                          std::string target_id, std::string title, std::string metadata) {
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

}  // namespace

std::map<std::string, std::string> pdfMindmapCardMetadata(std::string_view resource_id, const PDFAnnotation& a) {
  std::map<std::string, std::string> m = {
      {"type", std::string(kCardType)}, {"resourceId", trimmed(resource_id)}, {"annotationId", trimmed(a.ID)},
      {"layerId", trimmed(a.LayerID)},  {"noteDocId", trimmed(a.NoteDocID)},  {"title", trimmed(a.Title)},
  };
  std::erase_if(m, [](const auto& kv) { return kv.second.empty() || kv.second == "<nil>"; });
  m["page"] = std::to_string(a.PageNumber);
  return m;
}

namespace {

// The live cards of a PDF by trimmed id (the later of two equal ids wins), in first-seen
// order. They point into the caller's list; the records take the PDF id from the caller,
// never from an annotation.
struct liveCards {
  std::unordered_map<std::string, const PDFAnnotation*> by_id;
  std::vector<std::string> order;
};

liveCards collectLiveCards(const std::vector<PDFAnnotation>& annotations) {
  liveCards out;
  for (const PDFAnnotation& a : annotations) {
    std::string id = trimmed(a.ID);
    if (id.empty() || a.PDFOnly || a.Deleted) continue;
    auto [it, added] = out.by_id.insert_or_assign(std::move(id), &a);
    if (added) out.order.push_back(it->first);
  }
  return out;
}

// The records of one live card, in the order the rebuild produces them.
void appendCardRelations(const std::string& rid, const PDFAnnotation& a, const liveCards& live, std::string_view time,
                         std::vector<RelationRecord>& out) {
  const PDFAnnotationParts parts = SplitPDFAnnotation(rid, a);
  if (!parts.CardBinding) return;
  const std::string card = parts.CardBinding->CardID;
  const std::string title = firstNonBlank({a.Title, parts.Excerpt ? parts.Excerpt->Text : "", a.ID});
  const auto meta = pdfMindmapCardMetadata(rid, a);
  const std::string meta_text = metadataText(meta);
  out.push_back(cardRecord("pdf_card", "pdf", rid, std::string(kCardType), card, title, meta_text));
  if (const std::string parent = trimmed(a.ParentID); !parent.empty() && live.by_id.contains(parent)) {
    out.push_back(cardRecord("card_parent", std::string(kCardType), pdfMindmapRelationCardID(rid, parent),
                             std::string(kCardType), card, title, meta_text));
  }
  if (const std::string doc = trimmed(a.NoteDocID); !doc.empty()) {
    RelationRecord r = cardRecord("card_note", std::string(kCardType), card, "document", doc,
                                  firstNonBlank({a.NoteDocTitle, title}), meta_text);
    r.TargetDocID = doc;
    out.push_back(std::move(r));
  }
  for (const std::string& s : a.SummaryFor.value_or(std::vector<std::string>{})) {
    const std::string target = trimmed(s);
    if (!live.by_id.contains(target)) continue;
    out.push_back(cardRecord("card_summary", std::string(kCardType), card, std::string(kCardType),
                             pdfMindmapRelationCardID(rid, target), title, meta_text));
  }
  std::vector<std::string> names;
  for (const PDFAnnotationTag& t : parts.Tags) names.push_back(t.Name);
  auto tags = tagRelationsForCard(kCardType, card, title, names, meta, time);
  out.insert(out.end(), std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end()));
}

// The "card_link" records of the PDF's mind-map edges between live cards.
void appendEdgeRelations(const std::string& rid, const liveCards& live, std::vector<RelationRecord>& out) {
  auto state = filesys::LoadPDFMindmapState(rid);
  if (!state || !state->MindmapEdges) return;
  const std::string title = firstNonBlank({state->MindmapRootTitle, rid});
  for (const filesys::PDFMindmapEdge& e : *state->MindmapEdges) {
    const std::string from = trimmed(e.FromID), to = trimmed(e.ToID);
    if (!live.by_id.contains(from) || !live.by_id.contains(to)) continue;
    core::Json meta = {{"fromAnnotationId", from}, {"layerId", e.LayerID}, {"resourceId", rid}, {"toAnnotationId", to}};
    out.push_back(cardRecord("card_link", std::string(kCardType), pdfMindmapRelationCardID(rid, from),
                             std::string(kCardType), pdfMindmapRelationCardID(rid, to), title,
                             core::EncodeJSON(meta)));
  }
}

// Everything a card's records are made of: the fields they copy, what the split decides
// from the structured parts, and which of the ids the card names are live cards.
std::string cardSignature(const std::string& rid, const PDFAnnotation& a, const liveCards& live) {
  std::string k;
  auto add = [&k](std::string_view s) {
    k += s;
    k += '\0';
  };
  auto flag = [&k](bool b) { k += b ? '1' : '0'; };
  add(rid);
  add(a.ID);
  add(a.Title);
  add(a.Content ? a.Content->Excerpt : a.Excerpt);
  add(a.ParentID);
  flag(live.by_id.contains(trimmed(a.ParentID)));
  add(a.NoteDocID);
  add(a.NoteDocTitle);
  add(a.LayerID);
  add(std::to_string(a.PageNumber));
  flag(a.Meta ? a.Meta->PDFOnly : a.PDFOnly);
  flag(a.Meta ? a.Meta->Deleted : a.Deleted);
  add("summary");
  for (const std::string& s : a.SummaryFor.value_or(std::vector<std::string>{})) {
    add(s);
    flag(live.by_id.contains(trimmed(s)));
  }
  add("tags");
  const auto& tags = a.Content ? a.Content->Tags : a.Tags;
  for (const PDFAnnotationTag& t : tags.value_or(std::vector<PDFAnnotationTag>{})) add(t.Name);
  return k;
}

// A card's records, normalised, without their times (which each rebuild sets).
using cardRecords = std::shared_ptr<const std::vector<RelationRecord>>;

// The normalised records of the cards last rebuilt, by PDF and card, each with the
// signature it was made from: an edit changes a few cards, and the others' records are
// taken as they were.
class cardRecordMemo {
 public:
  cardRecords Records(const std::string& rid, const PDFAnnotation& a, const liveCards& live,
                      std::string_view stamp) {
    std::string signature = cardSignature(rid, a, live);
    std::string key = rid + '\0' + trimmed(a.ID);
    {
      std::lock_guard hold(mu_);
      if (auto it = cards_.find(key); it != cards_.end() && it->second.first == signature) return it->second.second;
    }
    auto out = std::make_shared<std::vector<RelationRecord>>();
    appendCardRelations(rid, a, live, stamp, *out);
    for (RelationRecord& r : *out) {
      normalizeRelationRecord(r, stamp);
      r.CreatedAt.clear();
      r.UpdatedAt.clear();
    }
    cardRecords kept = std::move(out);
    std::lock_guard hold(mu_);
    if (cards_.size() >= kCards) cards_.clear();
    cards_.insert_or_assign(std::move(key), std::pair(std::move(signature), kept));
    return kept;
  }
  void Clear() {
    std::lock_guard hold(mu_);
    cards_.clear();
  }

 private:
  static constexpr std::size_t kCards = 20000;  // a few kilobytes each: four PDFs of 5,000 cards
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::string, cardRecords>> cards_;  // guarded by mu_
};

std::atomic<bool> g_card_memo_on{true};

cardRecordMemo& cardMemo() {
  static cardRecordMemo m;
  return m;
}

}  // namespace

void SetPDFCardRelationMemoForTest(bool on) {
  g_card_memo_on.store(on);
  cardMemo().Clear();
}

std::vector<RelationRecord> collectPDFAnnotationRelations(std::string_view resource_id,
                                                          const std::vector<PDFAnnotation>& annotations,
                                                          std::string_view time) {
  const std::string rid = trimmed(resource_id);
  const liveCards live = collectLiveCards(annotations);
  std::vector<RelationRecord> out;
  for (const std::string& id : live.order) appendCardRelations(rid, *live.by_id.at(id), live, time, out);
  appendEdgeRelations(rid, live, out);
  return out;
}

namespace {

// The stored relations of a PDF's families, deleted ones included, by id.
using storedFamily = std::unordered_map<std::string, RelationRecord>;

// The PDF's stored relations of the PDF families, deleted ones included, by id: what a
// full rebuild would delete.
core::Result<storedFamily> storedPDFRelationsTx(const IndexLease& lease, const std::string& rid) {
  storedFamily out;
  auto st = Guard([&]() -> core::Status {
    std::string types = "relation_type IN (?";
    for (std::size_t i = 1; i < kPDFRelationTypes.size(); ++i) types += ", ?";
    types += ")";
    const std::string card = "(source_type = ? AND (source_id = ? OR substr(source_id, 1, ?) = ?) AND " + types +
                             ") OR (target_type = ? AND (target_id = ? OR substr(target_id, 1, ?) = ?) AND " +
                             types + ") OR (source_type = 'pdf' AND source_id = ? AND " + types + ")";
    auto q = lease.Prepare(std::string("SELECT ") + kRelationColumns + " FROM relations WHERE " + card);
    const std::string with_colon = rid + ":";
    int i = 1;
    auto bindTypes = [&] {
      for (const std::string& t : kPDFRelationTypes) q->bind(i++, t);
    };
    for (int side = 0; side < 2; ++side) {
      q->bind(i++, std::string(kCardType));
      q->bind(i++, rid);
      q->bind(i++, static_cast<int64_t>(with_colon.size()));
      q->bind(i++, with_colon);
      bindTypes();
    }
    q->bind(i++, rid);
    bindTypes();
    while (q->executeStep()) {
      RelationRecord r = scanRelation(*q);
      std::string id = r.ID;
      out.insert_or_assign(std::move(id), std::move(r));
    }
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// SQLite's substr(text, 1, n) = prefix: the first n characters (a lead byte and its
// continuation bytes each), not bytes, as the query above compares them.
bool sqlPrefixEquals(std::string_view text, std::size_t n, std::string_view prefix) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < n && at < text.size() && text[at] != '\0'; ++c) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead >= 0xc0) {
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
    }
  }
  return text.substr(0, at) == prefix;
}

// Whether the row is one storedPDFRelationsTx reads for the PDF.
bool inPDFFamily(const RelationRecord& r, const std::string& rid) {
  if (std::find(kPDFRelationTypes.begin(), kPDFRelationTypes.end(), r.RelationType) == kPDFRelationTypes.end()) {
    return false;
  }
  const std::string with_colon = rid + ":";
  auto card = [&](const std::string& type, const std::string& id) {
    return type == kCardType && (id == rid || sqlPrefixEquals(id, with_colon.size(), with_colon));
  };
  return card(r.SourceType, r.SourceID) || card(r.TargetType, r.TargetID) ||
         (r.SourceType == "pdf" && r.SourceID == rid);
}

// Rows equal apart from their times.
bool sameRelation(const RelationRecord& a, const RelationRecord& b) {
  auto content = [](const RelationRecord& r) {
    return std::tie(r.ID, r.RelationType, r.SourceType, r.SourceID, r.SourceDocID, r.SourceBlockID, r.TargetType,
                    r.TargetID, r.TargetDocID, r.TargetBlockID, r.Title, r.MetadataJSON, r.Deleted);
  };
  return content(a) == content(b);
}

// The live cards of a set whose ids are trimmed and distinct, in the set's order.
liveCards collectLiveCards(const PDFAnnotationSet& set) {
  liveCards out;
  out.by_id.reserve(set.rows.size());
  for (const auto& [id, a] : set.rows) {
    if (a->PDFOnly || a->Deleted) continue;
    auto it = out.by_id.emplace(id, a.get()).first;
    out.order.push_back(it->first);
  }
  return out;
}

// One annotation edit changes a handful of relations of the PDF's whole set: the set is
// collected afresh (cheap, in memory) and compared with the stored rows, so that only the
// rows that appear, change or go are written. The rows that stay are those a full rebuild
// would write again with equal content; they keep their times. On return `stored` holds
// the family as this rebuild leaves it.
core::Status rebuildPDFRelationsTx(const IndexLease& lease, const std::string& rid, const liveCards& live,
                                   std::string_view time, storedFamily& stored) {
  const std::string stamp = core::TrimSpace(time).empty() ? relationTimeNow() : std::string(time);
  // The records in the order a full rebuild makes them: the memo's, normalised already,
  // or made here and normalised in place, then the edges'.
  std::vector<cardRecords> held;
  std::vector<RelationRecord> made;
  if (g_card_memo_on.load()) {
    held.reserve(live.order.size());
    for (const std::string& id : live.order) held.push_back(cardMemo().Records(rid, *live.by_id.at(id), live, stamp));
  } else {
    for (const std::string& id : live.order) appendCardRelations(rid, *live.by_id.at(id), live, stamp, made);
  }
  appendEdgeRelations(rid, live, made);
  for (RelationRecord& r : made) normalizeRelationRecord(r, stamp);
  std::vector<const RelationRecord*> collected;
  for (const cardRecords& records : held) {
    for (const RelationRecord& r : *records) collected.push_back(&r);
  }
  for (const RelationRecord& r : made) collected.push_back(&r);
  std::vector<RelationRecord> changed;
  std::unordered_set<std::string_view> kept;  // ids of the records above
  kept.reserve(collected.size());
  for (const RelationRecord* p : collected) {
    const RelationRecord& r = *p;
    // The rows the upsert would skip, and a repeated id, which it writes once.
    if (r.RelationType.empty() || r.SourceType.empty() || r.SourceID.empty() || r.TargetType.empty() ||
        r.TargetID.empty() || !kept.insert(r.ID).second) {
      continue;
    }
    auto it = stored.find(r.ID);
    if (it != stored.end() && sameRelation(it->second, r)) continue;
    RelationRecord& w = changed.emplace_back(r);
    w.CreatedAt = w.UpdatedAt = stamp;
  }
  auto st = Guard([&]() -> core::Status {
    auto drop = lease.Prepare("DELETE FROM relations WHERE id = ?");
    for (auto it = stored.begin(); it != stored.end();) {
      if (kept.contains(it->first)) {
        ++it;
        continue;
      }
      drop->reset();
      drop->bind(1, it->first);
      drop->exec();
      it = stored.erase(it);
    }
    return upsertRelationsTx(lease, changed, stamp);
  });
  if (!st) return st;
  // The upsert stores each written row as given, not deleted.
  for (RelationRecord& r : changed) {
    if (!inPDFFamily(r, rid)) continue;
    r.Deleted = false;
    std::string id = r.ID;
    stored.insert_or_assign(std::move(id), std::move(r));
  }
  return {};
}

// Which state of the PDF relation rows a rebuild read: the connection's database and the
// stamp the schema's triggers move on every change of those rows; nothing without the stamp.
struct familyStamp {
  uint64_t generation = 0;
  int64_t version = 0;
  bool operator==(const familyStamp&) const = default;
};

core::Result<std::optional<familyStamp>> readFamilyStamp(const IndexLease& lease) {
  std::optional<familyStamp> out;
  auto st = Guard([&]() -> core::Status {
    auto q = lease.Prepare("SELECT version FROM pdf_relation_stamp WHERE id = 1");
    if (q->executeStep()) out = familyStamp{ConnectionGeneration(), q->getColumn(0).getInt64()};
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// The families of a few PDFs as their last rebuild left them, with the stamp after it: the
// next rebuild compares with them instead of reading the rows while nobody wrote any since.
using keptFamilies = KeptByStamp<familyStamp, storedFamily>;

keptFamilies& families() {
  static auto* k = new keptFamilies;  // outlives request threads at exit
  return *k;
}

}  // namespace

core::Status ReindexPDFAnnotationRelations(std::string_view resource_id) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  const std::string rid = trimmed(resource_id);
  if (rid.empty()) return {};
  // The live set a save patched, when its ids are the cards' own: then no card depends on
  // the listing's order (which of two equal trimmed ids wins, the first of two equal
  // relation ids). Otherwise the listing, as it orders the rows.
  std::shared_ptr<const PDFAnnotationSet> set;
  std::vector<PDFAnnotation> listed;
  auto s = LivePDFAnnotationSet(rid);
  if (!s) return core::Fail(s.error());
  if ((*s)->trimmed_ids) {
    set = std::move(*s);
  } else {
    auto annotations = ListPDFAnnotations(rid);
    if (!annotations) return core::Fail(annotations.error());
    listed = std::move(*annotations);
  }
  const liveCards live = set ? collectLiveCards(*set) : collectLiveCards(listed);
  const std::string time = relationTimeNow();
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  // The write lock is held: the rows and their stamp stay as read until this rebuild writes.
  std::optional<storedFamily> stored;
  auto before = readFamilyStamp(*lease);
  if (!before) return core::Fail(before.error());
  if (*before) stored = families().Take(rid, **before);
  if (!stored) {
    auto read = storedPDFRelationsTx(*lease, rid);
    if (!read) return core::Fail(read.error());
    stored = std::move(*read);
  }
  if (auto st = rebuildPDFRelationsTx(*lease, rid, live, time, *stored); !st) return st;
  auto after = readFamilyStamp(*lease);
  if (!after) return core::Fail(after.error());
  if (auto st = tx->Commit(); !st) return st;
  // Only a committed rebuild: a rolled-back one would leave a stamp that comes round again.
  if (*after) families().Put(rid, **after, std::move(*stored));
  return {};
}

core::Status ReindexStoredPDFAnnotationRelations() {
  if (!connectionOpen()) return core::Fail(notInitialized());
  auto ids = indexedPDFAnnotationResourceIDs();
  if (!ids) return core::Fail(ids.error());
  const std::string time = relationTimeNow();
  std::vector<RelationRecord> all;
  for (const std::string& id : *ids) {
    auto annotations = ListPDFAnnotations(id);
    if (!annotations) return core::Fail(annotations.error());
    auto records = collectPDFAnnotationRelations(id, *annotations, time);
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  auto tx = WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  auto st = Guard([&]() -> core::Status {
    std::string in = "(?";
    for (std::size_t i = 1; i < kPDFRelationTypes.size(); ++i) in += ", ?";
    in += ")";
    auto q = lease->Prepare("DELETE FROM relations WHERE relation_type IN " + in +
                            " AND (source_type IN ('pdf', 'pdf_mindmap_card') OR target_type = 'pdf_mindmap_card')");
    for (std::size_t i = 0; i < kPDFRelationTypes.size(); ++i) q->bind(static_cast<int>(i) + 1, kPDFRelationTypes[i]);
    q->exec();
    return upsertRelationsTx(*lease, all, time);
  });
  if (!st) return st;
  return tx->Commit();
}

}  // namespace tarnwick::index
