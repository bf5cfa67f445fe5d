// Smart card batches: the cards a client made from one source, sent together and stored
// as an upsert. Each card carries a stable key in its source locator ("smartCardKey"); a
// card whose key the target deck already holds replaces that card instead of adding a
// second one, so sending a batch again updates what it made the first time.
//
// No lock of its own: each store operation takes the card-store lock by itself, so a batch
// is not atomic, and a failure inside the card loop leaves the cards before it written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cards/records.h"
#include "core/error.h"

namespace tarnwick::cards {

inline constexpr std::size_t kMaxSmartBatchCards = 500;
// How many of the deck's cards are read for their keys.
inline constexpr int64_t kSmartBatchKeyScan = 10000;
inline constexpr std::string_view kSmartDeckName = "智闪卡";

struct smartCardBatchRequest {
  std::string DeckID, DeckName, SourceType, SourceID, SourceTitle, Color;
  std::vector<Card> Cards;
};
// Reads the body; a key of the wrong type fails as the JSON reader words it.
core::Result<smartCardBatchRequest> SmartCardBatchRequestFromJSON(const core::Json& body);

struct SmartCardBatchResult {
  CardDeck Deck;             // as found or made before the cards were written
  std::vector<Card> Cards;   // the stored cards, in the order of the request
  int64_t Created = 0, Updated = 0;
  std::vector<Card> Replaced;  // the stored versions the batch's updates replaced
};

// The key of a card: the printed text of sourceLocator.smartCardKey, trimmed ("" when
// absent or null); a number by its shortest decimal form.
std::string smartCardKey(const Card& card);

// Writes the batch, marks every resulting card dirty ("smart-card-batch"), then removes the
// image files that the replaced versions owned and nothing names any more.
core::Result<SmartCardBatchResult> upsertSmartCardBatch(smartCardBatchRequest req);

}  // namespace tarnwick::cards
