/*
 * Keeps the relation rows that tie cards to their decks, tags and sources in step with the stored
 * cards. The cards are read under one lease, the records are built with no lease held, and a
 * second lease replaces the old rows in a transaction. A full rebuild and an update for changed
 * cards share the function that builds a card's records. A card may sit in several decks: each
 * live copy gets a deck relation, but the first one alone supplies tags and source, so both paths
 * depend on the order of the copies. The functions ending in Locked expect the caller to hold the
 * card-store lock. Lookups by card id and by tag follow at the end.
 */
#include "cards/card_relations.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.h"
#include "filesys/json_store.h"
#include "index/pdf_annotation_parts.h"
#include "index/tag_relations.h"
#include "index/workspace_index.h"
#include "index/workspace_rebuild.h"

namespace tarnwick::cards {

using index::IndexLease;
using index::RelationRecord;

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// "d7:mindmap" gives "d7". An id made of the suffix alone becomes empty, which callers have to
// allow for.
std::string withoutMindmapSuffix(std::string_view sid) {
  constexpr std::string_view kSuffix = ":mindmap";
  if (sid.size() >= kSuffix.size() && sid.substr(sid.size() - kSuffix.size()) == kSuffix) {
    sid.remove_suffix(kSuffix.size());
  }
  return std::string(sid);
}

// The result is a trimmed copy, so callers may pass temporary strings in the list.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!core::TrimSpace(v).empty()) return trimmed(v);
  }
  return {};
}

// Tags come as text, as objects with a "name", or as nested arrays of both: ["a", {"name": "b"},
// ["c", 3]] gives a, b and c. Other values are dropped without an error.
void collectLocatorTags(const core::Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object()) {
    auto it = v.find("name");
    if (it != v.end() && it->is_string()) out.push_back(it->get<std::string>());
  } else if (v.is_array()) {
    for (const core::Json& e : v) collectLocatorTags(e, out);
  }
}


// Both phases of a rebuild run under the card-store lock; the documents are read between
// them, with no lease held, since reading one may itself use the index.
core::Status writeFamilyTx(const IndexLease& lease, const std::vector<std::string>* card_ids,
                           const std::vector<RelationRecord>& records, std::string_view time) {
  // Deletes and inserts share this transaction, and the commit is reached only after both
  // succeeded.
  auto tx = index::WriteTransaction::Begin(lease, index::CommitFlush::kWithTheLog);
  if (!tx) return core::Fail(tx.error());
  if (auto st = index::Guard([&]() -> core::Status {
        const std::string types = "relation_type IN ('card_deck', 'card_source', 'note_card', 'tag_card')";
        // A null list means the full rebuild. The test on the two ends spares rows of these types
        // that neither start at a card or deck nor end at a card.
        if (!card_ids) {
          auto q = lease.Prepare("DELETE FROM relations WHERE " + types +
                                 " AND (source_type IN ('card', 'card_deck') OR target_type = 'card')");
          q->exec();
          return {};
        }
        // A card is the target of its deck and note relations but the source of its source
        // relation, so both ends have to be cleared before the new rows go in.
        for (const std::string& id : *card_ids) {
          for (const std::string sql : {"DELETE FROM relations WHERE " + types + " AND target_type = 'card' AND target_id = ?",
                                        "DELETE FROM relations WHERE " + types + " AND source_type = 'card' AND source_id = ?"}) {
            auto q = lease.Prepare(sql);
            q->bind(1, id);
            q->exec();
          }
        }
        return {};
      }); !st) {
    return st;
  }
  if (auto st = index::upsertRelationsTx(lease, records, time); !st) return st;
  return tx->Commit();
}

}  // namespace

// Missing and null members both give empty text, so callers need one test. Other values become
// text: the integer 12 gives "12", and true gives "true".
std::string locatorString(const core::Json& locator, std::string_view key) {
  if (!locator.is_object()) return {};
  auto it = locator.find(std::string(key));
  if (it == locator.end() || it->is_null()) return {};
  if (it->is_string()) return trimmed(it->get<std::string>());
  if (it->is_number_float()) return trimmed(core::FormatJSONNumber(it->get<double>()));
  return trimmed(core::EncodeJSON(*it));
}

