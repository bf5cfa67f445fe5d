// The read-only queries over the index: orders, the live-document rule, trimming, and the
// tag-name listing with its case folding, trash and catalogue.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "filesys/tags.h"
#include "trash/moves.h"
#include "trash/tags.h"
#include "index/block_search.h"
#include "index/document_index.h"
#include "index/document_queries.h"
#include "index_fixture.h"

namespace tarnwick::index::testing {
namespace {

class DocumentQueriesTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(InitIndex());
  }
  void Index(const std::string& id, const std::string& title, const std::string& updated,
             std::vector<model::Block> children) {
    ASSERT_TRUE(ReindexDocument(DocWith(id, {{"title", title}, {"updated", updated}}, std::move(children))));
  }
};

TEST_F(DocumentQueriesTest, ListingsFollowTheirOrdersAndTheLiveRule) {
  Index("b", "Beta", "2026-01-02T00:00:00Z", {Paragraph("b1", "one"), Paragraph("b2", "two")});
  Index("a", "Alpha", "2026-01-02T00:00:00Z", {Paragraph("a1", "x")});
  Index("c", "Gamma", "2026-01-03T00:00:00Z", {Paragraph("c1", "gone")});
  ASSERT_TRUE(MarkDocumentDeleted("c"));

  auto docs = ListIndexedDocuments();
  ASSERT_TRUE(docs);
  std::vector<std::string> order;
  for (const auto& d : *docs) order.push_back(d.ID + (d.Deleted ? "(deleted)" : ""));
  // Newest first; the deletion stamped c with the current time. Equal times go by title.
  EXPECT_EQ(order, (std::vector<std::string>{"c(deleted)", "a", "b"}));

  auto blocks = ListIndexedBlocks("b");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].BlockID, "b");
  EXPECT_EQ((*blocks)[2].BlockID, "b2");
  EXPECT_EQ(core::EncodeJSON(BlockIndexRecordToJSON((*blocks)[0])),
            R"({"blockId":"b","docId":"b","type":"doc","text":"Beta","position":0,"updatedAt":"2026-01-02T00:00:00Z"})");
  EXPECT_TRUE(ListIndexedBlocks(" b")->empty());  // not trimmed

  auto all = ListIndexedBlockLookupRecords("  ");
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.BlockID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a1", "b", "b1", "b2"}));
  auto one = ListIndexedBlockLookupRecords(" a ");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ(core::EncodeJSON(BlockLookupRecordToJSON((*one)[1])),
            R"({"blockId":"a1","docId":"a","parentId":"a","type":"paragraph","text":"x","position":1,)"
            R"("updatedAt":"2026-01-02T00:00:00Z","docTitle":"Alpha","docPath":")" +
                (*one)[1].DocPath + R"(","docUpdatedAt":"2026-01-02T00:00:00Z"})");

  auto found = GetIndexedBlockLookupRecord(" b2 ");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->record.DocTitle, "Beta");
  Exec("INSERT INTO blocks (block_id, doc_id, type) VALUES ('orphan', 'nodoc', 'p')");
  for (const char* missing : {"c1", "orphan", "nothing"}) {
    auto r = GetIndexedBlockLookupRecord(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_FALSE(r->found) << missing;
  }
  EXPECT_EQ(GetIndexedBlockLookupRecord("  ").error().message, "block id is required");
  EXPECT_EQ(core::EncodeJSON(DocumentIndexRecordToJSON({"i", "doc", "T", "p", "", "", "", false})),
            R"({"id":"i","type":"doc","title":"T","path":"p"})");
}

TEST_F(DocumentQueriesTest, BlockTypesAreTrimmedAndOnlyOfLiveDocuments) {
  Index("d", "D", "2026-01-01T00:00:00Z", {Paragraph("p", "x")});
  Exec("INSERT INTO blocks (block_id, doc_id, type) VALUES ('q1', 'd', ' quote'), ('q2', 'd', 'quote'), "
       "('q3', 'd', '   '), ('q4', 'nodoc', 'orphan-type')");
  EXPECT_EQ(*ListIndexedBlockTypes(), (std::vector<std::string>{"quote", "doc", "paragraph", "quote"}));
}

