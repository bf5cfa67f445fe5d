/*
 * Checks the rows that cards leave in the relations table: their decks, their tags, and the links
 * to and from their sources. Each write to the card store refreshes these rows as it goes, and a
 * full rebuild derives them again from the stored decks. The tests make a write, read the rows,
 * rebuild and read again; a difference means the write missed a row or left an old one. Since the
 * check itself rebuilds, each step starts from correct rows and a failure points to the step just
 * made.
 */
#include "cards/cards_fixture.h"
#include "cards/review.h"
#include "index/pdf_annotation_parts.h"
#include "index/workspace_rebuild.h"

namespace tarnwick::cards::testing {
namespace {

using index::testing::Row;

class CardRelationsTest : public CardsTest {
 protected:
  // The id is fixed by the caller so the expected rows can be written out in full. It also goes
  // into the front text, which keeps the cards apart.
  static Card Sourced(std::string id, std::string type, std::string sid, core::Json locator) {
    Card c = Basic("front " + id, id);
    c.SourceType = std::move(type);
    c.SourceID = std::move(sid);
    c.SourceLocator = std::move(locator);
    return c;
  }
  // The rows the writes left must be the rows a full rebuild derives.
  void ExpectSameAsFullRebuild(const std::string& step) {
    // Has to be read before the rebuild, which replaces the very rows under test.
    const auto incremental = CardRelationRows();
    ASSERT_TRUE(ReindexCardRelations());
    EXPECT_EQ(CardRelationRows(), incremental) << "after " << step;
  }
  // relation type, source type/id, source doc/block, target type/id, target doc/block.
  std::vector<Row> Links(const std::string& card_id) const {
    // A card is the source of its card_source row and the target of its note_card row, so both
    // columns are searched. Sorting by type puts card_source first, the order the expected rows
    // are written in. The id is pasted into the SQL, so it must not hold a quote.
    return Rows("SELECT relation_type, source_type, source_id, IFNULL(source_doc_id,''), IFNULL(source_block_id,''), "
                "target_type, target_id, IFNULL(target_doc_id,''), IFNULL(target_block_id,'') FROM relations "
                "WHERE relation_type IN ('card_source','note_card') AND (source_id = '" + card_id +
                "' OR target_id = '" + card_id + "') ORDER BY relation_type");
  }
};

// Goes through the source types and the target each one links to, including sources that give no
// link.
TEST_F(CardRelationsTest, SourceTargets) {
  // Written to disk so that one of the two ai cards has a document that exists.
  model::Block doc = index::testing::DocWith("20260101000000-docaaaa", core::Json{{"title", "Doc"}}, {});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  const std::string live_doc = "20260101000000-docaaaa";
  // A note links to its document even when that is gone, while an ai card needs a live one. A
  // manual card with a block gets just the note_card row. For mindmaps the ":mindmap" ending is
  // cut and the node id trimmed, so "mm-1:mindmap" with " n-1 " gives "mm-1:n-1", and ":mindmap"
  // leaves an empty id and no row.
  const struct {
    Card card;
    std::vector<Row> want;
  } cases[] = {
      {Sourced("c-manual", "manual", "", {{"blockId", "blk-1"}, {"docId", "d-1"}}),
       {{"note_card", "block", "blk-1", "d-1", "blk-1", "card", "c-manual", "", ""}}},
      {Sourced("c-note", "note", "d-gone", {{"page", 1}}),
       {{"card_source", "card", "c-note", "", "", "document", "d-gone", "d-gone", ""},
        {"note_card", "document", "d-gone", "d-gone", "", "card", "c-note", "", ""}}},
      {Sourced("c-ai-gone", "ai", "d-gone", {}), {}},
      {Sourced("c-ai-live", "ai", live_doc, {}),
       {{"card_source", "card", "c-ai-live", "", "", "document", live_doc, live_doc, ""},
        {"note_card", "document", live_doc, live_doc, "", "card", "c-ai-live", "", ""}}},
      {Sourced("c-pdf-ann", "pdf", "res-1", {{"annotationId", "ann-1"}}),
       {{"card_source", "card", "c-pdf-ann", "", "", "pdf_mindmap_card",
         index::pdfMindmapRelationCardID("res-1", "ann-1"), "", "ann-1"}}},
      {Sourced("c-mm-node", "note_mindmap_node", "mm-1:mindmap", {{"nodeId", " n-1 "}, {"docId", "d-9"}}),
       {{"card_source", "card", "c-mm-node", "", "", "note_mindmap_card", "mm-1:n-1", "d-9", ""}}},
      {Sourced("c-pdf", "pdf_page", "res-2", {{"page", 4}}),
       {{"card_source", "card", "c-pdf", "", "", "pdf", "res-2", "", ""}}},
      {Sourced("c-mm", "mindmap", "mm-2:mindmap", {}),
       {{"card_source", "card", "c-mm", "", "", "note_mindmap", "mm-2", "", ""}}},
      {Sourced("c-mm-empty", "mindmap", ":mindmap", {}), {}},
  };
  for (const auto& c : cases) MakeCard({}, c.card);
  // Runs after all cards exist, so it also shows that writing a later card leaves the rows of
  // earlier ones alone.
  for (const auto& c : cases) EXPECT_EQ(Links(c.card.ID), c.want) << c.card.ID;
  // The source metadata: the card's fields as stored, keys in order, the locator as given.
  EXPECT_EQ(Scalar("SELECT metadata_json FROM relations WHERE relation_type = 'card_source' AND source_id = 'c-pdf'"),
            R"({"cardId":"c-pdf","sourceId":"res-2","sourceLocator":{"page":4},"sourceTitle":"","sourceType":"pdf_page"})");
  ExpectSameAsFullRebuild("the sourced cards");
}

// Follows one card through two decks, and then through one of them being marked deleted.
TEST_F(CardRelationsTest, SharedCardsAndDeletedDecks) {
  auto a = MakeDeck("A");
  auto b = MakeDeck("B");
  Card c = Basic("shared", "card-1");
  c.Tags = {"x", "Y"};
  MakeCard({a.ID, b.ID}, c);
  // One row for each deck that holds the card, hence two.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'card_deck' AND target_id = 'card-1'"), "2");
  // The inner query sorts before the names are joined, which fixes the order. Upper case sorts
  // before lower case, so "Y" comes ahead of "x".
  EXPECT_EQ(Scalar("SELECT group_concat(source_id) FROM (SELECT source_id FROM relations WHERE relation_type = "
                   "'tag_card' AND target_id = 'card-1' ORDER BY source_id)"),
            "Y,x");
  EXPECT_EQ(Scalar("SELECT metadata_json FROM relations WHERE relation_type = 'card_deck' AND source_id = '" + a.ID + "'"),
            R"({"deckId":")" + a.ID + R"(","deckName":"A"})");
  {
    // Held over the load, the save and the refresh, so no other writer can come between them.
    CardStoreLock lock(cardStoreMutex());
    auto s = loadCardDeckStore(a.ID);
    s->Deck.Deleted = true;
    // The save notes here what it altered, and the refresh that follows works from these changes
    // instead of from every deck.
    CardChanges changes;
    ASSERT_TRUE(saveCardDeckStore(*s, &changes));
    ASSERT_TRUE(reindexCardRelationsForLocked(changes));
  }
  // The two deck rows are now one: the deleted deck's row is gone and the other deck still holds
  // the card.
  EXPECT_EQ(Scalar("SELECT group_concat(source_id) FROM relations WHERE relation_type = 'card_deck'"), b.ID);
  ExpectSameAsFullRebuild("a deck marked deleted");
  // The id is trimmed before the lookup, and the copy in the remaining deck is enough for the card
  // to exist.
  EXPECT_TRUE(cardExists(" card-1 "));
  EXPECT_FALSE(cardExists(""));
}

// Every kind of write leaves the family as the full rebuild derives it, and the workspace
// rebuild derives the same rows again.
TEST_F(CardRelationsTest, EveryWriteMatchesTheFullRebuild) {
  // Needed for the last step: the workspace rebuild can derive the card rows because their rebuild
  // is registered with it.
  RegisterCardRelationRebuild();
  auto a = MakeDeck("Alpha");
  auto b = MakeDeck("Beta");
  // Has tags both on the card and in its source locator, so the incremental refresh and the
  // rebuild must treat the two places alike.
  Card n = Sourced("card-n", "note", "d-1", {{"blockId", "b-1"}, {"tags", {"loc"}}});
  n.Tags = {"t1"};
  MakeCard({a.ID}, n);
  MakeCard({a.ID, b.ID}, Sourced("card-s", "pdf", "res-1", {}));
  // With no deck named, the card goes into the ungrouped deck.
  MakeCard({}, Basic("loose", "card-l"));
  ExpectSameAsFullRebuild("creates");

  // Changes source, tags and deck in one update, so old rows of several types must go as new ones
  // appear.
  Card n2 = Sourced("card-n", "note", "d-2", {});
  n2.Tags = {"t2"};
  ASSERT_TRUE(UpdateCard("card-n", {b.ID}, true, n2));
  ExpectSameAsFullRebuild("an update across decks");
  ASSERT_TRUE(UpdateCardDeck(b.ID, "Beta 2"));
  ExpectSameAsFullRebuild("a rename");
  // The card also lies in the second deck, and that copy's rows have to survive the move.
  ASSERT_TRUE(MoveCards({"card-s"}, a.ID, "deck-ungrouped"));
  ExpectSameAsFullRebuild("a move");
  ASSERT_TRUE(RenameCardTagReferences("t2", "t3"));
  ExpectSameAsFullRebuild("a tag rename");
  ASSERT_TRUE(ReviewCard("card-s", b.ID, "skilled"));
  ExpectSameAsFullRebuild("a review");

  // A card whose two copies differ takes its tags from the copy in the deck listed first:
  // a save of the other deck, even one that changes no card, can change which one that is.
  Card v = Basic("v", "card-v");
  v.Tags = {"old"};
  MakeCard({a.ID, b.ID}, v);
  // Decks are listed newest first, so an old time puts Beta ahead of Alpha. Plain SQL does not
  // refresh the relations, which is why a rebuild follows before the next write is tested.
  Exec("UPDATE card_decks SET updated_at = '2000-01-01T00:00:00Z' WHERE id = '" + a.ID + "'");
  ASSERT_TRUE(ReindexCardRelations());
  v.Tags = {"new"};
  // Changes the copy in Beta and leaves the one in Alpha with the tag "old", so the two copies now
  // differ.
  ASSERT_TRUE(UpdateCard("card-v", {b.ID}, false, v));
  ExpectSameAsFullRebuild("an update of one copy");
  ASSERT_TRUE(ReviewCard("card-v", a.ID, "remember"));  // Alpha sorts before Beta within a second
  // The review saved Alpha and so gave it a current time. Alpha is listed first again, and the tag
  // must go back from "new" to "old" although the review changed no tag.
  EXPECT_EQ(Scalar("SELECT group_concat(source_id) FROM relations WHERE relation_type = 'tag_card' AND "
                   "target_id = 'card-v'"),
            "old");
  ExpectSameAsFullRebuild("a review in the other copy's deck");
  ASSERT_TRUE(DeleteCard("card-l", false));
  ExpectSameAsFullRebuild("a card delete");
  ASSERT_TRUE(DeleteCardDeck(b.ID, false));
  ExpectSameAsFullRebuild("a deck delete");
  ASSERT_TRUE(BatchDeleteCards({"card-n"}, true));
  ExpectSameAsFullRebuild("a batch delete");
  Card gone = Basic("marked", "card-d");
  // Stored already marked deleted: the row exists, but it must give no relations and not count as
  // an existing card.
  gone.Deleted = true;
  MakeCard({a.ID}, gone);
  ExpectSameAsFullRebuild("a card marked deleted");
  EXPECT_FALSE(cardExists("card-d"));

  const auto before = CardRelationRows();
  // Guards the comparison below, which would also hold if both sides were empty.
  EXPECT_FALSE(before.empty());
  // Removes two of the four types and leaves the source rows. The rebuild must bring back the
  // missing rows without doubling those still present.
  Exec("DELETE FROM relations WHERE relation_type IN ('card_deck', 'tag_card')");
  ASSERT_TRUE(index::ReindexWorkspaceRelations());
  EXPECT_EQ(CardRelationRows(), before);
}

}  // namespace
}  // namespace tarnwick::cards::testing