std::string cardRelationTitle(const Card& card) {
  return firstNonBlank({card.SourceTitle, card.Front, card.OriginText, card.ID});
}

core::Json cardSourceMetadata(const Card& card) {
  core::Json m = core::Json::object();
  m["cardId"] = card.ID;
  m["sourceType"] = card.SourceType;
  m["sourceId"] = card.SourceID;
  m["sourceTitle"] = card.SourceTitle;
  // An empty locator is stored as null, the same as one that is no object.
  m["sourceLocator"] = card.SourceLocator.is_object() && !card.SourceLocator.empty() ? card.SourceLocator : core::Json();
  return m;
}

// Both parts are trimmed before joining: " d7 " and "n2" give "d7:n2".
std::string noteMindmapRelationCardID(std::string_view mindmap_id, std::string_view node_id) {
  return trimmed(mindmap_id) + ":" + trimmed(node_id);
}

// The tests run from the narrowest place to the widest: mind map node, PDF annotation, block,
// document, then the whole PDF or mind map. Their order decides for a locator that fits several;
// with both an annotation and a block id the annotation wins. Type "note_mindmap", id "d7:mindmap"
// and node "n2" give the target "d7:n2". An empty target means that no source was recognised.
CardSourceTarget cardBoxSourceTarget(const Card& card) {
  const std::string st = trimmed(card.SourceType);
  const std::string sid = trimmed(card.SourceID);
  const core::Json& loc = card.SourceLocator;
  const std::string node = locatorString(loc, "nodeId");
  const std::string mindmap = withoutMindmapSuffix(sid);
  if (!node.empty() && st.find("note_mindmap") != std::string::npos && !core::TrimSpace(mindmap).empty()) {
    return {"note_mindmap_card", noteMindmapRelationCardID(mindmap, node), locatorString(loc, "docId"),
            locatorString(loc, "blockId")};
  }
  const std::string annotation = locatorString(loc, "annotationId");
  // The locator's resource id goes before the card's source id, which may name something else.
  const std::string resource = firstNonBlank({locatorString(loc, "resourceId"), sid});
  if (!annotation.empty() && !resource.empty()) {
    // The annotation id travels in the block slot; there is no document to name.
    return {"pdf_mindmap_card", index::pdfMindmapRelationCardID(resource, annotation), "", annotation};
  }
  const std::string block = locatorString(loc, "blockId");
  const std::string doc = firstNonBlank({locatorString(loc, "docId"), sid});
  if (!block.empty()) return {"block", block, doc, block};
  // The type is tested first, so a document is read only when the type does not settle the matter.
  // A card of type "pdf" with a source id but no locator ids comes through here too, and falls to
  // the next test if no such document can be read. This read is why the callers give up their
  // lease first.
  if (!doc.empty() && (st == "note_selection" || st == "note" || filesys::ReadDocument(doc).has_value())) {
    return {"document", doc, doc, ""};
  }
  if (st.starts_with("pdf") && !sid.empty()) return {"pdf", sid, "", ""};
  // The id may be empty here when the source id was the bare suffix; appendCardRelations then
  // writes no source relation.
  if (st.find("mindmap") != std::string::npos && !sid.empty()) return {"note_mindmap", mindmap, "", ""};
  return {};
}

void appendCardRelations(const Card& card, std::string_view deck_id, std::string_view deck_name, bool first,
                         std::string_view time, std::vector<RelationRecord>& out) {
  const std::string title = cardRelationTitle(card);
  out.push_back(index::relationRecord("card_deck", "card_deck", std::string(deck_id), "card", card.ID, title,
                           index::metadataJSON(core::Json{{"deckId", deck_id}, {"deckName", deck_name}})));
  // Tags and source belong to the card and not to a deck, so further copies add their deck
  // relation alone.
  if (!first) return;
  for (RelationRecord& r :
       index::tagRelationsForCard("card", card.ID, title, cardTagValues(card), {{"cardId", card.ID}}, time)) {
    out.push_back(std::move(r));
  }
  const std::string st = trimmed(card.SourceType);
  const CardSourceTarget target = cardBoxSourceTarget(card);
  if (target.type.empty() || target.id.empty()) return;
  const std::string meta = index::metadataJSON(cardSourceMetadata(card));
  // A manual card, or one without a source type, gets no source relation, yet the note relation
  // below is still written if its locator names a document or block.
  if (!st.empty() && st != "manual") {
    RelationRecord r = index::relationRecord("card_source", "card", card.ID, target.type, target.id, title, meta);
    r.TargetDocID = target.doc;
    r.TargetBlockID = target.block;
    out.push_back(std::move(r));
  }
  // The opposite direction, from the note to the card. A card cut from block b1 of document d1
  // thus gets one row from card to b1 and one from b1 to card, the latter with d1 as its source
  // document.
  if (target.type == "document" || target.type == "block") {
    RelationRecord r = index::relationRecord("note_card", target.type, target.id, "card", card.ID, title, meta);
    r.SourceDocID = target.type == "document" ? target.id : target.doc;
    if (target.type == "block") r.SourceBlockID = target.block;
    out.push_back(std::move(r));
  }
}

