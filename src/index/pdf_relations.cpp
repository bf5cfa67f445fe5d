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
#include "index/catalogue_sql.h"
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

// Whether an id names a live card: one of the collected cards, or of a save's live set
// (whose ids are the cards' own) read in place.
class liveView {
 public:
  liveView(const liveCards& cards) : cards_(&cards) {}  // NOLINT: either form serves
  liveView(const PDFAnnotationSet& set) : set_(&set) {}  // NOLINT
  bool contains(const std::string& id) const {
    if (cards_) return cards_->by_id.contains(id);
    const auto* row = set_->rows.find(id);
    return row && !(*row)->PDFOnly && !(*row)->Deleted;
  }

 private:
  const liveCards* cards_ = nullptr;
  const PDFAnnotationSet* set_ = nullptr;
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
void appendCardRelations(const std::string& rid, const PDFAnnotation& a, const liveView& live, std::string_view time,
                         std::vector<RelationRecord>& out) {
  const PDFAnnotationParts parts = SplitPDFAnnotation(rid, a);
  if (!parts.CardBinding) return;
  const std::string card = parts.CardBinding->CardID;
  const std::string title = firstNonBlank({a.Title, parts.Excerpt ? parts.Excerpt->Text : "", a.ID});
  const auto meta = pdfMindmapCardMetadata(rid, a);
  const std::string meta_text = metadataText(meta);
  out.push_back(relationRecord("pdf_card", "pdf", rid, std::string(kCardType), card, title, meta_text));
  if (const std::string parent = trimmed(a.ParentID); !parent.empty() && live.contains(parent)) {
    out.push_back(relationRecord("card_parent", std::string(kCardType), pdfMindmapRelationCardID(rid, parent),
                             std::string(kCardType), card, title, meta_text));
  }
  if (const std::string doc = trimmed(a.NoteDocID); !doc.empty()) {
    RelationRecord r = relationRecord("card_note", std::string(kCardType), card, "document", doc,
                                  firstNonBlank({a.NoteDocTitle, title}), meta_text);
    r.TargetDocID = doc;
    out.push_back(std::move(r));
  }
  for (const std::string& s : a.SummaryFor.value_or(std::vector<std::string>{})) {
    const std::string target = trimmed(s);
    if (!live.contains(target)) continue;
    out.push_back(relationRecord("card_summary", std::string(kCardType), card, std::string(kCardType),
                             pdfMindmapRelationCardID(rid, target), title, meta_text));
  }
  std::vector<std::string> names;
  for (const PDFAnnotationTag& t : parts.Tags) names.push_back(t.Name);
  auto tags = tagRelationsForCard(kCardType, card, title, names, meta, time);
  out.insert(out.end(), std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end()));
}

// The "card_link" records of the PDF's mind-map edges between live cards.
void appendEdgeRelations(const std::string& rid, const liveView& live, std::vector<RelationRecord>& out) {
  // The edges and the root title: the nodes, the bulk of the file, are the annotations.
  auto state = filesys::LoadPDFMindmapStateWithoutDefaultNodes(rid);
  if (!state || !state->MindmapEdges) return;
  const std::string title = firstNonBlank({state->MindmapRootTitle, rid});
  for (const filesys::PDFMindmapEdge& e : *state->MindmapEdges) {
    const std::string from = trimmed(e.FromID), to = trimmed(e.ToID);
    if (!live.contains(from) || !live.contains(to)) continue;
    core::Json meta = {{"fromAnnotationId", from}, {"layerId", e.LayerID}, {"resourceId", rid}, {"toAnnotationId", to}};
    out.push_back(relationRecord("card_link", std::string(kCardType), pdfMindmapRelationCardID(rid, from),
                             std::string(kCardType), pdfMindmapRelationCardID(rid, to), title,
                             core::EncodeJSON(meta)));
  }
}

// Everything a card's records are made of: the fields they copy, what the split decides
// from the structured parts, and which of the ids the card names are live cards.
std::string cardSignature(const std::string& rid, const PDFAnnotation& a, const liveView& live) {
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
  flag(live.contains(trimmed(a.ParentID)));
  add(a.NoteDocID);
  add(a.NoteDocTitle);
  add(a.LayerID);
  add(std::to_string(a.PageNumber));
  flag(a.Meta ? a.Meta->PDFOnly : a.PDFOnly);
  flag(a.Meta ? a.Meta->Deleted : a.Deleted);
  add("summary");
  for (const std::string& s : a.SummaryFor.value_or(std::vector<std::string>{})) {
    add(s);
    flag(live.contains(trimmed(s)));
  }
  add("tags");
  const auto& tags = a.Content ? a.Content->Tags : a.Tags;
  for (const PDFAnnotationTag& t : tags.value_or(std::vector<PDFAnnotationTag>{})) add(t.Name);
  return k;
}