TEST_F(DocumentQueriesTest, TagNamesFoldCaseSkipTheTrashAndAddTheCatalogue) {
  Exec("INSERT INTO relations (id, relation_type, source_type, source_id, target_type, target_id, deleted) VALUES "
       "('1', 'tag_note', 'tag', 'work', 'document', 'd', 0),"
       "('2', 'tag_note', 'tag', 'Work', 'document', 'e', NULL),"
       "('3', 'tag_note', 'tag', ' alpha ', 'document', 'd', 0),"
       "('4', 'tag_note', 'tag', 'Binned', 'document', 'd', 0),"
       "('5', 'tag_note', 'tag', 'dead', 'document', 'd', 1),"
       "('6', 'tag_note', 'tag', '  ', 'document', 'd', 0)");
  ASSERT_TRUE(filesys::CreateTag("Zeta", "", "", ""));
  ASSERT_TRUE(filesys::CreateTag("ALPHA", "", "", ""));
  auto binned = filesys::CreateTag("binned", "", "", "");
  ASSERT_TRUE(binned);
  ASSERT_TRUE(trash::trashTag(binned->ID));
  auto names = ListIndexedTagNames();
  ASSERT_TRUE(names);
  // "work" and "Work" sort alike, so either may come first; it is listed once.
  ASSERT_EQ(names->size(), 3u) << core::Json(*names);
  EXPECT_EQ((*names)[0], "alpha");
  EXPECT_TRUE((*names)[1] == "work" || (*names)[1] == "Work") << (*names)[1];
  EXPECT_EQ((*names)[2], "Zeta");
}

// The text-index search finds every row holding all of a search's texts in any letter
// case (through two of their trigrams, the rest checked on the row), and no other; a
// search whose text the index can't look up fails the whole call.
TEST_F(DocumentQueriesTest, TextSearchesFindTheRowsHoldingTheirTexts) {
  Index("d", "Links", "2026-01-01T00:00:00Z",
        {Paragraph("p1", "see [[Plan of Work]] and pdf://r-1?page=2"), Paragraph("p2", "plan of work, no link"),
         Paragraph("p3", "[[PLAN OF WORK|alias]]"), Paragraph("p4", "the plan of the work"),
         Paragraph("p5", "Ünïcode [[Äbc Déf]]"), Paragraph("p6", "[[ plan of work ]] pdf://r-10")});
  const std::vector<BlockTextSearch> searches{
      {{"plan of work"}, ""},      // 0: the title anywhere
      {{"Plan of Work"}, "[["},    // 1: and a link opener before something
      {{"pdf://r-1"}, ""},         // 2: an address and those it begins
      {{"äbc déf"}, "[["},         // 3: folded code point by code point
      {{"plan of work", "pdf://r"}, ""},  // 4: both texts
      {{"nowhere at all"}, ""},    // 5: a trigram no row holds
  };
  std::map<size_t, std::set<std::string>> found;
  ASSERT_TRUE(ForEachIndexedBlockRowHolding(
      searches, [&](size_t i, const BlockRowView& r) { EXPECT_TRUE(found[i].insert(std::string(r.BlockID)).second); }));
  EXPECT_EQ(found[0], (std::set<std::string>{"p1", "p2", "p3", "p6"}));
  EXPECT_EQ(found[1], (std::set<std::string>{"p1", "p3", "p6"}));
  EXPECT_EQ(found[2], (std::set<std::string>{"p1", "p6"}));
  EXPECT_EQ(found[3], (std::set<std::string>{"p5"}));
  EXPECT_EQ(found[4], (std::set<std::string>{"p1", "p6"}));
  EXPECT_FALSE(found.contains(5));

  for (const BlockTextSearch& bad : {BlockTextSearch{{"ab"}, ""}, BlockTextSearch{{"abc\x01"}, ""},
                                     BlockTextSearch{{"plan"}, "\x01"}}) {
    bool called = false;
    const std::vector<BlockTextSearch> both{searches[0], bad};
    EXPECT_FALSE(ForEachIndexedBlockRowHolding(both, [&](size_t, const BlockRowView&) { called = true; }));
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace tarnwick::index::testing