std::vector<RelationRecord> collectCardBoxRelations(const std::vector<CardDeckStore>& stores, std::string_view time) {
  std::vector<RelationRecord> out;
  std::unordered_set<std::string> seen;
  for (const CardDeckStore& s : stores) {
    if (s.Deck.Deleted) continue;
    for (const Card& c : s.Cards) {
      // A deleted copy is passed over before its id enters the set, so the next live copy still
      // counts as the first.
      if (c.Deleted || core::TrimSpace(c.ID).empty()) continue;
      appendCardRelations(c, s.Deck.ID, s.Deck.Name, seen.insert(c.ID).second, time, out);
    }
  }
  return out;
}

core::Status reindexCardRelationsLocked() {
  // A closed index counts as success here, as there are no rows to keep in step;
  // ReindexCardRelations reports it as an error.
  if (!index::IndexOpen()) return {};
  std::vector<CardDeckStore> stores;
  {
    // The lease ends with this block, before the records are built and documents may be read.
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    auto listed = listAllCardDeckStoresTx(*lease);
    if (!listed) return core::Fail(listed.error());
    stores = std::move(*listed);
  }
  const std::string time = index::relationTimeNow();
  const auto records = collectCardBoxRelations(stores, time);
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  return writeFamilyTx(*lease, nullptr, records, time);
}

// A changed card with no live copy left yields no records, but its id is still passed on, so its
// old rows are deleted and none replace them.
core::Status reindexCardRelationsForLocked(const CardChanges& changes) {
  if (!index::IndexOpen() || changes.card_ids.empty()) return {};
  // Each card's live copies in listing order, with the name of the deck holding each.
  struct Copy {
    std::string deck_id, deck_name;
    Card card;
  };
  std::vector<std::string> ids(changes.card_ids.begin(), changes.card_ids.end());
  // Runs parallel to the ids: the copies at one index belong to the id at the same index.
  std::vector<std::vector<Copy>> copies(ids.size());
  {
    auto lease = cardLease();
    if (!lease) return core::Fail(lease.error());
    // Several changed cards often share a deck, so its JSON is parsed once. A deck that is deleted
    // or unreadable is remembered too, as an empty value.
    std::unordered_map<std::string, std::optional<std::string>> deck_names;  // none: not a live deck
    if (auto st = index::Guard([&]() -> core::Status {
          auto deckName = [&](const std::string& deck_id, const std::string& deck_json) -> const std::optional<std::string>& {
            auto it = deck_names.find(deck_id);
            if (it != deck_names.end()) return it->second;
            std::optional<std::string> name;
            if (auto j = core::ParseJSON(deck_json)) {
              if (auto d = DeckFromJSON(*j); d && !d->Deleted) name = normalizeDeckName(d->Name);
            }
            // Returning a reference is sound because an unordered_map keeps its elements in place
            // when it grows.
            return deck_names.emplace(deck_id, std::move(name)).first->second;
          };
          for (std::size_t i = 0; i < ids.size(); ++i) {
            // The order picks the first copy, whose tags and source are written. It has to agree
            // with the listing the full rebuild uses, or the two would write different rows for a
            // card held by several decks.
            auto q = lease->Prepare(
                "SELECT d.id, d.deck_json, c.card_json FROM cards c JOIN card_decks d ON d.id = c.deck_id "
                "WHERE c.card_id = ? AND (d.deleted = 0 OR d.deleted IS NULL) "
                "ORDER BY d.updated_at DESC, d.name ASC, d.id ASC");
            q->bind(1, ids[i]);
            while (q->executeStep()) {
              const std::string deck_id = q->getColumn(0).getString();
              const auto& name = deckName(deck_id, q->getColumn(1).getString());
              // The deck's JSON may carry the deleted mark although the column does not; its
              // copies are left out.
              if (!name) continue;
              auto j = core::ParseJSON(q->getColumn(2).getString());
              if (!j) continue;
              auto card = CardFromJSON(*j);
              if (!card) continue;
              ensureCardAnkiFields(*card);
              copies[i].push_back(Copy{deck_id, *name, std::move(*card)});
            }
          }
          return {};
        }); !st) {
      return st;
    }
  }
  const std::string time = index::relationTimeNow();
  std::vector<RelationRecord> records;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    bool first = true;
    for (const Copy& c : copies[i]) {
      // Skipped copies leave the flag untouched, the same rule as in collectCardBoxRelations.
      if (c.card.Deleted || core::TrimSpace(c.card.ID).empty()) continue;
      appendCardRelations(c.card, c.deck_id, c.deck_name, first, time, records);
      first = false;
    }
  }
  auto lease = cardLease();
  if (!lease) return core::Fail(lease.error());
  return writeFamilyTx(*lease, &ids, records, time);
}

