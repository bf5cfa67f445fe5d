/*
 * Turns a JSON request into stored cards in one deck. The parsed request goes through checks that
 * write nothing, then a deck is looked up or made, and that deck's cards are listed into a map
 * from key to card. The map decides for each incoming card whether it updates or creates, and it
 * is refreshed after each write so that later cards see earlier ones. Dirty marks and the image
 * clean-up follow once the whole loop has succeeded.
 */
#include "cards/smart_batch.h"

#include <unordered_map>
#include <utility>

#include "cards/card_assets.h"
#include "cards/decks.h"
#include "core/json_fields.h"
#include "core/unicode.h"
#include "index/database_rows.h"

namespace tarnwick::cards {

namespace {

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

core::Result<smartCardBatchRequest> SmartCardBatchRequestFromJSON(const core::Json& body) {
  smartCardBatchRequest req;
  for (auto [key, field] : {std::pair{"deckId", &req.DeckID}, std::pair{"deckName", &req.DeckName},
                            std::pair{"sourceType", &req.SourceType}, std::pair{"sourceId", &req.SourceID},
                            std::pair{"sourceTitle", &req.SourceTitle}, std::pair{"color", &req.Color}}) {
    if (auto st = core::ReadText(body, key, *field); !st) return core::Fail(st.error());
  }
  const core::Json* cards = core::FindKeyFold(body, "cards");
  // An absent or null list parses as no cards, and the upsert then turns it down with "cards
  // required".
  if (cards == nullptr || cards->is_null()) return req;
  if (!cards->is_array()) return core::WrongJSONType(*cards, "cards", "[]Card");
  req.Cards.reserve(cards->size());
  for (const core::Json& c : *cards) {
    // A null entry is read as if it were an empty object.
    auto card = CardFromJSON(c.is_null() ? core::Json::object() : c);
    if (!card) return core::Fail(card.error());
    req.Cards.push_back(std::move(*card));
  }
  return req;
}

std::string smartCardKey(const Card& card) {
  const core::Json* key = core::FindKeyFold(card.SourceLocator, "smartCardKey");
  if (key == nullptr) return {};
  return trimmed(core::PlainText(*key));
}

core::Result<SmartCardBatchResult> upsertSmartCardBatch(smartCardBatchRequest req) {
  // Trimmed before the checks, so a type or ID of white space alone counts as missing.
  req.SourceType = trimmed(req.SourceType);
  req.SourceID = trimmed(req.SourceID);
  req.SourceTitle = trimmed(req.SourceTitle);
  if (req.SourceType.empty() || req.SourceID.empty()) return core::Fail("sourceType and sourceId required");
  if (req.Cards.empty()) return core::Fail("cards required");
  if (req.Cards.size() > kMaxSmartBatchCards) return core::Fail("too many cards");

  SmartCardBatchResult out;
  // A given ID must be found: a failed lookup ends the batch, and the request's deck name and
  // colour go unused.
  if (const std::string deck_id = trimmed(req.DeckID); !deck_id.empty()) {
    auto found = GetCardDeck(deck_id);
    if (!found) return core::Fail(found.error());
    out.Deck = std::move(found->Deck);
  } else {
    // The first non-empty name is taken: with a DeckName of spaces and a SourceTitle of "Biology",
    // "Biology" is passed on.
    std::string name = trimmed(req.DeckName);
    if (name.empty()) name = req.SourceTitle;
    if (name.empty()) name = kSmartDeckName;
    auto made = EnsureDefaultCardDeck(req.SourceType, req.SourceID, name, req.SourceTitle, trimmed(req.Color));
    if (!made) return core::Fail(made.error());
    out.Deck = std::move(*made);
  }

  CardQuery q;
  q.deck_id = out.Deck.ID;
  q.limit = kSmartBatchKeyScan;
  auto listed = ListCards(q);
  if (!listed) return core::Fail(listed.error());
  // The later of two listed cards with one key wins.
  std::unordered_map<std::string, Card> by_key;
  for (Card& c : *listed) {
    if (std::string key = smartCardKey(c); !key.empty()) by_key.insert_or_assign(std::move(key), std::move(c));
  }

  const std::vector<std::string> target = {out.Deck.ID};
  out.Cards.reserve(req.Cards.size());
  for (Card& card : req.Cards) {
    const std::string key = smartCardKey(card);
    if (key.empty()) return core::Fail("sourceLocator.smartCardKey required");
    // The batch's source overrides whatever the card carried, while its title only fills a blank
    // one.
    card.SourceType = req.SourceType;
    card.SourceID = req.SourceID;
    if (core::TrimSpace(card.SourceTitle).empty()) card.SourceTitle = req.SourceTitle;
    core::Result<Card> stored;
    if (auto it = by_key.find(key); it != by_key.end()) {
      // Copied before the map entry is overwritten below, since the clean-up needs the old
      // version.
      out.Replaced.push_back(it->second);
      stored = UpdateCard(it->second.ID, target, false, std::move(card));
      if (!stored) return core::Fail(stored.error());
      ++out.Updated;
    } else {
      stored = CreateCard(target, std::move(card));
      if (!stored) return core::Fail(stored.error());
      ++out.Created;
    }
    // Lets a key repeated within the batch find its first card: two new cards with key "a" give
    // Created 1 and Updated 1, with the first version in Replaced. It copies, so it must precede
    // the move below.
    by_key.insert_or_assign(key, *stored);
    out.Cards.push_back(std::move(*stored));
  }
  // The cards are already stored here, so the marking's result is dropped and cannot fail the
  // batch.
  std::vector<index::DatabaseEntityMark> marks;
  marks.reserve(out.Cards.size());
  for (const Card& c : out.Cards) marks.push_back({"", c.ID, "card", "smart-card-batch"});
  (void)index::MarkDatabaseEntitiesDirty(marks);
  // After the marks, so that a failed clean-up never loses them.
  if (auto st = cleanupCardAssetsAfterPermanentDelete(out.Replaced); !st) return core::Fail(st.error());
  return out;
}

}  // namespace tarnwick::cards
