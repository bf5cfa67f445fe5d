// The relations a saved document leaves: structure, references of every kind, wiki links
// resolved by title, reminders, tags through the catalogue, card references and card
// notes, document links; each family keeps the rows it alone writes.
#include <gtest/gtest.h>

#include "core/context.h"
#include "filesys/block_store.h"
#include "filesys/tags.h"
#include "index/document_relations.h"
#include "index/tag_relations.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

using model::Block;

// Gives a braced list the type Json at the call, so insert and push_back receive a finished run
// instead of braces they would have to interpret.
core::Json InlineRun(core::Json j) { return j; }

class DocumentRelationsTest : public IndexTest {
 protected:
  // The base SetUp closes the index, moves to a new data directory and clears the hooks, so the
  // index can only be opened after it. The tests then write documents and read the rows that
  // result.
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }
  // (type, source block or "-", target type, target id) of the document's own rows.
  std::vector<Row> Kinds(const std::string& doc) const {
    // Tag rows carry the document as their target, so the second arm picks them up; other
    // documents' links into this one stay out. Sorting uses the raw source_block_id, where SQLite
    // puts NULL first.
    return Rows("SELECT relation_type, COALESCE(source_block_id, '-'), target_type, target_id FROM relations "
                "WHERE source_doc_id = '" + doc + "' OR (target_doc_id = '" + doc +
                "' AND source_type = 'tag') ORDER BY relation_type, source_block_id, target_id, source_id");
  }
  std::string Meta(const std::string& where) const {
    return Scalar("SELECT metadata_json FROM relations WHERE " + where);
  }
};

Block MainDocument() {
  // Of these texts, ((target)), ((blk-y)), [[ target doc|alias ]] and [[OTHER#anchor]] lead to
  // rows. The blanks inside (( spaced )), the unknown title Nope, the bare anchor and the line
  // break each leave nothing.
  Block p1 = Paragraph("p1", "see ((target)) and ((blk-y)) and (( spaced )) [[ target doc|alias ]] "
                             "[[OTHER#anchor]] [[Nope]] [[#x]] [[broken\n]]");
  // These runs go ahead of the text, so the blockref is the first reference to target. The first
  // mention has a blank refId and falls back to its docId; the second names nothing and gives no
  // row.
  p1.Content.insert(p1.Content.begin(),
                    {InlineRun({{"type", "blockref"}, {"refId", "target"}}), InlineRun({{"type", "blockref"}, {"blockId", "blk-x"}}),
                     InlineRun({{"type", "mention"}, {"refId", " "}, {"docId", "other"}}), InlineRun({{"type", "mention"}})});
  Block p2 = Paragraph("p2", "remind");
  // Three names are written here but two tags result, because "#Work" and "work" are the same tag.
  p2.Properties = {{"reminder_at", "2026-05-01T09:00:00Z"}, {"tags", "#Work, work;Home"}};
  // Target is already linked from p1, so this adds a mention_ref but no second doc_link.
  p2.Content.push_back(InlineRun({{"type", "mention"}, {"docId", "target"}}));
  Block p3 = Paragraph("p3", "card");
  // The card reference sits among the children of a text run, so it is found only if the walk goes
  // down into nested runs.
  p3.Content.push_back(InlineRun({{"type", "text"},
                            {"children", core::Json::array({InlineRun({{"type", "cardref"},
                                                                 {"source", {{"type", "pdf_mindmap_card"},
                                                                             {"resourceId", "r1"},
                                                                             {"annotationId", "a1"},
                                                                             {"title", "Card"}}}})})}}));
  // As a grandchild of the document, p3c gets its block_child row from p3 but its document_block
  // row from main.
  p3.Children.push_back(Paragraph("p3c", ""));
  Block p4 = Paragraph("p4", "self");
  // A document mentioning itself keeps the mention_ref, yet gets no doc_link to itself.
  p4.Content.push_back(InlineRun({{"type", "mention"}, {"docId", "main"}}));
  Block p5 = Paragraph("p5", "no annotation");
  // A blank reminder and, below, a card source without an annotationId both count as absent, so p5
  // leaves only its structural rows.
  p5.Properties = {{"reminder_at", "  "}};
  p5.Content.push_back(InlineRun({{"type", "cardref"}, {"source", {{"type", "pdf_mindmap_card"}, {"resourceId", "r1"}}}}));
  // The object's empty name gives way to its title, Reading, and the number 7 is skipped. The two
  // remaining tags each produce a tag_note and a tag_block on main, four rows in all.
  return DocWith("main", {{"title", "Main"}, {"tags", core::Json::array({"Work", {{"name", ""}, {"title", "Reading"}}, 7})}},
                 {p1, p2, p3, p4, p5});
}

