/*
 * Tests how whole deck stores are kept in the database: start-up, load and save, listing, export
 * and restore, the JSON form, and a closed database. A store is one deck with its cards, memories
 * and review logs, and it is saved and loaded as a unit. Many tests change the tables with plain
 * SQL to make states the store functions would not write, such as broken JSON or chosen times, and
 * then go back through those functions. Functions that work on a loaded store are called with the
 * card store lock held.
 */
#include <SQLiteCpp/Database.h>

#include "cards/cards_fixture.h"
#include "cards/review.h"

namespace tarnwick::cards::testing {
namespace {

class DeckStoreTest : public CardsTest {
 protected:
  // Rises whenever another connection commits to the file.
  int64_t DataVersion(SQLite::Database& outside) const {
    // Two values can be compared only when both come from the same connection, so a test keeps its
    // outside connection open between the readings.
    return outside.execAndGet("PRAGMA data_version").getInt64();
  }
};

// The fixture has already started the store once, so the first rows read here come from that start
// and the later call is a second one.
TEST_F(DeckStoreTest, StartUpMakesTheUngroupedDeckOnceAndThenWritesNothing) {
  auto rows = Rows(
      "SELECT id, name, source_type, source_id, source_name, is_default, color, IFNULL(deleted, 0) FROM card_decks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (index::testing::Row{"deck-ungrouped", "未归入卡包", "manual", "ungrouped", "未归入卡包", "1", "#64748b", "0"}));
  // The spaces show that a load trims the id.
  const CardDeckStore s = Load(" deck-ungrouped ");
  EXPECT_EQ(s.Deck.ID, "deck-ungrouped");
  EXPECT_EQ(s.SchemaVersion, 2);
  EXPECT_EQ(s.Deck.AnkiPackage.DeckName, "未归入卡包");

  // A second connection is needed because the counter does not move for commits made on the
  // connection that reads it.
  SQLite::Database outside(DBPath().string(), SQLite::OPEN_READONLY);
  const int64_t before = DataVersion(outside);
  ASSERT_TRUE(InitCardStore());
  // An equal value means the second start committed nothing, not even a new update time on the
  // deck.
  EXPECT_EQ(DataVersion(outside), before);
}

TEST_F(DeckStoreTest, StartUpRenamesTheOlderLabelAndStopsOnADamagedDeck) {
  // The label is held both in a column and inside the deck's JSON, so the older one is put in both
  // and both are checked after the start.
  Exec("UPDATE card_decks SET name = '未分组', deck_json = json_set(deck_json, '$.name', '未分组', '$.sourceName', '未分组')");
  ASSERT_TRUE(InitCardStore());
  EXPECT_EQ(Scalar("SELECT name || '|' || source_name FROM card_decks WHERE id = 'deck-ungrouped'"), "未归入卡包|未归入卡包");
  EXPECT_EQ(Load("deck-ungrouped").Deck.SourceName, "未归入卡包");

  // Gives the ungrouped deck a card, so the count below would show it if start-up had replaced the
  // damaged deck with a new one.
  MakeCard({}, Basic("kept"));
  Exec("UPDATE card_decks SET deck_json = '{broken' WHERE id = 'deck-ungrouped'");
  auto st = InitCardStore();
  // A deck that cannot be read is not treated as a missing one: start-up fails and leaves both the
  // row and the card as they were.
  ASSERT_FALSE(st);
  EXPECT_EQ(Scalar("SELECT deck_json FROM card_decks WHERE id = 'deck-ungrouped'"), "{broken");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE deck_id = 'deck-ungrouped'"), "1");
}

TEST_F(DeckStoreTest, LoadAndSaveWholeStores) {
  // Held for the whole test, as the load and save functions here do not take it themselves.
  CardStoreLock lock(cardStoreMutex());
  auto missing = loadCardDeckStore("deck-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isDeckNotFound(missing.error()));

  CardDeckStore s;
  // The save fills in the version on the caller's own store, so 0 must read 2 afterwards.
  s.SchemaVersion = 0;
  s.Deck.ID = "deck-a";
  s.Deck.Name = "A";
  s.Deck.SourceType = "  ";
  s.Deck.Color = "";
  s.Deck.SourceName = " x ";
  ASSERT_TRUE(saveCardDeckStore(s));
  EXPECT_EQ(s.SchemaVersion, 2);
  // Blank text is stored as NULL in the columns, while other text keeps its spaces. The type "  ",
  // the unset source id and the empty color each quote as NULL, and " x " stays as it is, which
  // joined together gives NULLNULL' x 'NULL.
  EXPECT_EQ(Scalar("SELECT quote(source_type) || quote(source_id) || quote(source_name) || quote(color) FROM card_decks "
                   "WHERE id = 'deck-a'"),
            "NULLNULL' x 'NULL");
  EXPECT_NE(Scalar("SELECT deck_json FROM card_decks WHERE id = 'deck-a'").find(R"("sourceName":" x ")"), std::string::npos);
  auto back = loadCardDeckStore("deck-a");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Cards.empty() && back->Memories.empty() && back->ReviewLogs.empty());
  EXPECT_EQ(back->SchemaVersion, 2);
  EXPECT_EQ(back->UpdatedAt, s.UpdatedAt);

  // Two cards with one id: the save fails and the stored rows stay.
  Card c = Basic("one", "card-1");
  s.Cards = {c};
  // Has no time of its own, so its column must take the update time of the store it is saved with.
  CardMemory bare;
  bare.CardID = "card-1";
  s.Memories = {bare};
  ASSERT_TRUE(saveCardDeckStore(s));
  EXPECT_EQ(Scalar("SELECT updated_at FROM card_memories WHERE card_id = 'card-1'"), s.UpdatedAt);
  s.Cards = {c, Basic("two", "card-1")};
  // Cleared so that a save that got partly through would show: it would have removed the stored
  // memory, and the count below would be 0.
  s.Memories.clear();
  EXPECT_FALSE(saveCardDeckStore(s));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards WHERE deck_id = 'deck-a'"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM card_memories WHERE deck_id = 'deck-a'"), "1");

