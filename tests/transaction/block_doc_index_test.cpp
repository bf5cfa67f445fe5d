// The block-to-document index: lazy fill by scanning, verified hits, stale entries, and
// its upkeep after a transaction wrote a document.
#include <gtest/gtest.h>

#include "core/context.h"
#include "transaction/block_doc_index.h"
#include "transaction/worker.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using testutil::MakeDoc;
using testutil::Tx;

class BlockDocIndexTest : public testutil::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    Save(MakeDoc("A", {{"a1"}, {"a2", {{"a21"}}}}));
    Save(MakeDoc("B", {{"b1", {{"b11"}, {"b12"}}}}));
  }
  std::string DocOf(const std::string& block) {
    auto doc = findDocForBlock(block);
    return doc ? doc->ID : std::string("<none>");
  }
  model::TransactionResult Perform(const std::string& json) {
    model::Transaction tx = Tx(json);
    return performTransaction(core::Context::Background(), tx);
  }
};

TEST_F(BlockDocIndexTest, AMissScansThenIndexesTheWholeDocument) {
  EXPECT_EQ(BlockDocuments().Size(), 0u);
  EXPECT_EQ(DocOf("b12"), "B");
  // B's whole tree is known now, the document's own id included.
  for (const char* id : {"B", "b1", "b11", "b12"}) {
    EXPECT_EQ(BlockDocuments().Lookup(id), std::optional<std::string>("B")) << id;
  }
  EXPECT_FALSE(BlockDocuments().Lookup("a1"));
  EXPECT_EQ(DocOf("A"), "A");  // a document's own id finds it
}

TEST_F(BlockDocIndexTest, UnknownAndBlankIdsFindNothingAndAreNotRemembered) {
  EXPECT_EQ(DocOf("nowhere"), "<none>");
  EXPECT_EQ(BlockDocuments().Size(), 0u);
  EXPECT_EQ(DocOf("nowhere"), "<none>");
  EXPECT_EQ(DocOf("   "), "<none>");
  EXPECT_EQ(BlockDocuments().Size(), 0u);
  EXPECT_EQ(DocOf(" a21 "), "A");  // surrounding blanks are removed
}

TEST_F(BlockDocIndexTest, AStaleEntryIsDroppedAndTheScanFindsTheBlock) {
  ASSERT_EQ(DocOf("a1"), "A");
  // A whole save moves a1 from A to B behind the index's back.
  Save(MakeDoc("A", {{"a2", {{"a21"}}}}));
  Save(MakeDoc("B", {{"b1", {{"b11"}, {"b12"}}}, {"a1"}}));
  EXPECT_EQ(BlockDocuments().Lookup("a1"), std::optional<std::string>("A"));
  EXPECT_EQ(DocOf("a1"), "B");
  EXPECT_EQ(BlockDocuments().Lookup("a1"), std::optional<std::string>("B"));
}

TEST_F(BlockDocIndexTest, TwoDocumentsWithOneBlockIdFindTheFirstListed) {
  Save(MakeDoc("C", {{"shared"}}));
  Save(MakeDoc("E", {{"shared"}}));  // saved last: newest "updated", listed first
  ASSERT_FALSE(filesys::ListDocuments().empty());
  EXPECT_EQ(filesys::ListDocuments().front().ID, "E");
  EXPECT_EQ(DocOf("shared"), "E");
}

TEST_F(BlockDocIndexTest, TransactionsWithoutADocumentIdFindAndUpdateTheIndex) {
  // A transaction naming only a block finds its document through a scan.
  model::TransactionResult r = Perform(R"({"baseVersions":{"B":"1"},"doOperations":[
      {"opId":"i1","action":"append","id":"n1","parentID":"b1",
       "block":{"id":"n1","type":"list","children":[{"id":"n11","type":"item"}]}}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.AffectedDocs, (std::map<std::string, std::string>{{"B", "2"}}));
  EXPECT_EQ(BlockDocuments().Lookup("n1"), std::optional<std::string>("B"));
  EXPECT_EQ(BlockDocuments().Lookup("n11"), std::optional<std::string>("B"));

  r = Perform(R"({"baseVersions":{"B":"2"},"doOperations":[{"opId":"i2","action":"delete","id":"b1"}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  for (const char* id : {"b1", "b11", "b12", "n1", "n11"}) {
    EXPECT_FALSE(BlockDocuments().Lookup(id)) << id;
  }
  EXPECT_EQ(BlockDocuments().Lookup("B"), std::optional<std::string>("B"));
}

TEST_F(BlockDocIndexTest, ATransactionWhoseBlocksAreNowhereTakesEveryDocument) {
  model::TransactionResult r = Perform(
      R"({"baseVersions":{"A":"1","B":"1"},"doOperations":[{"opId":"w1","action":"delete","id":"ghost"}]})");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.AffectedDocs, (std::map<std::string, std::string>{{"A", "1"}, {"B", "1"}}));
}

TEST(BlockDocIndexUnit, IndexDocumentReplacesOnlyThatDocumentsEntries) {
  BlockDocIndex index;
  index.IndexDocument(MakeDoc("A", {{"x"}, {"y", {{"z"}}}}));
  index.IndexDocument(MakeDoc("B", {{"w"}}));
  index.IndexDocument(MakeDoc("A", {{"y"}, {"w"}}));  // w moves over from B
  EXPECT_FALSE(index.Lookup("x"));
  EXPECT_FALSE(index.Lookup("z"));
  EXPECT_EQ(index.Lookup("w"), std::optional<std::string>("A"));
  EXPECT_EQ(index.Lookup("B"), std::optional<std::string>("B"));
  index.IndexDocument(MakeDoc("B", {}));
  EXPECT_EQ(index.Lookup("w"), std::optional<std::string>("A"));  // not B's any more

  model::Block emptyId = MakeDoc("C", {{"", {{"hidden"}}}, {"v"}});
  index.IndexDocument(emptyId);
  EXPECT_FALSE(index.Lookup("hidden"));
  EXPECT_EQ(index.Lookup("v"), std::optional<std::string>("C"));
}

}  // namespace
}  // namespace tarnwick::transaction