TEST_F(DocumentRelationsTest, ASavedDocumentLinksEveryKindOnce) {
  // The tag and both linked documents are stored before main is saved, so that its tags and wiki
  // titles have something to resolve against.
  ASSERT_TRUE(filesys::CreateTag("Work", "", "", ""));
  Block target = DocWith("target", {{"title", "Target Doc"}}, {});
  Block other = DocWith("other", {{"title", "Other"}}, {});
  ASSERT_TRUE(filesys::WriteDocument(target));
  ASSERT_TRUE(filesys::WriteDocument(other));
  Block doc = MainDocument();
  ASSERT_TRUE(filesys::WriteDocument(doc));

  // Kinds leaves out the tag's name, which is why main's tag_block and tag_note rows appear as
  // identical pairs: one is for Work, the other for Reading.
  EXPECT_EQ(Kinds("main"), (std::vector<Row>{
                               {"block_child", "main", "block", "p1"},
                               {"block_child", "main", "block", "p2"},
                               {"block_child", "main", "block", "p3"},
                               {"block_child", "main", "block", "p4"},
                               {"block_child", "main", "block", "p5"},
                               {"block_child", "p3", "block", "p3c"},
                               {"block_ref", "p1", "block", "blk-x"},
                               {"block_ref", "p1", "block", "blk-y"},
                               {"calendar_reminder", "p2", "calendar_date", "2026-05-01T09:00:00Z"},
                               {"card_ref", "p3", "pdf_mindmap_card", "r1:a1"},
                               {"doc_link", "-", "document", "other"},
                               {"doc_link", "-", "document", "target"},
                               {"doc_ref", "p1", "document", "target"},
                               {"document_block", "-", "block", "p1"},
                               {"document_block", "-", "block", "p2"},
                               {"document_block", "-", "block", "p3"},
                               {"document_block", "-", "block", "p3c"},
                               {"document_block", "-", "block", "p4"},
                               {"document_block", "-", "block", "p5"},
                               {"mention_ref", "p1", "document", "other"},
                               {"mention_ref", "p2", "document", "target"},
                               {"mention_ref", "p4", "document", "main"},
                               {"tag_block", "-", "block", "main"},
                               {"tag_block", "-", "block", "main"},
                               {"tag_block", "-", "block", "p2"},
                               {"tag_block", "-", "block", "p2"},
                               {"tag_note", "-", "document", "main"},
                               {"tag_note", "-", "document", "main"},
                               {"wiki_ref", "p1", "document", "other"},
                               {"wiki_ref", "p1", "document", "target"},
                           }));
  // The first reference to a document decides its link; the inline reference came first.
  EXPECT_EQ(Meta("relation_type = 'doc_link' AND target_id = 'target'"), R"({"sourceBlockId":"p1","via":"doc_ref"})");
  // Other is reached by a mention run and by [[OTHER#anchor]] in the same block; the mention is
  // what the link records.
  EXPECT_EQ(Meta("relation_type = 'doc_link' AND target_id = 'other'"), R"({"sourceBlockId":"p1","via":"mention_ref"})");
  // The row keeps the title as typed, trimmed and without its alias, not the document's own
  // "Target Doc".
  EXPECT_EQ(Scalar("SELECT title FROM relations WHERE relation_type = 'wiki_ref' AND target_id = 'target'"), "target doc");
  // The reminder's title joins the block's text with the docId of the mention that follows it.
  EXPECT_EQ(Meta("relation_type = 'calendar_reminder'"), R"({"reminderAt":"2026-05-01T09:00:00Z","title":"remind target"})");
  EXPECT_EQ(Rows("SELECT source_id FROM relations WHERE relation_type = 'tag_block' AND target_id = 'p2' ORDER BY 1"),
            (std::vector<Row>{{"Home"}, {"Work"}}));
  // Home belongs to block p2 alone, so it must not show up as a tag of the whole document.
  EXPECT_EQ(Rows("SELECT source_id FROM relations WHERE relation_type = 'tag_note' ORDER BY 1"),
            (std::vector<Row>{{"Reading"}, {"Work"}}));
  EXPECT_EQ(Rows("SELECT title, target_block_id, metadata_json FROM relations WHERE relation_type = 'card_ref'"),
            (std::vector<Row>{{"Card", "a1", R"({"annotationId":"a1","resourceId":"r1","title":"Card","type":"pdf_mindmap_card"})"}}));
  EXPECT_EQ(Rows("SELECT title, metadata_json FROM relations WHERE relation_type = 'document_block' AND target_id = 'p3c'"),
            (std::vector<Row>{{"Main", R"({"docTitle":"Main"})"}}));

  // Saved again: the same ids; a row of the calendar's family is left alone.
  const auto ids = Rows("SELECT id FROM relations ORDER BY id");
  // This row names main as its source document, so clearing relations by document alone, without
  // regard to their type, would delete it.
  Exec("INSERT INTO relations (id, relation_type, source_type, source_id, source_doc_id, source_block_id, "
       "target_type, target_id) VALUES ('rel-task', 'note_task', 'block', 'p1', 'main', 'p1', 'task', 't1')");
  Block again = MainDocument();
  ASSERT_TRUE(filesys::WriteDocument(again));
  // The clone leaves the saved state intact to serve as the base of the block-change write. Only
  // p4's text run changes; its mention is the next run, so the set of relations should stay the
  // same.
  Block edited = model::CloneBlock(again);
  edited.Children[3].Content[0] = model::TextContent("self, edited")[0];
  edited.Revision += 1;
  ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(core::Context::Background(), &again, edited, {}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE id = 'rel-task'"), "1");
  // The ids were collected before this row was added, so it has to go before they are compared.
  // Equal lists mean that neither the full save nor the one-block save gave a relation a new id.
  Exec("DELETE FROM relations WHERE id = 'rel-task'");
  EXPECT_EQ(Rows("SELECT id FROM relations ORDER BY id"), ids);
}

TEST_F(DocumentRelationsTest, ACardNoteLinksToItsSourceAndAnUntitledDocumentIsUntitled) {
  // The node id is trimmed, giving the target m1:n1, and "<nil>" counts as empty, so no color
  // reaches the metadata. The source document goes to target_doc_id, while target_block_id stays
  // null.
  Block note = DocWith("note", {{"card_note_source_type", "note_mindmap_card"}, {"card_note_source_mindmap_id", "m1"},
                                {"card_note_source_node_id", " n1 "}, {"card_note_source_doc_id", "dd"},
                                {"card_note_source_color", "<nil>"}},
                       {});
  ASSERT_TRUE(filesys::WriteDocument(note));
  EXPECT_EQ(Rows("SELECT relation_type, source_type, source_id, target_type, target_id, COALESCE(target_doc_id, '-'), "
                 "COALESCE(target_block_id, '-'), title, metadata_json FROM relations WHERE source_doc_id = 'note' AND relation_type = 'card_note_source'"),
            (std::vector<Row>{{"card_note_source", "document", "note", "note_mindmap_card", "m1:n1", "dd", "-",
                               "Untitled", R"({"docId":"dd","mindmapId":"m1","nodeId":"n1","type":"note_mindmap_card"})"}}));
}

// A one-block edit that takes away the first reference to a document hands its link to
// the next block, with that block's own first kind of reference.
TEST_F(DocumentRelationsTest, AnEditedFirstReferenceHandsTheLinkToTheNextBlock) {
  Block t = DocWith("t", {{"title", "T"}}, {});
  ASSERT_TRUE(filesys::WriteDocument(t));
  Block first = Paragraph("first", "[[T]]");
  Block next = Paragraph("next", "((t))");
  // With the mention placed before ((t)), this block holds two kinds of reference to t, and the
  // later check can tell which one takes over the link.
  next.Content.insert(next.Content.begin(), InlineRun({{"type", "mention"}, {"docId", "t"}}));
  Block doc = DocWith("linker", {{"title", "Linker"}}, {first, next});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  EXPECT_EQ(Meta("relation_type = 'doc_link'"), R"({"sourceBlockId":"first","via":"wiki_ref"})");
  Block edited = model::CloneBlock(doc);
  // Only the first block changes here, so the new link has to come from a block that was not
  // edited.
  edited.Children[0].Content = model::TextContent("no link");
  edited.Revision += 1;
  ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(core::Context::Background(), &doc, edited, {}));
  EXPECT_EQ(Meta("relation_type = 'doc_link'"), R"({"sourceBlockId":"next","via":"mention_ref"})");
  Block unlinked = model::CloneBlock(edited);
  unlinked.Children[1].Content = model::TextContent("none");
  unlinked.Revision += 1;
  // The base is now the state written by the previous step. Once no block refers to t, the link
  // must disappear rather than keep its last source.
  ASSERT_TRUE(filesys::WriteDocumentBlockChangesWithContext(core::Context::Background(), &edited, unlinked, {}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM relations WHERE relation_type = 'doc_link'"), "0");
}

TEST(TagRelations, NamesAreSplitResolvedAndDeduplicated) {
  // Ids and lower-case names both serve as keys, and each leads to the spelling to be shown.
  const TagCatalog catalog = {{"20240101120000-abcdefg", "Project"}, {"project", "Project"}, {"work", "Work"}};
  // Splitting does not remove duplicates: "#Work, work;Home" yields Work twice. An unknown name
  // shaped like an id is dropped, an object with an empty or "<nil>" name falls back to its title
  // or id, and lists are entered while bare numbers, booleans and nulls are ignored.
  struct Case {
    core::Json value;
    std::vector<std::string> names;
  } cases[] = {
      {"#Work, work;Home", {"Work", "Work", "Home"}},
      {"a\r\nb", {"a", "b"}},
      {"##deep  \t tail", {"deep", "tail"}},
      {"20240101120000-abcdefg 20240101120000-zzzzzzz PROJECT", {"Project", "Project"}},
      {core::Json::array({"x y", {{"name", ""}, {"title", "Reading"}}, {{"name", "<nil>"}, {"id", "work"}},
                          core::Json::array({"nested"}), 3, true, nullptr}),
       {"x", "y", "Reading", "Work", "nested"}},
      {42, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(relationTagsFromValue(c.value, catalog), c.names);
  }
  // Lists keep the first spelling; an id-shaped name never survives; a "#" behind a blank stays.
  EXPECT_EQ(normalizeRelationTags({"Work", "WORK", " #x", "20240101120000-abcdefg", "", "##"}),
            (std::vector<std::string>{"Work", "#x"}));
  // One tag makes one row; its metadata gains the tag's name and loses the blank entry.
  auto card = tagRelationsForCard("card", "c1", "Title", {"a"}, {{"cardId", "c1"}, {"blank", " "}}, "t");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].MetadataJSON, R"({"cardId":"c1","tag":"a"})");
}

TEST(DocumentRelationTexts, ReferencesAndPrintedValues) {
  // An id with inner blanks or a "!" is no reference, and a repeated one is listed once, at its
  // first place.
  EXPECT_EQ(parseIndexBlockRefs("((a-1)) ((b_2)) ((a-1)) (( c )) ((d!))"), (std::vector<std::string>{"a-1", "b_2"}));
  // The alias and anchor are cut off before trimming and comparing, so the later [[A]] repeats [[
  // A|x ]]. The comparison heeds letter case, so "a" stays beside "A".
  EXPECT_EQ(parseIndexWikiRefs("[[ A|x ]] [[a]] [[B#h]] [[#h]] [[A]] [[c\nd]] [[ ]]"),
            (std::vector<std::string>{"A", "a", "B"}));
  struct Case {
    core::Json value;
    std::string text;
  } cases[] = {{1000000, "1e+06"}, {123456, "123456"}, {0.5, "0.5"}, {0.00001, "1e-05"}, {true, "true"},
               {nullptr, ""},      {"x", "x"},         {-2.5e21, "-2.5e+21"}};
  // Whole numbers can turn to exponent form too: 1000000 prints as 1e+06 while 123456 keeps its
  // digits. Null prints as empty text, not as a word.
  for (const Case& c : cases) EXPECT_EQ(printedText(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace tarnwick::index::testing
