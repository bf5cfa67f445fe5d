// The operations on decks and cards. Each takes the card-store lock for its whole length
// (GetCard through ListCards), works on whole deck stores and ends a change by deriving
// the card relations again. A change that touches several decks writes them in one
// transaction: it is stored whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"

namespace tarnwick::cards {

core::Result<CardDeck> EnsureDefaultCardDeck(std::string_view source_type, std::string_view source_id,
                                             std::string_view name, std::string_view source_name,
                                             std::string_view color);
core::Result<CardDeck> CreateCardDeck(CardDeck deck);
core::Result<std::vector<CardDeckSummary>> ListCardDecks();
core::Result<CardDeckSummary> GetCardDeck(std::string_view deck_id);
core::Result<CardDeck> UpdateCardDeck(std::string_view deck_id, std::string_view name);
core::Status DeleteCardDeck(std::string_view deck_id, bool delete_cards);
// DeleteCardDeck of the store's deck, only while the stored deck is still exactly `store`
// (its snapshot in the trash): a card written meanwhile must not go with the deck unseen.
// Otherwise, or when the deck is gone, cardDeckChanged() and nothing changes.
core::Status DeleteCardDeckAsStored(const CardDeckStore& store, bool delete_cards);
core::Error cardDeckChanged();

core::Result<Card> CreateCard(std::vector<std::string> deck_ids, Card card);
core::Result<Card> GetCard(std::string_view card_id);
core::Result<Card> UpdateCard(std::string_view card_id, std::vector<std::string> deck_ids, bool update_decks, Card card);
// Reads the card (its first listed copy), lets `edit` check and change it, and writes it
// back into every live deck that holds a copy, all under the card-store lock, so that a
// revision `edit` checks is the one the write replaces. The new updatedAt is always later
// than the one read. A failure of `edit` writes nothing and is returned.
core::Result<Card> EditCard(std::string_view card_id, const std::function<core::Status(Card&)>& edit);
core::Status DeleteCard(std::string_view card_id, bool delete_review_logs);
core::Status BatchDeleteCards(const std::vector<std::string>& card_ids, bool delete_review_logs);
core::Status MoveCards(const std::vector<std::string>& card_ids, std::string_view source_deck_id,
                       std::string_view target_deck_id);

struct CardQuery {
  std::vector<std::string> ids{};
  std::string deck_id{};
  std::string status{};
  std::string query{};
  std::string tag{};
  int64_t limit = 0;
  int64_t offset = 0;
  // Cards kept after the ordering and before the page is cut (the review queue's due test).
  std::function<bool(const Card&, const CardMemory&)> select{};
};
core::Result<std::vector<Card>> ListCards(const CardQuery& q);
// ListCards of one deck, as the review queue reads it.
core::Result<std::vector<Card>> ListDeckCards(std::string_view deck_id, int64_t limit);

// Follows a tag's rename in every card's tags and source locator; nothing to do (and
// success) while the database is closed.
core::Status RenameCardTagReferences(std::string_view old_name, std::string_view new_name);

// --- no lock ------------------------------------------------------------------------------
CardDeckSummary computeDeckSummary(const CardDeckStore& store, std::string_view now);
CardDeckSummary computeDeckSummary(const CardDeckStore& store);
std::string defaultDeckColor(std::string_view source_type);
int statusRank(std::string_view status);
// Keeps the cards the query selects, in the listing order (status rank, then due time, by
// an exchange sort whose order of equal keys the listings keep), then pages them.
std::vector<Card> filterCards(std::vector<Card> cards, const CardQuery& q);
// The tag list renamed; false when nothing changed (the list is then left as it was).
bool renameCardTagSlice(std::vector<std::string>& tags, std::string_view old_name, std::string_view new_name);
bool renameSourceLocatorTags(core::Json& locator, std::string_view old_name, std::string_view new_name);

}  // namespace tarnwick::cards