// A card's records, normalised, without their times (which each rebuild sets).
using cardRecords = std::shared_ptr<const std::vector<RelationRecord>>;

cardRecords makeCardRecords(const std::string& rid, const PDFAnnotation& a, const liveView& live,
                            std::string_view stamp) {
  auto out = std::make_shared<std::vector<RelationRecord>>();
  appendCardRelations(rid, a, live, stamp, *out);
  for (RelationRecord& r : *out) {
    normalizeRelationRecord(r, stamp);
    r.CreatedAt.clear();
    r.UpdatedAt.clear();
  }
  return out;
}

// The normalised records of the cards last rebuilt, by PDF and card, each with the
// signature it was made from: an edit changes a few cards, and the others' records are
// taken as they were.
class cardRecordMemo {
 public:
  cardRecords Records(const std::string& rid, const PDFAnnotation& a, const liveView& live,
                      std::string_view stamp) {
    std::string signature = cardSignature(rid, a, live);
    std::string key = rid + '\0' + trimmed(a.ID);
    {
      std::lock_guard hold(mu_);
      if (auto it = cards_.find(key); it != cards_.end() && it->second.first == signature) return it->second.second;
    }
    cardRecords kept = makeCardRecords(rid, a, live, stamp);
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

cardRecords recordsOfCard(const std::string& rid, const PDFAnnotation& a, const liveView& live,
                          std::string_view stamp) {
  return g_card_memo_on.load() ? cardMemo().Records(rid, a, live, stamp) : makeCardRecords(rid, a, live, stamp);
}

// The ids whose liveness a card's records ask: its parent's and its summary targets'.
std::vector<std::string> namedIDs(const PDFAnnotation& a) {
  std::vector<std::string> out;
  if (std::string parent = trimmed(a.ParentID); !parent.empty()) out.push_back(std::move(parent));
  for (const std::string& s : a.SummaryFor.value_or(std::vector<std::string>{})) out.push_back(trimmed(s));
  return out;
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
    // The cards' ids start with the PDF's id and ":": a byte range (idPrefixRange).
    auto side = [&](const std::string& type, const std::string& id) {
      return "(" + type + " = ? AND (" + id + " = ? OR (" + id + " >= ? AND " + id + " < ?)) AND " + types + ")";
    };
    const std::string card = side("source_type", "source_id") + " OR " + side("target_type", "target_id") +
                             " OR (source_type = 'pdf' AND source_id = ? AND " + types + ")";
    auto q = lease.Prepare(std::string("SELECT ") + kRelationColumns + " FROM relations WHERE " + card);
    const auto [from, below] = idPrefixRange(rid);
    int i = 1;
    auto bindTypes = [&] {
      for (const std::string& t : kPDFRelationTypes) q->bind(i++, t);
    };
    for (int side = 0; side < 2; ++side) {
      q->bind(i++, std::string(kCardType));
      q->bind(i++, rid);
      q->bind(i++, from);
      q->bind(i++, below);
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

// Whether the row is one storedPDFRelationsTx reads for the PDF.
bool inPDFFamily(const RelationRecord& r, const std::string& rid) {
  if (std::find(kPDFRelationTypes.begin(), kPDFRelationTypes.end(), r.RelationType) == kPDFRelationTypes.end()) {
    return false;
  }
  const std::string with_colon = rid + ":";
  auto card = [&](const std::string& type, const std::string& id) {
    return type == kCardType && (id == rid || id.starts_with(with_colon));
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

// The rows the upsert skips.
bool missesKeyField(const RelationRecord& r) {
  return r.RelationType.empty() || r.SourceType.empty() || r.SourceID.empty() || r.TargetType.empty() ||
         r.TargetID.empty();
}

// The live cards of a set whose ids are trimmed and distinct, in the set's order.
liveCards collectLiveCards(const PDFAnnotationSet& set) {
  liveCards out;
  out.by_id.reserve(set.rows.size());
  set.rows.forEach([&](const std::string& id, const std::shared_ptr<const PDFAnnotation>& a) {
    if (a->PDFOnly || a->Deleted) return;
    auto it = out.by_id.emplace(id, a.get()).first;
    out.order.push_back(it->first);
  });
  return out;
}

// A live card as the last rebuild made it: its records and the ids whose liveness they ask.
struct keptCard {
  cardRecords records;
  std::vector<std::string> names;
};

// The family of a PDF as its last rebuild left it. `stored` holds its rows. When that rebuild
// knew which annotation rows it read (`rows`, a save's live set whose stamp held throughout),
// `cards` holds every live card of them, `naming` the cards that name each id, and
// `edge_ids` the ids of the edges' records: what the next rebuild needs to remake only what
// one save changed.
struct keptFamily {
  storedFamily stored;
  std::optional<PDFAnnotationRowsStamp> rows;
  std::unordered_map<std::string, keptCard> cards;
  std::unordered_map<std::string, std::unordered_set<std::string>> naming;
  std::vector<std::string> edge_ids;

  void addCard(const std::string& id, keptCard card) {
    for (const std::string& n : card.names) naming[n].insert(id);
    cards.insert_or_assign(id, std::move(card));
  }
  void dropCard(const std::string& id) {
    auto it = cards.find(id);
    if (it == cards.end()) return;
    for (const std::string& n : it->second.names) {
      auto named = naming.find(n);
      if (named == naming.end()) continue;
      named->second.erase(id);
      if (named->second.empty()) naming.erase(named);
    }
    cards.erase(it);
  }
};

// Writes the wanted records whose stored row differs (or is missing) and deletes the stored
// rows that are not wanted: of every stored row, or, with `candidates`, of those ids only
// (the rows the remade cards and edges wrote before). The rows that stay are those a full
// rebuild would write again with equal content; they keep their times. The first record of
// an id counts. On return `stored` holds the family as this rebuild leaves it.
core::Status writeFamilyTx(const IndexLease& lease, const std::string& rid,
                           const std::vector<const RelationRecord*>& wanted,
                           const std::vector<std::string>* candidates, std::string_view stamp,
                           storedFamily& stored) {
  std::vector<RelationRecord> changed;
  std::unordered_set<std::string_view> kept;  // ids of the records above
  kept.reserve(wanted.size());
  for (const RelationRecord* p : wanted) {
    const RelationRecord& r = *p;
    if (missesKeyField(r) || !kept.insert(r.ID).second) continue;
    auto it = stored.find(r.ID);
    if (it != stored.end() && sameRelation(it->second, r)) continue;
    RelationRecord& w = changed.emplace_back(r);
    w.CreatedAt = w.UpdatedAt = std::string(stamp);
  }
  auto st = Guard([&]() -> core::Status {
    auto drop = lease.Prepare("DELETE FROM relations WHERE id = ?");
    auto dropRow = [&](storedFamily::iterator it) {
      drop->reset();
      drop->bind(1, it->first);
      drop->exec();
      return stored.erase(it);
    };
    if (candidates) {
      for (const std::string& id : *candidates) {
        if (kept.contains(id)) continue;
        if (auto it = stored.find(id); it != stored.end()) dropRow(it);
      }
    } else {
      for (auto it = stored.begin(); it != stored.end();) {
        it = kept.contains(it->first) ? std::next(it) : dropRow(it);
      }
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

// The edges' records, normalised, in the order a full rebuild makes them.
std::vector<RelationRecord> edgeRecords(const std::string& rid, const liveView& live, std::string_view stamp) {
  std::vector<RelationRecord> out;
  appendEdgeRelations(rid, live, out);
  for (RelationRecord& r : out) normalizeRelationRecord(r, stamp);
  return out;
}

std::vector<std::string> idsOf(const std::vector<RelationRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const RelationRecord& r : records) out.push_back(r.ID);
  return out;
}

// One annotation edit changes a handful of relations of the PDF's whole set: the set is
// collected afresh (cheap, in memory) and compared with the stored rows, so that only the
// rows that appear, change or go are written. With a save's live set whose rows `rows`
// stands for, `family` also keeps its cards for the next rebuild; otherwise none.
core::Status rebuildPDFRelationsTx(const IndexLease& lease, const std::string& rid, const liveCards& live,
                                   const std::optional<PDFAnnotationRowsStamp>& rows, std::string_view stamp,
                                   keptFamily& family) {
  family.rows.reset();
  family.cards.clear();
  family.naming.clear();
  family.edge_ids.clear();
  // The records in the order a full rebuild makes them: each card's, normalised, then the edges'.
  std::vector<cardRecords> held;
  held.reserve(live.order.size());
  for (const std::string& id : live.order) held.push_back(recordsOfCard(rid, *live.by_id.at(id), live, stamp));
  const std::vector<RelationRecord> edges = edgeRecords(rid, live, stamp);
  std::vector<const RelationRecord*> wanted;
  for (const cardRecords& records : held) {
    for (const RelationRecord& r : *records) wanted.push_back(&r);
  }
  for (const RelationRecord& r : edges) wanted.push_back(&r);
  if (auto st = writeFamilyTx(lease, rid, wanted, nullptr, stamp, family.stored); !st) return st;
  if (!rows) return {};
  family.rows = rows;
  family.cards.reserve(live.order.size());
  for (std::size_t i = 0; i < live.order.size(); ++i) {
    family.addCard(live.order[i], keptCard{std::move(held[i]), namedIDs(*live.by_id.at(live.order[i]))});
  }
  family.edge_ids = idsOf(edges);
  return {};
}

// The rebuild after a save whose changed rows are known, when `family` holds the cards of
// the rows just before it: only the cards of those rows are remade, with the cards that name
// one whose liveness changed, and the edges; their records are compared with the rows those
// producers wrote before. The others' records stand as they are. False, with nothing written,
// when a record of a remade card has the id of one made elsewhere (which of them a full
// rebuild writes depends on its order): the caller passes over every card then.
core::Result<bool> rebuildChangedCardsTx(const IndexLease& lease, const std::string& rid,
                                         const PDFAnnotationSet& set, const PDFAnnotationSaveChange& change,
                                         const PDFAnnotationRowsStamp& rows, std::string_view stamp,
                                         keptFamily& family) {
  const liveView live(set);
  std::vector<std::string> remade;
  std::unordered_set<std::string> seen;
  auto remake = [&](const std::string& id) {
    if (seen.insert(id).second) remade.push_back(id);
  };
  // A changed row whose card stays live and makes the records it made (the same, kept for
  // its signature) changes nothing: a rewrite of many rows mostly changes fields no record
  // copies.
  std::vector<std::pair<std::string, keptCard>> cards;
  for (const std::string& id : change.ids) {
    if (const auto kept = family.cards.find(id); kept != family.cards.end() && live.contains(id)) {
      const PDFAnnotation& a = *set.rows.at(id);
      cardRecords records = recordsOfCard(rid, a, live, stamp);
      if (records == kept->second.records) continue;
      if (seen.insert(id).second) {
        remade.push_back(id);
        cards.emplace_back(id, keptCard{std::move(records), namedIDs(a)});
      }
      continue;
    }
    remake(id);
    if (family.cards.contains(id) == live.contains(id)) continue;
    if (auto named = family.naming.find(id); named != family.naming.end()) {
      for (const std::string& card : named->second) remake(card);
    }
  }
  // What the remade producers wrote before: rows that may go.
  std::vector<std::string> candidates = family.edge_ids;
  for (const std::string& id : remade) {
    auto it = family.cards.find(id);
    if (it == family.cards.end()) continue;
    for (const RelationRecord& r : *it->second.records) candidates.push_back(r.ID);
  }
  const std::unordered_set<std::string_view> before(candidates.begin(), candidates.end());
  std::unordered_set<std::string> made;
  for (const auto& [id, card] : cards) made.insert(id);
  for (const std::string& id : remade) {
    if (!live.contains(id) || made.contains(id)) continue;
    const PDFAnnotation& a = *set.rows.at(id);
    cards.emplace_back(id, keptCard{recordsOfCard(rid, a, live, stamp), namedIDs(a)});
  }
  const std::vector<RelationRecord> edges = edgeRecords(rid, live, stamp);
  std::vector<const RelationRecord*> wanted;
  std::unordered_map<std::string_view, std::size_t> maker;  // record id: the producer that made it first
  auto want = [&](const RelationRecord& r, std::size_t producer) {
    if (missesKeyField(r)) return true;
    // A stored row no remade producer wrote is another card's.
    if (!before.contains(r.ID) && family.stored.contains(r.ID)) return false;
    auto [it, first] = maker.emplace(r.ID, producer);
    if (!first && it->second != producer) return false;
    wanted.push_back(&r);
    return true;
  };
  for (std::size_t i = 0; i < cards.size(); ++i) {
    for (const RelationRecord& r : *cards[i].second.records) {
      if (!want(r, i)) return false;
    }
  }
  for (const RelationRecord& r : edges) {
    if (!want(r, cards.size())) return false;
  }
  if (auto st = writeFamilyTx(lease, rid, wanted, &candidates, stamp, family.stored); !st) {
    return core::Fail(st.error());
  }
  for (const std::string& id : remade) family.dropCard(id);
  for (auto& [id, card] : cards) family.addCard(id, std::move(card));
  family.edge_ids = idsOf(edges);
  family.rows = rows;
  return true;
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
using keptFamilies = KeptByStamp<familyStamp, keptFamily>;

// About what a kept family takes: each stored row, and its copy among its card's records.
std::size_t familyBytes(const keptFamily& f) {
  constexpr std::size_t kPerRow = 2 * (sizeof(RelationRecord) + 256);
  return f.stored.size() * kPerRow + f.naming.size() * 96;
}
// The families are kept for the next edit of the same PDFs; a large PDF's takes tens of
// megabytes.
constexpr std::size_t kKeptFamilyBytes = 48u << 20;

keptFamilies& families() {
  static auto* k = new keptFamilies;  // outlives request threads at exit
  return *k;
}

// The changes of the last saves of a few PDFs, by the rows stamp before each.
using savedChanges = KeptByStamp<PDFAnnotationRowsStamp, PDFAnnotationSaveChange>;

savedChanges& changes() {
  static auto* k = new savedChanges;  // outlives request threads at exit
  return *k;
}

}  // namespace

void NotePDFAnnotationSave(std::string_view resource_id, PDFAnnotationSaveChange change) {
  const std::string rid = trimmed(resource_id);
  if (rid.empty()) return;
  const PDFAnnotationRowsStamp before = change.before;
  changes().Put(rid, before, std::move(change));
}

core::Status ReindexPDFAnnotationRelations(std::string_view resource_id) {
  if (!connectionOpen()) return core::Fail(notInitialized());
  const std::string rid = trimmed(resource_id);
  if (rid.empty()) return {};
  // The rows stamp before the live set is taken: when the transaction below reads it still,
  // the set stands for the rows it reads.
  auto rows_before = withCatalogue([&](const IndexLease& lease) -> core::Result<PDFAnnotationRowsStamp> {
    return ReadPDFAnnotationRowsStamp(lease, rid);
  });
  if (!rows_before) return core::Fail(rows_before.error());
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
  const std::string time = relationTimeNow();
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  // The rows follow the annotation rows, committed and flushed before, and start-up
  // derives them again: the commit need not wait for the disk.
  auto tx = WriteTransaction::Begin(*lease, CommitFlush::kWithTheLog);
  if (!tx) return core::Fail(tx.error());
  // The write lock is held: the rows and their stamps stay as read until this rebuild writes.
  PDFAnnotationRowsStamp rows;
  if (auto st = Guard([&]() -> core::Status {
        rows = ReadPDFAnnotationRowsStamp(*lease, rid);
        return {};
      });
      !st) {
    return st;
  }
  std::optional<PDFAnnotationRowsStamp> set_rows;
  if (set && rows == *rows_before) set_rows = rows;
  std::optional<keptFamily> family;
  auto before = readFamilyStamp(*lease);
  if (!before) return core::Fail(before.error());
  if (*before) family = families().Take(rid, **before);
  // The save's change counts only from the rows this family's cards stand for.
  std::optional<PDFAnnotationSaveChange> change;
  if (family && family->rows) {
    change = changes().Take(rid, *family->rows);
  } else {
    changes().Drop(rid);
  }
  bool done = false;
  if (change && set_rows && change->after == *set_rows) {
    auto remade = rebuildChangedCardsTx(*lease, rid, *set, *change, *set_rows, time, *family);
    if (!remade) return core::Fail(remade.error());
    done = *remade;
  }
  if (!done) {
    if (!family) {
      auto read = storedPDFRelationsTx(*lease, rid);
      if (!read) return core::Fail(read.error());
      family.emplace();
      family->stored = std::move(*read);
    }
    const liveCards live = set ? collectLiveCards(*set) : collectLiveCards(listed);
    if (auto st = rebuildPDFRelationsTx(*lease, rid, live, set_rows, time, *family); !st) return st;
  }
  auto after = readFamilyStamp(*lease);
  if (!after) return core::Fail(after.error());
  if (auto st = tx->Commit(); !st) return st;
  // Only a committed rebuild: a rolled-back one would leave a stamp that comes round again.
  if (*after) families().PutWithin(rid, **after, std::move(*family), familyBytes, kKeptFamilyBytes);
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