  // A damaged card row is skipped on load and dropped by the next save.
  Exec("INSERT INTO cards (deck_id, card_id, card_json) VALUES ('deck-a', 'card-bad', '[oops')");
  auto with_bad = loadCardDeckStore("deck-a");
  ASSERT_TRUE(with_bad);
  EXPECT_EQ(CardIDs(*with_bad), (std::vector<std::string>{"card-1"}));
  // A save writes the store as loaded, and the damaged row was not part of it. Loading alone
  // leaves the row in place.
  ASSERT_TRUE(saveCardDeckStore(*with_bad));
  EXPECT_EQ(Scalar("SELECT group_concat(card_id) FROM cards WHERE deck_id = 'deck-a'"), "card-1");
}

// Five decks exist, counting the ungrouped one, and three must be listed: deck-c is marked deleted
// and deck-d has unreadable JSON.
TEST_F(DeckStoreTest, ListingSkipsDeletedAndDamagedDecksNewestFirst) {
  CardStoreLock lock(cardStoreMutex());
  for (const char* id : {"deck-b", "deck-a", "deck-c", "deck-d"}) {
    CardDeckStore s;
    s.Deck.ID = id;
    s.Deck.Name = id;
    s.Deck.Deleted = std::string(id) == "deck-c";
    ASSERT_TRUE(saveCardDeckStore(s));
  }
  // Sets the order by hand, since decks saved within one second could share a time. The JSON
  // inside the deck is not changed, so the listing has to sort by the column.
  Exec("UPDATE card_decks SET updated_at = '2030-01-01T00:00:00Z' WHERE id = 'deck-b'");
  Exec("UPDATE card_decks SET deck_json = 'nope' WHERE id = 'deck-d'");
  Exec("UPDATE card_decks SET updated_at = '2000-01-01T00:00:00Z' WHERE id = 'deck-ungrouped'");
  auto listed = listAllCardDeckStores();
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.Deck.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"deck-b", "deck-a", "deck-ungrouped"}));
}

