// The card relation family of the relation index: "card_deck" (a deck holds a card),
// "card_source" (a card points at what it was made from), "note_card" (a note or block
// points at a card made from it) and "tag_card" (a tag is on a card).
//
// The whole family is a function of the deck stores. The full rebuild derives it from every
// live store; after a write, only the cards whose rows the write changed (or whose first
// copy in listing order may have moved) are derived again, from the copies the tables hold
// of those cards, so a one-card change costs the same in a workspace of any size. Both
// leave the same rows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cards/deck_store.h"
#include "cards/records.h"
#include "index/relation_store.h"

namespace tarnwick::cards {

inline const std::vector<std::string> kCardRelationTypes = {"card_deck", "card_source", "note_card", "tag_card"};

// The caller holds the card-store lock. Nothing (and success) while the database is closed.
core::Status reindexCardRelationsLocked();
// The same for the cards of `changes` alone.
core::Status reindexCardRelationsForLocked(const CardChanges& changes);
// Takes the card-store lock; "index not initialized" while the database is closed.
core::Status ReindexCardRelations();
// Makes the workspace rebuild re-derive the card family after its own families.
void RegisterCardRelationRebuild();

// True when a live deck holds a live card with exactly this (trimmed) id. Takes the lock;
// false on any failure.
bool cardExists(std::string_view card_id);

// --- derivation (pure, apart from the document test of rule 4) ---------------------------
struct CardSourceTarget {
  std::string type, id, doc, block;
};
std::string locatorString(const core::Json& locator, std::string_view key);
std::string cardRelationTitle(const Card& card);
core::Json cardSourceMetadata(const Card& card);
std::string noteMindmapRelationCardID(std::string_view mindmap_id, std::string_view node_id);
CardSourceTarget cardBoxSourceTarget(const Card& card);
// One card's records: its "card_deck" record for each deck in `decks` (deck id, deck name),
// then, with `first`, its tag, source and note records.
void appendCardRelations(const Card& card, std::string_view deck_id, std::string_view deck_name, bool first,
                         std::string_view time, std::vector<index::RelationRecord>& out);
std::vector<index::RelationRecord> collectCardBoxRelations(const std::vector<CardDeckStore>& stores,
                                                           std::string_view time);

// The tag values of a card: its tags, then those of its source locator, cleaned.
std::vector<std::string> sourceLocatorTagValues(const core::Json& locator);
std::vector<std::string> cardTagValues(const Card& card);
bool cardHasTag(std::string_view tag, const Card& card);

}  // namespace tarnwick::cards
