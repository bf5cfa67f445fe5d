// The ten appliers on an in-memory document: where blocks land, what an update copies,
// and which operations fail without changing anything.
#include <gtest/gtest.h>

#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/property_buckets.h"
#include "transaction/appliers.h"
#include "tx_test_util.h"

namespace tarnwick::transaction {
namespace {

using testutil::MakeDoc;
using testutil::Op;
using testutil::Outline;

// D: A, B (with B1), C.
model::Block Fixture() {
  model::Block doc = MakeDoc("D", {{"A"}, {"B", {{"B1"}}}, {"C"}});
  model::NormalizeLoadedDocument(&doc);
  return doc;
}

struct ApplyCase {
  const char* name;
  std::vector<const char*> ops;  // applied in order; the last one's outcome is checked
  bool ok;
  const char* outline;  // the tree afterwards
};

class ApplyOperationTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyOperationTest, PlacesBlocksAndFailsWithoutChange) {
  const ApplyCase& c = GetParam();
  model::Block doc = Fixture();
  bool ok = true;
  for (const char* json : c.ops) ok = applyOperation(doc, Op(json));
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(Outline(doc), c.outline);
  if (!c.ok) {
    // A failed operation leaves the tree exactly as it was.
    model::Block untouched = Fixture();
    for (std::size_t i = 0; i + 1 < c.ops.size(); ++i) applyOperation(untouched, Op(c.ops[i]));
    EXPECT_TRUE(model::SameEncoding(doc, untouched));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyOperationTest,
    ::testing::Values(
        ApplyCase{"InsertExistingIdChangesNothing",
                  {R"({"action":"insert","id":"B1","parentID":"D"})"}, true, "A B[B1] C"},
        ApplyCase{"InsertWithoutPreviousGoesFirst",
                  {R"({"action":"insert","id":"X","parentID":"D"})"}, true, "X A B[B1] C"},
        ApplyCase{"InsertAfterUnknownPreviousGoesFirst",
                  {R"({"action":"insert","id":"X","parentID":"B","previousID":"C"})"}, true,
                  "A B[X B1] C"},
        ApplyCase{"InsertAfterSecondTopLevelIsThird",
                  {R"({"action":"insert","id":"X","parentID":"D","previousID":"B"})"}, true,
                  "A B[B1] X C"},
        ApplyCase{"InsertNextIDDoesNotPlace",
                  {R"({"action":"insert","id":"X","parentID":"D","nextID":"A","previousID":"C"})"},
                  true, "A B[B1] C X"},
        ApplyCase{"InsertUnderMissingParentFails",
                  {R"({"action":"insert","id":"X","parentID":"elsewhere"})"}, false, "A B[B1] C"},
        ApplyCase{"AppendIsLast", {R"({"action":"append","id":"X","parentID":"B"})"}, true,
                  "A B[B1 X] C"},
        ApplyCase{"PrependIsFirst", {R"({"action":"prepend","id":"X","parentID":"D"})"}, true,
                  "X A B[B1] C"},
        ApplyCase{"AppendCarriesSubtree",
                  {R"({"action":"append","id":"X","parentID":"D",
                       "block":{"id":"X","type":"list","children":[{"id":"X1","type":"item"}]}})"},
                  true, "A B[B1] C X[X1]"},
        ApplyCase{"DeleteRemovesSubtree", {R"({"action":"delete","id":"B"})"}, true, "A C"},
        ApplyCase{"DeleteOfRootFails", {R"({"action":"delete","id":"D"})"}, false, "A B[B1] C"},
        ApplyCase{"DeleteOfMissingFails", {R"({"action":"delete","id":"Z"})"}, false, "A B[B1] C"},
        ApplyCase{"MoveFirstAfterThird",
                  {R"({"action":"move","id":"A","parentID":"D","previousID":"C"})"}, true,
                  "B[B1] C A"},
        ApplyCase{"MoveIntoNextSiblingGoesFirst", {R"({"action":"move","id":"A","parentID":"B"})"},
                  true, "B[A B1] C"},
        ApplyCase{"MoveOutOfParentAfterLater",
                  {R"({"action":"move","id":"B1","parentID":"D","previousID":"A"})"}, true,
                  "A B1 B C"},
        ApplyCase{"MoveNestedToSiblingOfLaterBlock",
                  {R"({"action":"move","id":"A","parentID":"C"})"}, true, "B[B1] C[A]"},
        ApplyCase{"MoveAfterItselfKeepsOrder",
                  {R"({"action":"move","id":"B","parentID":"D","previousID":"B"})"}, true,
                  "A B[B1] C"},
        ApplyCase{"MoveAfterNonChildFails",
                  {R"({"action":"move","id":"A","parentID":"D","previousID":"B1"})"}, false,
                  "A B[B1] C"},
        ApplyCase{"MoveIntoOwnDescendantFails", {R"({"action":"move","id":"B","parentID":"B1"})"},
                  false, "A B[B1] C"},
        ApplyCase{"MoveIntoItselfFails", {R"({"action":"move","id":"B","parentID":"B"})"}, false,
                  "A B[B1] C"},
        ApplyCase{"UpdateOfRootFails", {R"({"action":"update","id":"D","block":{"children":[]}})"},
                  false, "A B[B1] C"},
        ApplyCase{"MoveOfRootFails", {R"({"action":"move","id":"D","parentID":"D"})"}, false,
                  "A B[B1] C"},
        ApplyCase{"MoveOfMissingFails", {R"({"action":"move","id":"Z","parentID":"D"})"}, false,
                  "A B[B1] C"},
        ApplyCase{"UpdateWithoutBlockFails", {R"({"action":"update","id":"A"})"}, false,
                  "A B[B1] C"},
        ApplyCase{"UpdateReplacesChildren",
                  {R"({"action":"update","id":"B","block":{"type":"p","children":[]}})"}, true,
                  "A B C"},
        ApplyCase{"UpdateWithoutChildrenKeepsThem",
                  {R"({"action":"update","id":"B","block":{"type":"p"}})"}, true, "A B[B1] C"},
        ApplyCase{"SetAttrsOnMissingFails", {R"({"action":"set_attrs","id":"Z","attrs":{"a":1}})"},
                  false, "A B[B1] C"},
        ApplyCase{"FoldOnMissingFails", {R"({"action":"fold","id":"Z"})"}, false, "A B[B1] C"},
        ApplyCase{"UnknownActionFails", {R"({"action":"Insert","id":"X","parentID":"D"})"}, false,
                  "A B[B1] C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyInsert, DefaultBlockIsAnEmptyParagraphWithTheOperationsId) {
  model::Block doc = Fixture();
  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"append","id":"X","parentID":"D"})")));
  const model::Block* x = model::FindBlockByID(doc, "X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Type, "paragraph");
  EXPECT_TRUE(x->Content.empty());
  EXPECT_TRUE(x->Children.empty());
  EXPECT_TRUE(x->Properties.is_object());
}

TEST(ApplyUpdate, CopiesContentFieldsAndKeepsStorageFields) {
  model::Block doc = Fixture();
  model::Block* b = model::FindBlockByID(doc, "B");
  b->Properties["title"] = "old title";
  b->Properties["color"] = "red";
  model::NormalizePropertyBuckets(b);
  const std::string order_key = b->OrderKey;

  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"update","id":"B","block":{"id":"other",
      "type":"","markdown":"# x","attrs":{"a":1},"properties":{"color":"blue"},"revision":99}})")));
  b = model::FindBlockByID(doc, "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Type, "");  // copied even when empty
  EXPECT_TRUE(b->Content.empty());
  EXPECT_EQ(b->Markdown, "# x");
  EXPECT_EQ(b->Attrs, core::Json({{"a", 1}}));
  EXPECT_EQ(b->Properties["color"], "blue");
  // Left out of the new properties, the title comes back from the system bucket.
  EXPECT_EQ(b->Properties["title"], "old title");
  EXPECT_EQ(b->ID, "B");
  EXPECT_EQ(b->OrderKey, order_key);
  EXPECT_EQ(b->Revision, 1);
}

TEST(ApplyUpdate, AReplacedBucketDropsItsKeys) {
  model::Block doc = Fixture();
  model::Block* a = model::FindBlockByID(doc, "A");
  model::SetBlockPropertyBucketValue(a, "title", core::Json("t"));
  model::SetBlockPropertyBucketValue(a, "color", core::Json("red"));
  ASSERT_TRUE(applyOperation(
      doc, Op(R"({"action":"update","id":"A","block":{"type":"p","systemProps":{}}})")));
  a = model::FindBlockByID(doc, "A");
  EXPECT_FALSE(a->Properties.contains("title"));
  EXPECT_EQ(a->Properties["color"], "red");
}

TEST(ApplyAttrs, SetDeleteFoldAndUnfoldGoThroughTheBuckets) {
  model::Block doc = Fixture();
  doc.Properties["x"] = 1;
  model::NormalizePropertyBuckets(&doc);
  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"set_attrs","id":"D","attrs":{"title":"T","x":null}})")));
  EXPECT_EQ(doc.Properties["title"], "T");
  EXPECT_EQ(doc.SystemProps["title"], "T");
  EXPECT_FALSE(doc.Properties.contains("x"));
  EXPECT_FALSE(doc.UserProps.contains("x"));

  model::Block before = model::CloneBlock(doc);
  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"set_attrs","id":"D","attrs":{}})")));
  EXPECT_TRUE(model::SameEncoding(doc, before));

  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"set_attrs","id":"A","attrs":{"wordCount":3,"tag":""}})")));
  model::Block* a = model::FindBlockByID(doc, "A");
  EXPECT_EQ(a->ComputedProps["wordCount"], 3);
  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"delete_attrs","id":"A","attrs":{"wordCount":"ignored"}})")));
  a = model::FindBlockByID(doc, "A");
  EXPECT_FALSE(a->Properties.contains("wordCount"));
  EXPECT_FALSE(a->ComputedProps.contains("wordCount"));

  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"fold","id":"B"})")));
  EXPECT_EQ(model::FindBlockByID(doc, "B")->Properties["is_collapsed"], true);
  ASSERT_TRUE(applyOperation(doc, Op(R"({"action":"unfold","id":"B"})")));
  model::Block* b = model::FindBlockByID(doc, "B");
  EXPECT_EQ(b->Properties["is_collapsed"], false);
  EXPECT_EQ(b->UserProps["is_collapsed"], false);
}

}  // namespace
}  // namespace tarnwick::transaction
