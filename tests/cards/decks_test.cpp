/*
 * Runs the deck and card operations against the index database and checks both what they return
 * and what they store. A case builds decks and cards with the fixture's helpers, calls an
 * operation, then reads the result back through Load or plain SQL. Where a case needs exact
 * statuses and due dates, it writes them into the deck store under the store lock. Write failures
 * come from a temporary trigger that has to be dropped again before the case goes on. The order of
 * listings is checked against a simple exchange sort written out in the test.
 */
#include <SQLiteCpp/Database.h>

#include <random>

#include "cards/cards_fixture.h"
#include "cards/review.h"

namespace tarnwick::cards::testing {
namespace {

// The helpers that assert return void, as GoogleTest requires. A failed ASSERT inside one leaves
// only the helper, and the test body carries on.
class DecksTest : public CardsTest {
 protected:
  // Sets the memories of a deck's cards by card id.
  static void SetMemories(const std::string& deck_id, const std::map<std::string, std::pair<std::string, std::string>>& by_card) {
    // Held across load, change and save, so that no other holder of the lock can write between the
    // read and the write and have its change overwritten.
    CardStoreLock lock(cardStoreMutex());
    auto s = loadCardDeckStore(deck_id);
    ASSERT_TRUE(s);
    for (CardMemory& m : s->Memories) {
      auto it = by_card.find(m.CardID);
      // Cards the map doesn't name keep the memory they have.
      if (it == by_card.end()) continue;
      m.Status = it->second.first;
      m.DueAt = it->second.second;
    }
    ASSERT_TRUE(saveCardDeckStore(*s));
  }
  // The listing cases give each card the same text as id and front, so this list shows which cards
  // came back and in what order.
  static std::vector<std::string> Fronts(const std::vector<Card>& cards) {
    std::vector<std::string> out;
    for (const Card& c : cards) out.push_back(c.Front);
    return out;
  }
  // Makes the write connection fail every insert of a card row into the deck.
  static void FailCardInsertsInto(const std::string& deck_id) {
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // A TEMP trigger belongs to the connection that makes it, so it has to be made on the one that
    // writes the cards. RAISE(ABORT) undoes the statement and returns the given text as the error,
    // which the failed-move case looks for.
    lease->db().exec("CREATE TEMP TRIGGER fail_cards BEFORE INSERT ON cards WHEN NEW.deck_id = '" + deck_id +
                     "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
  static void StopFailing() {
    auto lease = index::UseIndex();
    ASSERT_TRUE(lease);
    // IF EXISTS makes the call harmless when no trigger is set. Callers run it before their
    // assertions, so that a failed one can't leave the trigger in place.
    lease->db().exec("DROP TRIGGER IF EXISTS temp.fail_cards");
  }
};

TEST_F(DecksTest, DefaultDeckOfASource) {
  // Type and id are trimmed, which is why the call with "pdf" and "res-1" below finds this same
  // deck. The empty source name falls back to the deck name, and the empty colour to the one for
  // the type.
  auto first = EnsureDefaultCardDeck(" pdf ", " res-1 ", "Book", "", "");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Color, "#1f7a8c");
  EXPECT_EQ(first->SourceName, "Book");
  EXPECT_TRUE(first->IsDefault);
  auto second = EnsureDefaultCardDeck("pdf", "res-1", "Other", "Src", "#000000");
  ASSERT_TRUE(second);
  // The existing deck comes back untouched: the other name, source name and colour of the second
  // call are ignored.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(EnsureDefaultCardDeck("manual", "m-1", "", "", "")->Color, "#475569");
  EXPECT_EQ(EnsureDefaultCardDeck("", "x", "n", "", "").error().message, "sourceType and sourceId required");
  EXPECT_EQ(EnsureDefaultCardDeck("pdf", " ", "n", "", "").error().message, "sourceType and sourceId required");
  // The pdf and manual decks account for two of the three. The repeated call and the two refused
  // ones add no row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_decks"), "3");
}

TEST_F(DecksTest, CreateRenameAndTheUngroupedDeck) {
  auto d = CreateCardDeck(Deck("", "ai"));
  ASSERT_TRUE(d);
  // A blank name gets a default, which also fills the source name.
  EXPECT_EQ(d->Name, "未命名卡包");
  EXPECT_EQ(d->SourceName, "未命名卡包");
  EXPECT_EQ(d->Color, "#be185d");
  EXPECT_TRUE(d->ID.starts_with("deck-"));
  CardDeck same = Deck("again");
  same.ID = d->ID;
  // Creating a deck under an id already in use is refused and doesn't overwrite the deck.
  EXPECT_FALSE(CreateCardDeck(same));

  auto renamed = UpdateCardDeck(d->ID, "  新 卡组 ");
  ASSERT_TRUE(renamed);
  // The new name is trimmed and 卡组 in it becomes 卡包. The deck name of the package follows the
  // rename.
  EXPECT_EQ(renamed->Name, "新 卡包");
  EXPECT_EQ(renamed->AnkiPackage.DeckName, "新 卡包");
  EXPECT_TRUE(isDeckNotFound(UpdateCardDeck("deck-none", "x").error()));

  // SQLite's data_version changes on a connection once another connection has committed to the
  // file. Reading it twice on this separate connection therefore shows whether the rename wrote
  // anything.
  SQLite::Database outside(DBPath().string(), SQLite::OPEN_READONLY);
  const int64_t before = outside.execAndGet("PRAGMA data_version").getInt64();
  // Renaming the ungrouped deck succeeds but changes nothing: the fixed name is returned and no
  // commit is made.
  auto u = UpdateCardDeck("deck-ungrouped", "renamed");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "未归入卡包");
  EXPECT_EQ(outside.execAndGet("PRAGMA data_version").getInt64(), before);
  EXPECT_EQ(DeleteCardDeck("deck-ungrouped", true).error().message, "ungrouped deck cannot be deleted");
  // Deleting a deck that doesn't exist succeeds, so a repeated delete does no harm, whereas the
  // ungrouped deck is refused outright.
  EXPECT_TRUE(DeleteCardDeck("deck-none", false));

