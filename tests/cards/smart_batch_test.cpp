// Smart card batches: the upsert by key, its limits, the target deck and the dirty marks.
#include <gtest/gtest.h>

#include <algorithm>

#include "cards/smart_batch.h"
#include "cards/cards_fixture.h"

namespace tarnwick::cards::testing {
namespace {

using core::Json;

// Builds the requests for the tests below. A card is known by the smartCardKey in its source
// locator, not by its id, so the helpers set the key and leave the id to the store.
class SmartBatchTest : public CardsTest {
 protected:
  // The key is taken as JSON so that a test can send text or a number. An empty title leaves the
  // card to take the title of the request.
  static Card Keyed(Json key, std::string front, std::string title = "") {
    Card c = Basic(std::move(front));
    c.SourceLocator = Json{{"smartCardKey", std::move(key)}};
    c.SourceTitle = std::move(title);
    return c;
  }
  // The blanks around type, id and title are deliberate: the stored cards must show them trimmed.
  // Without a deck id the batch finds or makes a deck named after the source title.
  static smartCardBatchRequest Batch(std::vector<Card> cards, std::string deck_id = "") {
    smartCardBatchRequest r;
    r.DeckID = std::move(deck_id);
    r.SourceType = " note ";
    r.SourceID = " doc-1 ";
    r.SourceTitle = " Source ";
    r.Cards = std::move(cards);
    return r;
  }
  static std::vector<std::string> IDs(const std::vector<Card>& cards) {
    std::vector<std::string> out;
    for (const Card& c : cards) out.push_back(c.ID);
    return out;
  }
};

TEST_F(SmartBatchTest, SecondSendUpdatesTheSameCards) {
  auto first = upsertSmartCardBatch(Batch({Keyed("k1", "one"), Keyed(12, "two", "Own title")}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Created, 2);
  EXPECT_EQ(first->Updated, 0);
  EXPECT_EQ(first->Deck.Name, "Source");
  EXPECT_EQ(first->Cards[0].SourceType, "note");
  EXPECT_EQ(first->Cards[0].SourceID, "doc-1");
  EXPECT_EQ(first->Cards[0].SourceTitle, "Source");
  EXPECT_EQ(first->Cards[1].SourceTitle, "Own title");

  // The number 12 and the text " 12 " are one key.
  Card again = Keyed(" 12 ", "two, changed");
  // Neither this id nor the "pdf" below may win: the key picks the stored card, whose id is kept,
  // and the source type comes from the request.
  again.ID = "ignored-id";
  again.SourceType = "pdf";
  auto second = upsertSmartCardBatch(Batch({Keyed("k1", "one, changed"), again}));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->Created, 0);
  EXPECT_EQ(second->Updated, 2);
  // The second request names no deck either, so equal ids also show that it reached the deck made
  // by the first one.
  EXPECT_EQ(IDs(second->Cards), IDs(first->Cards));
  EXPECT_EQ(second->Cards[1].Front, "two, changed");
  EXPECT_EQ(second->Cards[1].SourceType, "note");
  EXPECT_EQ(second->Replaced.size(), 2u);
  EXPECT_EQ(Load(first->Deck.ID).Cards.size(), 2u);

  // Card ids end in a random part: the rows come in id order, whichever card that puts first.
  std::vector<index::testing::Row> marks{{first->Cards[0].ID, "card", "", "smart-card-batch"},
                                         {first->Cards[1].ID, "card", "", "smart-card-batch"}};
  std::sort(marks.begin(), marks.end());
  // Two sends wrote each card twice, yet there is one mark per card, not four rows.
  EXPECT_EQ(Rows("SELECT entity_id, entity_type, database_id, dirty_reason FROM dirty_entities ORDER BY entity_id"),
            marks);
}

// The second card must see the one stored just before it in the same batch. Keys looked up only
// once at the start would create two cards. The result still lists an entry for each card sent,
// here the same id twice.
TEST_F(SmartBatchTest, OneKeyTwiceInABatchCreatesThenUpdates) {
  auto done = upsertSmartCardBatch(Batch({Keyed("k", "a"), Keyed("k", "b")}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Created, 1);
  EXPECT_EQ(done->Updated, 1);
  ASSERT_EQ(done->Cards.size(), 2u);
  EXPECT_EQ(done->Cards[0].ID, done->Cards[1].ID);
  EXPECT_EQ(Load(done->Deck.ID).Cards.at(0).Front, "b");
}

TEST_F(SmartBatchTest, RefusalsComeBeforeAnyWrite) {
  // One card over the limit. The shared key does no harm, as the count is refused before any key
  // is looked at.
  std::vector<Card> many(kMaxSmartBatchCards + 1, Keyed("k", "x"));
  struct Case {
    smartCardBatchRequest req;
    std::string error;
  };
  smartCardBatchRequest no_source = Batch({Keyed("k", "x")});
  no_source.SourceID = "  ";
  std::vector<Case> cases = {
      {no_source, "sourceType and sourceId required"},
      {Batch({}), "cards required"},
      {Batch(many), "too many cards"},
      {Batch({Keyed("k", "x")}, "no-such-deck"), "card deck not found"},
  };
  for (Case& c : cases) {
    auto r = upsertSmartCardBatch(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards"), "0");
  // Also shows that a refused request leaves no new deck behind, though three of the four name
  // none and would otherwise have one made.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_decks"), "1");  // the ungrouped deck alone

  // A card without a key ends the batch there: the cards before it stay, unmarked.
  Card keyless = Basic("no key");
  // A null key counts as missing; it is not turned into text and used as a key.
  keyless.SourceLocator = Json{{"smartCardKey", nullptr}};
  auto r = upsertSmartCardBatch(Batch({Keyed("k", "kept"), keyless}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sourceLocator.smartCardKey required");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards"), "1");
  // Marks are written only once the whole batch has gone through, so the card kept above has none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dirty_entities"), "0");

  std::vector<Card> full;
  // Each card needs a key of its own here: repeated keys would count as updates and Created would
  // fall short of 500.
  for (std::size_t i = 0; i < kMaxSmartBatchCards; ++i) full.push_back(Keyed("f" + std::to_string(i), "x"));
  auto at_limit = upsertSmartCardBatch(Batch(full));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->Created, 500);
}

TEST_F(SmartBatchTest, TargetDeckAndWhichStoredKeysCount) {
  smartCardBatchRequest unnamed = Batch({Keyed("k", "x")});
  // A blank title cannot name a deck, so the fixed name is used instead.
  unnamed.SourceTitle = " ";
  auto made = upsertSmartCardBatch(unnamed);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Deck.Name, kSmartDeckName);

  // A key held only by another deck, or by a deleted card, does not match.
  const CardDeck other = MakeDeck("Other");
  auto there = upsertSmartCardBatch(Batch({Keyed("k", "y")}, other.ID));
  ASSERT_TRUE(there);
  EXPECT_EQ(there->Created, 1);
  // The same key and source now exist in two decks as two cards, because the lookup stays inside
  // the target deck.
  EXPECT_NE(there->Cards[0].ID, made->Cards[0].ID);
  ASSERT_TRUE(DeleteCard(there->Cards[0].ID, false));
  auto anew = upsertSmartCardBatch(Batch({Keyed("k", "z")}, other.ID));
  ASSERT_TRUE(anew);
  // The card deleted above is not brought back or updated; the key is free again and makes a new
  // card.
  EXPECT_EQ(anew->Created, 1);
}

}  // namespace
}  // namespace tarnwick::cards::testing
