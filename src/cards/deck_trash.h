// Card decks in the trash. The trash sits below the card store (the asset clean-up asks it
// which trashed decks still name an image), so the deck kind registers its handlers with
// the trash like the other kinds whose stores sit above it.
//
// An entry of kind "cardDeck" holds the deck's whole store and whether its cards went with
// it: {"store": CardDeckStore, "deleteCards": bool}.
#pragma once

#include <string_view>

#include "cards/records.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::cards {

struct cardDeckTrashSnapshot {
  CardDeckStore Store;
  bool DeleteCards = false;
};
core::OrderedJson ToJSON(const cardDeckTrashSnapshot& v);
// Fails when the payload holds no deck store of the record's shape.
core::Result<cardDeckTrashSnapshot> cardDeckTrashSnapshotFromJSON(const core::Json& payload);

// Moves the deck into the trash as one journaled "delete": its store is snapshot into an
// entry, then the deck is deleted, with its cards or with them moved to the ungrouped deck.
// The ungrouped deck fails with "ungrouped deck cannot be deleted" and leaves no entry. A
// deck written between the snapshot and the deletion stays, and so does what was written
// (cardDeckChanged(), the entry taken out again): nothing leaves with it unseen.
core::Status trashCardDeck(std::string_view deck_id, bool delete_cards);

// The deck of the id can be read, one marked deleted included; false for a blank id.
bool cardDeckExists(std::string_view deck_id);

// Registers the "cardDeck" kind with the trash (plan, restore, purge); once per process,
// before the start-up replay of pending trash operations.
void RegisterCardDeckTrashKind();

}  // namespace tarnwick::cards