  EXPECT_EQ(GetCardDeck("deck-none").error().message, "card deck not found");
  {
    // The braces end the lock's scope before the public calls below.
    CardStoreLock lock(cardStoreMutex());
    auto s = loadCardDeckStore(d->ID);
    // The row stays in the table with its flag set. Reading and renaming must both treat such a
    // deck as missing.
    s->Deck.Deleted = true;
    ASSERT_TRUE(saveCardDeckStore(*s));
  }
  EXPECT_EQ(GetCardDeck(d->ID).error().message, "card deck not found");
  EXPECT_EQ(UpdateCardDeck(d->ID, "x").error().message, "card deck not found");
}

TEST_F(DecksTest, DeletingADeckHandsItsCardsToTheUngroupedDeck) {
  auto deck = MakeDeck("History");
  for (const char* id : {"card-1", "card-2", "card-3"}) MakeCard({deck.ID}, Basic(id, id));
  // Gives card-1 a memory worth keeping and the deck one log row. The memory moves with the card,
  // the log does not.
  ASSERT_TRUE(ReviewCard("card-1", deck.ID, "skilled"));
  // The ungrouped deck already holds card-2: it keeps its own copy, and the delete goes on.
  MakeCard({}, Basic("ungrouped copy", "card-2"));
  ASSERT_TRUE(DeleteCardDeck(deck.ID, false));
  const CardDeckStore u = Load("deck-ungrouped");
  EXPECT_EQ(CardIDs(u), (std::vector<std::string>{"card-1", "card-2", "card-3"}));
  // The old deck id must not linger in the cards, since that deck no longer exists.
  for (const Card& c : u.Cards) EXPECT_EQ(c.DeckIDs, (std::vector<std::string>{"deck-ungrouped"})) << c.ID;
  EXPECT_EQ(u.Cards[1].Front, "ungrouped copy");
  EXPECT_EQ(findCardMemory(u, "card-1")->Status, "mastered");
  // Three and not four: card-2 was in both decks, and only the ungrouped deck's own memory of it
  // remains.
  EXPECT_EQ(u.Memories.size(), 3u);
  EXPECT_TRUE(u.ReviewLogs.empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_decks WHERE id = '" + deck.ID + "'"), "0");
  // Counts the whole table, so the log can't have survived under another deck id either.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_review_logs"), "0");

  auto other = MakeDeck("Gone");
  MakeCard({other.ID}, Basic("with it", "card-9"));
  // With true the cards go with the deck instead of moving to the ungrouped one.
  ASSERT_TRUE(DeleteCardDeck(other.ID, true));
  EXPECT_FALSE(cardExists("card-9"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE card_id = 'card-9'"), "0");
}

TEST_F(DecksTest, CreatingCards) {
  Card suspended = Basic("S");
  suspended.Suspended = true;
  Card made = MakeCard({}, suspended);
  EXPECT_TRUE(made.ID.starts_with("card-"));
  // An empty deck list means the ungrouped deck.
  EXPECT_EQ(made.DeckIDs, (std::vector<std::string>{"deck-ungrouped"}));
  EXPECT_EQ(made.Memory.Status, "paused");
  EXPECT_EQ(made.Memory.Ease, 2.5);
  // A new card is due from the moment it is created.
  EXPECT_EQ(made.Memory.DueAt, made.CreatedAt);
  EXPECT_EQ(MakeCard({}, Basic("N")).Memory.Status, "new");

  auto deck = MakeDeck("Real");
  Card partly = MakeCard({"deck-none", deck.ID}, Basic("P"));
  // The returned card still lists the unknown deck, but a row is written only for the deck that
  // exists, as the query below shows.
  EXPECT_EQ(partly.DeckIDs, (std::vector<std::string>{"deck-none", deck.ID}));
  EXPECT_EQ(Scalar("SELECT group_concat(deck_id) FROM cards WHERE card_id = '" + partly.ID + "'"), deck.ID);

  // A card no deck takes is not created.
  auto nowhere = CreateCard({"deck-none"}, Basic("lost", "card-lost"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(isDeckNotFound(nowhere.error()));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE card_id = 'card-lost'"), "0");
}

TEST_F(DecksTest, UpdatingCards) {
  auto a = MakeDeck("A");
  auto b = MakeDeck("B");
  Card c = MakeCard({a.ID}, Basic("v1", "card-1"));
  // The review sets the interval and the review count to 1, which the updates below must not
  // reset.
  ASSERT_TRUE(ReviewCard("card-1", a.ID, "remember"));

  Card v2 = Basic("v2");
  v2.Suspended = true;
  auto up = UpdateCard("card-1", {a.ID}, true, v2);
  ASSERT_TRUE(up);
  // Suspending changes the status only; interval and review count stay.
  EXPECT_EQ(up->Memory.Status, "paused");
  EXPECT_EQ(up->Memory.IntervalDays, 1);
  EXPECT_EQ(up->Memory.Reviews, 1);
  up = UpdateCard("card-1", {a.ID}, true, Basic("v3"));
  ASSERT_TRUE(up);
  // Lifting the suspension sets the status to "new" and doesn't bring back an earlier one. The
  // interval of 1 shows that the rest of the memory was kept.
  EXPECT_EQ(up->Memory.Status, "new");
  EXPECT_EQ(up->Memory.IntervalDays, 1);

  // Without the flag the card is in both decks and A's copy stays as it was.
  ASSERT_TRUE(UpdateCard("card-1", {b.ID}, false, Basic("v4")));
  EXPECT_EQ(Load(a.ID).Cards.at(0).Front, "v3");
  EXPECT_EQ(Load(b.ID).Cards.at(0).Front, "v4");
  // With it, the card leaves the decks it was in that the list does not name.
  ASSERT_TRUE(UpdateCard("card-1", {b.ID}, true, Basic("v5")));
  EXPECT_EQ(Scalar("SELECT group_concat(deck_id) FROM cards WHERE card_id = 'card-1'"), b.ID);
  EXPECT_TRUE(Load(a.ID).Memories.empty());
  // The card and its memory leave deck A, but the log of its review stays there as history.
  EXPECT_EQ(Load(a.ID).ReviewLogs.size(), 1u);

  // A card no deck holds is written as a creation would.
  auto fresh = UpdateCard("card-new", {}, true, Basic("n"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Memory.Status, "new");
  EXPECT_EQ(CardIDs(Load("deck-ungrouped")), (std::vector<std::string>{"card-new"}));

  // Moving a card to decks that do not exist fails and leaves it where it was.
  auto lost = UpdateCard("card-1", {"deck-none"}, true, Basic("v6"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(Load(b.ID).Cards.at(0).Front, "v5");
  EXPECT_EQ(c.ID, "card-1");
}

TEST_F(DecksTest, DeletingCards) {
  auto a = MakeDeck("A");
  auto b = MakeDeck("B");
  MakeCard({a.ID, b.ID}, Basic("shared", "card-1"));
  MakeCard({a.ID}, Basic("other", "card-2"));
  ASSERT_TRUE(ReviewCard("card-1", b.ID, "fuzzy"));
  // With true the card leaves just one of the two decks that hold it, the one updated last. The
  // far-off date makes that deck B however fast the case runs.
  Exec("UPDATE card_decks SET updated_at = '2999-01-01T00:00:00Z' WHERE id = '" + b.ID + "'");  // the newest
  ASSERT_TRUE(DeleteCard("card-1", true));
  EXPECT_EQ(CardIDs(Load(b.ID)), std::vector<std::string>{});
  // Deleting a card takes its logs in that deck along, unlike an update or a move, which leave
  // them.
  EXPECT_TRUE(Load(b.ID).ReviewLogs.empty());
  EXPECT_EQ(CardIDs(Load(a.ID)), (std::vector<std::string>{"card-1", "card-2"}));
  // An unknown card counts as deleted, so this is no error.
  EXPECT_TRUE(DeleteCard("card-none", false));

  // Puts card-1 back into deck B, so that two decks hold it when the batch runs.
  MakeCard({b.ID}, Basic("again", "card-1"));
  // With false the card goes from every deck that holds it. The unknown id is passed over and
  // doesn't stop the batch.
  ASSERT_TRUE(BatchDeleteCards({"card-1", "card-none"}, false));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE card_id = 'card-1'"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_memories WHERE card_id = 'card-1'"), "0");
  EXPECT_EQ(CardIDs(Load(a.ID)), (std::vector<std::string>{"card-2"}));
}

TEST_F(DecksTest, MovingCardsTakesTheirMemories) {
  auto src = MakeDeck("Source");
  auto dst = MakeDeck("Target");
  for (const char* id : {"card-1", "card-2", "card-3"}) MakeCard({src.ID}, Basic(id, id));
  ASSERT_TRUE(ReviewCard("card-2", src.ID, "skilled"));
  // Ids are trimmed and repeats count once, so the first two name a single move. The unknown id is
  // skipped.
  ASSERT_TRUE(MoveCards({" card-2 ", "card-2", "card-none"}, src.ID, dst.ID));
  const CardDeckStore s = Load(src.ID), t = Load(dst.ID);
  EXPECT_EQ(CardIDs(s), (std::vector<std::string>{"card-1", "card-3"}));
  EXPECT_EQ(MemoryIDs(s), (std::vector<std::string>{"card-1", "card-3"}));
  // The log of card-2 stays with the source deck, while its memory goes along to the target.
  EXPECT_EQ(s.ReviewLogs.size(), 1u);
  EXPECT_EQ(CardIDs(t), (std::vector<std::string>{"card-2"}));
  EXPECT_EQ(t.Cards[0].DeckIDs, (std::vector<std::string>{dst.ID}));
  EXPECT_EQ(findCardMemory(t, "card-2")->Status, "mastered");
  // A missing target is reported as an error instead of taking the card out of its source.
  EXPECT_TRUE(isDeckNotFound(MoveCards({"card-1"}, src.ID, "deck-none").error()));
}

TEST_F(DecksTest, AFailedMoveLeavesBothDecksAsTheyWere) {
  auto src = MakeDeck("Source");
  auto dst = MakeDeck("Target");
  MakeCard({src.ID}, Basic("one", "card-1"));
  MakeCard({src.ID}, Basic("two", "card-2"));
  // Whole stores are kept, so the comparison after the failure covers the deck, cards, memories
  // and logs.
  const CardDeckStore src_before = Load(src.ID), dst_before = Load(dst.ID);
  FailCardInsertsInto(dst.ID);
  auto st = MoveCards({"card-1"}, src.ID, dst.ID);
  // Dropped before the assertions, because a failed ASSERT would leave the case with the trigger
  // still set.
  StopFailing();
  ASSERT_FALSE(st);
  // Makes sure the move failed through the trigger and not for some other reason.
  EXPECT_NE(st.error().message.find("injected failure"), std::string::npos);
  EXPECT_EQ(Load(src.ID), src_before);
  EXPECT_EQ(Load(dst.ID), dst_before);
  EXPECT_TRUE(cardExists("card-1"));

  // The same for a card written into two decks at once: all or nothing.
  FailCardInsertsInto(dst.ID);
  // The source deck would accept the card, so a write made deck by deck could leave card-3 there.
  // The count below shows that it is in neither.
  EXPECT_FALSE(CreateCard({src.ID, dst.ID}, Basic("both", "card-3")));
  StopFailing();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE card_id = 'card-3'"), "0");
}

TEST_F(DecksTest, ListingOrderFiltersAndPaging) {
  auto deck = MakeDeck("Order");
  std::map<std::string, std::pair<std::string, std::string>> memories;
  for (int i = 1; i <= 12; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "L%02d", i);
    MakeCard({deck.ID}, Basic(id, id));
    char due[32];
    // L01 is due on 12 March and L12 on 1 March, so the expected order is the reverse of the order
    // of creation.
    std::snprintf(due, sizeof due, "2026-03-%02dT00:00:00Z", 13 - i);  // the later cards are due first
    memories[id] = {"learning", due};
  }
  MakeCard({deck.ID}, Basic("F", "F"));
  // F is due last and T first, yet F heads the list and T ends it: the status decides before the
  // due date does.
  memories["F"] = {"forgotten", "2099-01-01T00:00:00Z"};
  Card tagged = Basic("T", "T");
  tagged.SourceLocator = core::Json::parse(R"({"tags": [{"name": "Gamma"}]})");
  MakeCard({deck.ID}, tagged);
  memories["T"] = {"mastered", "2026-01-01T00:00:00Z"};
  SetMemories(deck.ID, memories);

  auto all = ListCards(CardQuery{.deck_id = deck.ID});
  ASSERT_TRUE(all);
  std::vector<std::string> want = {"F"};
  for (int i = 12; i >= 1; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "L%02d", i);
    want.push_back(id);
  }
  want.push_back("T");
  EXPECT_EQ(Fronts(*all), want);

  auto page = ListCards(CardQuery{.deck_id = deck.ID, .status = "learning", .limit = 10, .offset = 5});
  ASSERT_TRUE(page);
  // Position 0 of want is F, so the learning cards start at 1. Offset 5 therefore begins at
  // position 6, which is L07, and only seven cards are left for a limit of 10: L07 down to L01.
  EXPECT_EQ(Fronts(*page), (std::vector<std::string>(want.begin() + 6, want.begin() + 13)));
  auto wide = ListCards(CardQuery{.deck_id = deck.ID, .status = "learning", .limit = 50, .offset = 5});
  // The limit of 50 exceeds the 12 matches, so the whole list comes back and the offset is not
  // applied.
  EXPECT_EQ(wide->size(), 12u);
  // An offset past the end gives an empty page and no error, as does an unknown deck below.
  EXPECT_TRUE(ListCards(CardQuery{.deck_id = deck.ID, .limit = 3, .offset = 99})->empty());
  EXPECT_TRUE(ListCards(CardQuery{.deck_id = "deck-none"})->empty());

  // The leading # and the case are ignored, and the tag is found in the card's source locator,
  // where it is stored as an object with a name.
  EXPECT_EQ(Fronts(*ListCards(CardQuery{.tag = "#GAMMA"})), (std::vector<std::string>{"T"}));
  // The search ignores case. L01 to L09 don't contain "l1", and the hits come in listing order.
  EXPECT_EQ(Fronts(*ListCards(CardQuery{.query = "l1"})), (std::vector<std::string>{"L12", "L11", "L10"}));
  // The ids only filter: F comes first although the request names T first.
  EXPECT_EQ(Fronts(*ListCards(CardQuery{.ids = {"T", "F"}})), (std::vector<std::string>{"F", "T"}));
  EXPECT_EQ(GetCard("L03")->DeckIDs, (std::vector<std::string>{deck.ID}));
  EXPECT_EQ(GetCard("nope").error().message, "card not found");
}

// The listing's order of equal keys is the one the plain exchange sort leaves.
TEST_F(DecksTest, FilterCardsKeepsTheExchangeSortOrder) {
  // Swaps only on a strictly smaller key, but a swap can still reorder equal ones. With keys 2,
  // 2', 1 the first pass exchanges 2 and 1, giving 1, 2', 2, where a stable sort would give 1, 2,
  // 2'.
  auto reference = [](std::vector<Card> v) {
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        const int ri = statusRank(v[i].Memory.Status), rj = statusRank(v[j].Memory.Status);
        if (rj < ri || (rj == ri && v[i].Memory.DueAt > v[j].Memory.DueAt)) std::swap(v[i], v[j]);
      }
    }
    return v;
  };
  // The fixed seed makes every run produce the same lists, so a failing round can be repeated.
  std::mt19937 rng(7);
  // The empty status and the unknown "odd" are included so that they must rank as statusRank ranks
  // them.
  const char* statuses[] = {"new", "learning", "", "forgotten", "mastered", "paused", "odd"};
  for (int round = 0; round < 40; ++round) {
    std::vector<Card> cards;
    // Sizes run from 1 to 118 in steps of 3.
    const int n = 1 + round * 3;
    for (int i = 0; i < n; ++i) {
      Card c;
      c.ID = "c" + std::to_string(i);
      c.Memory.Status = statuses[rng() % 7];
      // Odd rounds draw from three dates and so have many ties. Even rounds spread over up to 1000
      // values, compared as text: "2026-10" sorts before "2026-9".
      c.Memory.DueAt = round % 2 ? "2026-01-0" + std::to_string(rng() % 3) : "2026-" + std::to_string(rng() % 1000);
      cards.push_back(std::move(c));
    }
    std::vector<std::string> got, want;
    // The empty query filters nothing out. The ids number the cards by their first position, so
    // comparing ids also checks the order of ties.
    for (const Card& c : filterCards(cards, {})) got.push_back(c.ID);
    for (const Card& c : reference(cards)) want.push_back(c.ID);
    ASSERT_EQ(got, want) << "round " << round;
  }
  // Lists in falling order, with repeats, some longer than the chains the fast passes take.
  for (int n : {3, 40, 300, 700}) {
    std::vector<Card> cards;
    for (int i = 0; i < n; ++i) {
      Card c;
      c.ID = "c" + std::to_string(i);
      c.Memory.Status = i % 5 == 0 ? "new" : "learning";
      char due[16];
      // Zero padding makes text order equal number order. For n = 40 the values begin 13, 13, 12,
      // 12, 12, so equal dates stand together in a falling list.
      std::snprintf(due, sizeof due, "%06d", (n - i) / 3);
      c.Memory.DueAt = due;
      cards.push_back(std::move(c));
    }
    std::vector<std::string> got, want;
    for (const Card& c : filterCards(cards, {})) got.push_back(c.ID);
    for (const Card& c : reference(cards)) want.push_back(c.ID);
    ASSERT_EQ(got, want) << "falling " << n;
  }
  // Lists in order with repeats, but for a few cards out of place: the sort may stop early
  // only once nothing is left to exchange.
  for (int n : {2, 50, 600}) {
    std::vector<Card> cards;
    for (int i = 0; i < n; ++i) {
      Card c;
      c.ID = "c" + std::to_string(i);
      c.Memory.Status = "new";
      char due[16];
      // Four cards in a row share a date: 0 to 3 get 000000, 4 to 7 get 000001.
      std::snprintf(due, sizeof due, "%06d", i / 4);
      c.Memory.DueAt = due;
      cards.push_back(std::move(c));
    }
    std::vector<Card> sorted = cards;
    for (int moved = 0; moved < 3; ++moved) {
      std::vector<Card> v = sorted;
      // The first variant stays in order, the second exchanges two cards, and the third also
      // rotates a stretch. Both indexes may turn out equal, in which case the exchange does
      // nothing.
      if (moved > 0) std::swap(v[rng() % n], v[rng() % n]);
      // The new start is at most n - 1, which is also the end of the range, so it is valid for
      // std::rotate. The last card is left out and keeps its place.
      if (moved > 1) std::rotate(v.begin(), v.begin() + (rng() % n), v.begin() + (n - 1));
      std::vector<std::string> got, want;
      for (const Card& c : filterCards(v, {})) got.push_back(c.ID);
      for (const Card& c : reference(v)) want.push_back(c.ID);
      ASSERT_EQ(got, want) << "nearly in order " << n << " " << moved;
    }
  }
}

TEST_F(DecksTest, TagRenamesFollowIntoCards) {
  Card c = Basic("Q", "card-1");
  c.Tags = {"a", "B", "c"};
  // The tags here are a "#A" that must match the plain name and a number that must survive as
  // text.
  c.SourceLocator = core::Json::parse(R"({"tags": ["#A", 5], "other": 1})");
  MakeCard({}, c);
  Card untouched = Basic("U", "card-2");
  untouched.Tags = {"z"};
  auto deck = MakeDeck("Other");
  MakeCard({deck.ID}, untouched);
  // Kept to show that a deck without the renamed tag is not written again.
  const std::string other_updated = Scalar("SELECT updated_at FROM card_decks WHERE id = '" + deck.ID + "'");
  ASSERT_TRUE(RenameCardTagReferences("#a", " b "));
  const Card got = Load("deck-ungrouped").Cards.at(0);
  // "a" becomes "b" and then meets the "B" already there. Tags are compared without case, so one
  // of the two remains.
  EXPECT_EQ(got.Tags, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got.SourceLocator["tags"], core::Json::parse(R"(["b", "5"])"));
  EXPECT_EQ(Scalar("SELECT updated_at FROM card_decks WHERE id = '" + deck.ID + "'"), other_updated);
  // A change of case alone, like the empty name below, is accepted as a success and not reported
  // as an error.
  EXPECT_TRUE(RenameCardTagReferences("x", "X"));
  EXPECT_TRUE(RenameCardTagReferences("", "y"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'tag_card' AND source_id = 'a'"), "0");
  // The relation moves to the new name along with the card. There is one row, although the card
  // had both "a" and "B".
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'tag_card' AND source_id = 'b'"), "1");
}

TEST_F(DecksTest, Summaries) {
  auto deck = MakeDeck("Sum");
  for (const char* id : {"card-1", "card-2", "card-3"}) MakeCard({deck.ID}, Basic(id, id));
  SetMemories(deck.ID, {{"card-1", {"mastered", "2999-01-01T00:00:00Z"}},
                        {"card-2", {"learning", "2999-01-01T00:00:00Z"}},
                        {"card-3", {"learning", "2000-01-01T00:00:00Z"}}});
  // Reviews a card the deck doesn't hold. That gives the deck a last review time, while the totals
  // below still count three cards.
  ASSERT_TRUE(ReviewCard("card-gone", deck.ID, "remember"));
  auto s = GetCardDeck(deck.ID);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalCards, 3);
  // One of three cards is mastered: 33.33 percent, rounded to one decimal.
  EXPECT_EQ(s->MasteryRate, 33.3);
  // Only card-3 has a due date in the past; the other two are due in 2999.
  EXPECT_EQ(s->DueToday, 1);
  EXPECT_FALSE(s->LastReviewedAt.empty());
  auto empty = GetCardDeck(MakeDeck("Empty").ID);
  // An empty deck reports 0, so the rate must not be computed by dividing by its card count.
  EXPECT_EQ(empty->MasteryRate, 0);
  EXPECT_EQ(empty->TotalCards, 0);
  auto listed = ListCardDecks();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  const std::string json = EncodeRecord(ToJSON(*s));
  // Compares the encoded text and not parsed values, so the order of the keys is checked as well.
  EXPECT_NE(json.find(R"("totalCards":3,"dueToday":1,"masteryRate":33.3,"lastReviewedAt")"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cards::testing
