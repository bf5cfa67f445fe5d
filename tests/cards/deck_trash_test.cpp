// Card decks through the trash: the entry a deletion writes, the restore that gives the
// deck's rows back as they were, the plan's issues, and the decks that cannot go.
#include <gtest/gtest.h>

#include "cards/cards_fixture.h"
#include "cards/deck_trash.h"
#include "cards/review.h"
#include "trash/journal.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "trash/trash_in.h"

namespace tarnwick::cards::testing {
namespace {

using index::testing::Row;

// Adds the deck trash kind to the cards fixture, so the generic trash calls (list, plan, restore)
// can work on decks. Most cases take the deck's rows with DeckRows, trash the deck, then compare
// the rows again after the restore.
class DeckTrashTest : public CardsTest {
 protected:
  void SetUp() override {
    CardsTest::SetUp();
    // Comes after the base set-up and before any deck is trashed, as entries of kind "cardDeck"
    // are written and restored through this registration.
    RegisterCardDeckTrashKind();
  }
  // A deck of three cards, one of them reviewed (so it has a log).
  CardDeck ThreeCardDeck() {
    const CardDeck deck = MakeDeck("Physik");
    for (const char* front : {"a", "b", "c"}) MakeCard({deck.ID}, Basic(front, std::string("card-") + front));
    auto reviewed = ReviewCard("card-a", deck.ID, "remember");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which GoogleTest allows
    // only in functions that return void.
    EXPECT_TRUE(reviewed) << reviewed.error().message;
    return deck;
  }
  // The deck's rows of the four tables, as stored.
  std::vector<Row> DeckRows(const std::string& deck_id) {
    // The literal in the first column tells the tables apart, and ORDER BY 1, 2 fixes the order.
    // Two results can thus be compared with ==, down to the stored JSON text.
    return Rows("SELECT 'card', card_id, card_json FROM cards WHERE deck_id = '" + deck_id +
                "' UNION ALL SELECT 'memory', card_id, memory_json FROM card_memories WHERE deck_id = '" + deck_id +
                "' UNION ALL SELECT 'log', log_id, log_json FROM card_review_logs WHERE deck_id = '" + deck_id +
                "' ORDER BY 1, 2");
  }
  static trash::TrashEntry OnlyEntry() {
    auto entries = trash::ListTrashEntries();
    EXPECT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
    // An empty list has already failed the count above; the blank entry only keeps front() from
    // being called on an empty vector.
    return entries->empty() ? trash::TrashEntry{} : entries->front();
  }
  static trash::TrashReply Restore(const trash::TrashEntry& e) {
    trash::TrashRestoreRequest req;
    req.ids = {e.ID};
    // The request names the entry by id while the list carries it whole. Progress events are
    // dropped, since only the reply matters here.
    return trash::restoreTrashEntries(req, {e}, [](const trash::TrashEvent&) {});
  }
};

TEST_F(DeckTrashTest, KeptCardsGoToUngroupedAndComeBackOut) {
  const CardDeck deck = ThreeCardDeck();
  const auto before = DeckRows(deck.ID);
  ASSERT_EQ(before.size(), 7u);  // three cards, three memories, one log

  // False keeps the cards: they move to the ungrouped deck and the deck alone goes to the trash.
  ASSERT_TRUE(trashCardDeck(deck.ID, false));
  const trash::TrashEntry e = OnlyEntry();
  EXPECT_EQ(e.Kind, "cardDeck");
  EXPECT_EQ(e.Title, "Physik");
  EXPECT_EQ(e.SourceID, deck.ID);
  EXPECT_EQ(e.Subtype, "manual");
  // Title, source id and subtype, joined by single spaces.
  EXPECT_EQ(e.SearchText, "Physik " + deck.ID + " manual");
  EXPECT_EQ(e.Description, "3 张卡片，删除时已移到未归入卡包");
  // No row stays under the old deck id, the review log included, so the log that comes back below
  // must come from the entry.
  EXPECT_TRUE(DeckRows(deck.ID).empty());
  CardDeckStore ungrouped = Load(kUngroupedDeckID);
  EXPECT_EQ(CardIDs(ungrouped), (std::vector<std::string>{"card-a", "card-b", "card-c"}));
  EXPECT_EQ(MemoryIDs(ungrouped).size(), 3u);

  auto ops = trash::ListTrashOperations("committed");
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ(ops->front().Type, "delete");
  EXPECT_EQ(ops->front().EntryIDs, std::vector<std::string>{e.ID});

  auto plan = trash::buildTrashRestorePlan({e});
  EXPECT_TRUE(plan.OK);
  auto restored = Restore(e);
  ASSERT_EQ(restored.status, 200) << restored.body.dump();
  // The seven rows return exactly as stored. The cards also leave the ungrouped deck, so none is
  // held twice, and the entry is used up.
  EXPECT_EQ(DeckRows(deck.ID), before);
  EXPECT_TRUE(Load(kUngroupedDeckID).Cards.empty());
  EXPECT_TRUE(trash::ListTrashEntries()->empty());
}

TEST_F(DeckTrashTest, DeletedCardsComeBackByteForByteAndThePlanSeesClashes) {
  const CardDeck deck = ThreeCardDeck();
  const auto before = DeckRows(deck.ID);
  ASSERT_TRUE(trashCardDeck(deck.ID, true));
  const trash::TrashEntry e = OnlyEntry();
  EXPECT_EQ(e.Description, "3 张卡片");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cards"), "0");

  // Restores the item directly, without building a plan first. The local copy of the entry stays
  // usable for the second attempt below.
  ASSERT_TRUE(trash::restoreTrashEntryItem("", "", "", e));
  EXPECT_EQ(DeckRows(deck.ID), before);
  // The deck is live again: the plan names the clash, and a second restore writes nothing.
  auto plan = trash::buildTrashRestorePlan({e});
  ASSERT_EQ(plan.Issues.size(), 1u);
  EXPECT_EQ(plan.Issues[0].Code, "id_conflict");
  EXPECT_EQ(plan.Issues[0].Message, "同 ID 卡包已存在");
  ASSERT_TRUE(MakeCard({deck.ID}, Basic("d", "card-d")).ID == "card-d");
  ASSERT_TRUE(trash::restoreTrashEntryItem("", "", "", e));
  // Three restored cards plus card-d. A restore that put the snapshot over the live deck would
  // leave three.
  EXPECT_EQ(Load(deck.ID).Cards.size(), 4u);
}

TEST_F(DeckTrashTest, PlanIssuesOfTheSnapshot) {
  // Both decks are empty, so only the delete-cards flag tells them apart. The plan reports the one
  // trashed with true as partial and raises nothing for the other.
  const CardDeck empty_deleted = MakeDeck("Leer");
  const CardDeck empty_kept = MakeDeck("Auch leer");
  ASSERT_TRUE(trashCardDeck(empty_deleted.ID, true));
  ASSERT_TRUE(trashCardDeck(empty_kept.ID, false));
  auto entries = trash::ListTrashEntries();
  ASSERT_TRUE(entries);
  std::string deleted_id;
  // Finds the entry by its source deck, so the case doesn't depend on the order of the list.
  for (const auto& e : *entries) {
    if (e.SourceID == empty_deleted.ID) deleted_id = e.ID;
  }
  trash::TrashEntry damaged = entries->front();
  damaged.ID = "trash-damaged";
  // Valid JSON whose deck is a number, so the failure lies in the snapshot's shape and not in
  // parsing the text.
  damaged.Snapshot = R"({"store": {"deck": 5}, "deleteCards": true})";
  entries->push_back(damaged);
  auto plan = trash::buildTrashRestorePlan(*entries);
  std::vector<std::string> codes;
  for (const auto& i : plan.Issues) codes.push_back(i.EntryID + ":" + i.Code);
  EXPECT_EQ(codes, (std::vector<std::string>{deleted_id + ":partial_card_deck", "trash-damaged:damaged_snapshot"}));
  EXPECT_EQ(plan.Issues[0].Resolutions, (std::vector<std::string>{"restoreDeckOnly", "skip"}));
}

TEST_F(DeckTrashTest, ACardWrittenWhileTheDeckGoesIsNotLost) {
  const CardDeck deck = ThreeCardDeck();
  // Between the snapshot and the deletion another request adds a card to the deck.
  trash::SetTrashCrashPointForTest([&](std::string_view step) {
    // Writes the card from inside trashCardDeck, at its "recorded" step. The hook returns false at
    // every step, so the refusal comes from the changed deck and not from the hook.
    if (step == "recorded") MakeCard({deck.ID}, Basic("late", "card-late"));
    return false;
  });
  auto st = trashCardDeck(deck.ID, true);
  // Must be cleared before the first ASSERT: a failed one leaves the test at once, and the hook
  // holds references to locals of this body.
  trash::SetTrashCrashPointForTest(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, cardDeckChanged().message);
  EXPECT_EQ(CardIDs(Load(deck.ID)), (std::vector<std::string>{"card-a", "card-b", "card-c", "card-late"}));
  // The refused deletion leaves no entry behind, so the trash doesn't offer a deck that is still
  // live.
  EXPECT_TRUE(trash::ListTrashEntries()->empty());
  // Asked again, the deck goes with all four.
  ASSERT_TRUE(trashCardDeck(deck.ID, true));
  EXPECT_EQ(OnlyEntry().Description, "4 张卡片");
}

TEST_F(DeckTrashTest, TheUngroupedDeckStaysWhateverItsIdLooksLike) {
  MakeCard({}, Basic("kept", "card-kept"));
  // Blanks and a tab around the id must not get past the check for the ungrouped deck.
  for (const char* id : {"deck-ungrouped", " deck-ungrouped ", "deck-ungrouped\t"}) {
    for (bool delete_cards : {false, true}) {
      auto st = trashCardDeck(id, delete_cards);
      ASSERT_FALSE(st) << id;
      EXPECT_EQ(st.error().message, "ungrouped deck cannot be deleted");
    }
  }
  EXPECT_TRUE(trash::ListTrashEntries()->empty());
  EXPECT_EQ(CardIDs(Load(kUngroupedDeckID)), std::vector<std::string>{"card-kept"});
  auto failed = trash::ListTrashOperations("failed");
  ASSERT_TRUE(failed);
  // Three spellings times two flag values: each refusal is recorded as a failed operation, though
  // no entry is written.
  ASSERT_EQ(failed->size(), 6u);
  EXPECT_EQ(failed->front().Error, "ungrouped deck cannot be deleted");

  // Trashing an unknown deck is an error, while DeleteCardDeck accepts one as already gone.
  auto missing = trashCardDeck("deck-none", false);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(trash::ListTrashEntries()->empty());
}

}  // namespace
}  // namespace tarnwick::cards::testing