// For callers that do not hold the card-store lock; the rebuild registered below comes in this
// way.
core::Status ReindexCardRelations() {
  if (!index::IndexOpen()) return core::Fail(index::notInitialized());
  CardStoreLock lock(cardStoreMutex());
  return reindexCardRelationsLocked();
}

void RegisterCardRelationRebuild() { index::AddRelationFamilyRebuild("cards", [] { return ReindexCardRelations(); }); }

bool cardExists(std::string_view raw_id) {
  const std::string id = trimmed(raw_id);
  if (id.empty()) return false;
  CardStoreLock lock(cardStoreMutex());
  auto lease = cardLease();
  if (!lease) return false;
  // Only the copies of this card are read: the listing's answer, without loading every deck.
  bool found = false;
  auto st = index::Guard([&]() -> core::Status {
    auto q = lease->Prepare(
        "SELECT d.deck_json, c.card_json FROM cards c JOIN card_decks d ON d.id = c.deck_id "
        "WHERE c.card_id = ? AND (d.deleted = 0 OR d.deleted IS NULL)");
    q->bind(1, id);
    // Stops at the first live copy. A copy whose deck or card cannot be parsed is passed over, and
    // a later one may still answer.
    while (!found && q->executeStep()) {
      auto dj = core::ParseJSON(q->getColumn(0).getString());
      if (!dj) continue;
      auto deck = DeckFromJSON(*dj);
      if (!deck || deck->Deleted) continue;
      auto cj = core::ParseJSON(q->getColumn(1).getString());
      if (!cj) continue;
      auto card = CardFromJSON(*cj);
      // The id inside the JSON must match too, not just the column used to find the row.
      found = card && !card->Deleted && card->ID == id;
    }
    return {};
  });
  // A failed query answers false, just as a missing lease does, so false does not prove that the
  // card is absent.
  return st && found;
}

std::vector<std::string> sourceLocatorTagValues(const core::Json& locator) {
  std::vector<std::string> out;
  if (!locator.is_object()) return out;
  auto it = locator.find("tags");
  if (it != locator.end()) collectLocatorTags(*it, out);
  return out;
}

// The card's own tags come first, then those of its source locator; the relations and cardHasTag
// both see this joined list.
std::vector<std::string> cardTagValues(const Card& card) {
  std::vector<std::string> all = card.Tags;
  for (std::string& t : sourceLocatorTagValues(card.SourceLocator)) all.push_back(std::move(t));
  // normalizeCardTags strips "#", trims and drops repeats ignoring letter case.
  return normalizeCardTags(all);
}

bool cardHasTag(std::string_view tag, const Card& card) {
  const std::string want = stripTagText(tag);
  // A tag that is blank once stripped matches no card, not every card.
  if (want.empty()) return false;
  for (const std::string& v : cardTagValues(card)) {
    if (core::EqualFold(v, want)) return true;
  }
  return false;
}

}  // namespace tarnwick::cards