// Exports a deck, deletes it, and restores it from the export while traces of its card lie in the
// ungrouped deck.
TEST_F(DeckStoreTest, ExportAndRestoreWithTakeBack) {
  auto deck = MakeDeck("Physics");
  Card x = MakeCard({deck.ID}, Basic("X", "card-x"));
  ASSERT_TRUE(ReviewCard("card-x", deck.ID, "remember"));
  // Taken after the review, so there are memories and a review log to bring back.
  auto snapshot = ExportCardDeckStore(deck.ID);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(DeleteCardDeck(deck.ID, false));
  MakeCard({}, Basic("Y", "card-y"));
  {
    CardStoreLock lock(cardStoreMutex());
    auto u = loadCardDeckStore("deck-ungrouped");
    ASSERT_TRUE(u);
    ReviewLog lx, ly;
    lx.ID = "review-x";
    lx.CardID = "card-x";
    ly.ID = "review-y";
    ly.CardID = "card-y";
    // Replaces the logs with one for each card, so it is known exactly what the restore may take
    // and what it must leave.
    u->ReviewLogs = {lx, ly};
    ASSERT_TRUE(saveCardDeckStore(*u));
  }
  // Passing true takes back what belongs to the restored cards: of the two logs review-x and
  // review-y, only review-y stays in the ungrouped deck, together with card-y and its memory.
  ASSERT_TRUE(RestoreCardDeckStore(true, *snapshot));
  const CardDeckStore u = Load("deck-ungrouped");
  EXPECT_EQ(CardIDs(u), (std::vector<std::string>{"card-y"}));
  EXPECT_EQ(MemoryIDs(u), (std::vector<std::string>{"card-y"}));
  ASSERT_EQ(u.ReviewLogs.size(), 1u);
  EXPECT_EQ(u.ReviewLogs[0].ID, "review-y");
  CardDeckStore restored = Load(deck.ID);
  EXPECT_EQ(restored.Cards, snapshot->Cards);
  EXPECT_EQ(restored.Memories, snapshot->Memories);
  EXPECT_EQ(restored.ReviewLogs, snapshot->ReviewLogs);
  // The deck record is compared as well, so a restore that brought back the cards but altered the
  // deck would fail.
  EXPECT_EQ(restored.Deck, snapshot->Deck);
  EXPECT_TRUE(cardExists("card-x"));

  // A deck marked deleted still exports.
  {
    CardStoreLock lock(cardStoreMutex());
    restored.Deck.Deleted = true;
    ASSERT_TRUE(saveCardDeckStore(restored));
  }
  auto again = ExportCardDeckStore(deck.ID);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Deck.Deleted);
  // The card's remaining copy lies in a deck marked deleted, and such a copy does not make the
  // card exist, even though the deck can still be exported.
  EXPECT_FALSE(cardExists("card-x"));
}

TEST_F(DeckStoreTest, StoreJSONRoundTrips) {
  auto deck = MakeDeck("Chemistry");
  Card c = Basic("Q");
  // Tags and locator are filled so that the round trip carries a list and nested JSON, and not
  // just plain text fields.
  c.Tags = {"acid"};
  c.SourceLocator = core::Json{{"page", 3}};
  MakeCard({deck.ID}, c);
  auto s = ExportCardDeckStore(deck.ID);
  ASSERT_TRUE(s);
  // Goes through the encoded text and the parser, not just the JSON value in memory, so anything
  // lost in writing it out would show.
  auto back = DeckStoreFromJSON(core::ParseJSON(EncodeRecord(ToJSON(*s))).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

// With the index closed, operations that return a status must pass the error on instead of looking
// like an empty store.
TEST_F(DeckStoreTest, ClosedDatabaseFailsEveryStoreOperation) {
  index::CloseIndex();
  const std::string closed = "sql: connection is already closed";
  EXPECT_EQ(InitCardStore().error().message, closed);
  EXPECT_EQ(ExportCardDeckStore("deck-ungrouped").error().message, closed);
  EXPECT_EQ(ListCardDecks().error().message, closed);
  EXPECT_EQ(CreateCard({}, Basic("Q")).error().message, closed);
  // This call reports a closed index in its own words, not with the database message the others
  // give.
  EXPECT_EQ(ReindexCardRelations().error().message, "index not initialized");
  EXPECT_TRUE(RenameCardTagReferences("a", "b"));  // no card can hold the tag
  {
    CardStoreLock lock(cardStoreMutex());
    // The inner form, called under the lock, treats a closed index as nothing to do, while the
    // outer one above reports it as an error.
    EXPECT_TRUE(reindexCardRelationsLocked());
  }
  // The result is a plain bool with no room for an error, so a closed database reads as "no such
  // card".
  EXPECT_FALSE(cardExists("card-1"));
}

}  // namespace
}  // namespace tarnwick::cards::testing
