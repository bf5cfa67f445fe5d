/*
 * Checks how a block tree is written to JSON and read back, and how the tree helpers find, copy,
 * flatten and renumber its blocks. The JSON tests largely compare encoded text, so the order of
 * fields and the ones left out matter as much as the values. SameEncoding is measured against the
 * encoder itself instead of a fixed answer. The tree tests build small trees by hand and look at
 * the result through the root. No state is shared between tests, so they can run in any order.
 */
#include "model/block.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "model/block_tree.h"

namespace tarnwick::model {
namespace {

using core::Json;

// Properties stay unset and the revision stays 0, so a test sees the defaults for whatever it does
// not fill in. An empty text gives empty content, which is then left out of the JSON.
Block Para(std::string id, std::string text) {
  Block b;
  b.ID = std::move(id);
  b.Type = "paragraph";
  b.Content = TextContent(text);
  return b;
}

TEST(BlockJSON, WritesFieldsInOrderWithOmitRules) {
  Block b;
  b.ID = "b1";
  b.Type = "paragraph";
  b.Revision = 2;
  // Absent properties are written as {}; empty buckets, attrs, content and id lists go.
  b.SystemProps = Json::object();
  // The comparison is on text, which pins the order of the fields. Children and revision are
  // written even when the block has nothing else to say.
  EXPECT_EQ(core::EncodeJSON(BlockToJSON(b)),
            R"({"id":"b1","type":"paragraph","properties":{},"children":[],"revision":2})");

  Block full = Para("p", "hi <b>");
  full.DocID = "d";
  full.ParentID = "d";
  full.OrderKey = "00000000";
  full.Subtype = "h1";
  // The keys are given as z, a and expected as a, z: keys inside a value are sorted, while the
  // block's own fields keep a fixed order.
  full.Attrs = Json{{"z", 1}, {"a", true}};
  full.Markdown = "hi";
  full.Properties = Json{{"title", "T"}};
  full.SystemProps = Json{{"title", "T"}};
  full.UserProps = Json{{"k", 1.5}};
  full.ComputedProps = Json{{"wordCount", 2}};
  // The bucket holds one key, so it is written, and the empty list inside it is kept. Leaving out
  // applies to an empty bucket, not to empty values within one.
  full.RelationProps = Json{{"backlinks", Json::array()}};
  full.Children.push_back(Para("c", ""));
  full.ChildrenIDs = {"c"};
  full.RootBlockIDs = {"c"};
  full.Revision = 3;
  full.Deleted = true;
  EXPECT_EQ(core::EncodeJSON(BlockToJSON(full)),
            R"({"id":"p","docId":"d","parentId":"d","orderKey":"00000000","type":"paragraph",)"
            R"("subtype":"h1","content":[{"text":"hi \u003cb\u003e","type":"text"}],)"
            R"("attrs":{"a":true,"z":1},"markdown":"hi","properties":{"title":"T"},)"
            R"("systemProps":{"title":"T"},"userProps":{"k":1.5},)"
            R"("computedProps":{"wordCount":2},"relationProps":{"backlinks":[]},)"
            R"("children":[{"id":"c","type":"paragraph","properties":{},"children":[],"revision":0}],)"
            R"("childrenIds":["c"],"rootBlockIds":["c"],"revision":3,"deleted":true})");
}

TEST(BlockJSON, BlockFileFormAndAbsentChildren) {
  Block b = Para("p", "x");
  b.Children.push_back(Para("c", "y"));
  b.ChildrenIDs = {"c"};
  // With false as the second argument children is written as null although the block has a child.
  EXPECT_EQ(BlockToJSON(b, false)["children"], core::OrderedJson(nullptr));

  auto decoded = ParseBlock(R"({"id":"p","type":"paragraph","children":null})");
  ASSERT_TRUE(decoded);
  // Null and an empty list are different states: the flag remembers the null, so that writing the
  // block again gives null and not an empty list.
  EXPECT_TRUE(decoded->ChildrenAbsent);
  EXPECT_EQ(BlockToJSON(*decoded)["children"], core::OrderedJson(nullptr));
  auto present = ParseBlock(R"({"id":"p","type":"paragraph","children":[]})");
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->ChildrenAbsent);
}

TEST(BlockJSON, RoundTripKeepsEveryValue) {
  const std::string text =
      R"({"id":"d","docId":"d","type":"doc","content":[{"type":"text","text":"a","marks":[{"x":null}]}],)"
      R"("properties":{"n":1e+21,"f":0.1,"i":-7,"s":"\u2028"},"children":[{"id":"c","type":"p",)"
      R"("properties":{},"children":null,"revision":1}],"rootBlockIds":["c"],"revision":9})";
  auto b = ParseBlock(text);
  ASSERT_TRUE(b);
  auto again = ParseBlock(core::EncodeJSON(BlockToJSON(*b)));
  ASSERT_TRUE(again);
  // The two encodings are compared with each other and not with the source text, whose inner keys
  // are not in sorted order, such as "type" before "text".
  EXPECT_EQ(core::EncodeJSON(BlockToJSON(*again)), core::EncodeJSON(BlockToJSON(*b)));
  // A value lost in the first parse would be missing from both encodings and go unnoticed above,
  // so two values are checked directly.
  EXPECT_EQ(b->Properties["i"], Json(-7));
  EXPECT_EQ(b->Revision, 9);
}

TEST(BlockJSON, WrongTypesAreErrors) {
  // Each text has one value of the wrong type. None is converted or rounded: 5 does not become an
  // id, nor 1.5 a revision, and the last text is not an object at all.
  for (const char* text : {R"({"id":5})", R"({"properties":[]})", R"({"revision":1.5})",
                           R"({"children":{}})", R"({"childrenIds":[1]})", R"({"content":["x"]})",
                           R"({"deleted":"yes"})", R"([1])"}) {
    auto b = ParseBlock(text);
    ASSERT_FALSE(b) << text;
    EXPECT_TRUE(b.error().Has(core::kInvalid)) << text;
  }
}

// SameEncoding must say whether two blocks would be written alike, which is not the same as
// holding equal values. The pairs sit on that border: values that differ but may be written the
// same, and values that compare equal but may not be.
TEST(BlockJSON, SameEncodingMatchesTheEncoder) {
  struct Case {
    const char* name;
    Block a, b;
  };
  Block base = Para("p", "x");
  base.Children.push_back(Para("c", "y"));
  std::vector<Case> cases;
  {
    Block b = base;
    b.Properties = Json::object();  // absent and empty properties write alike
    cases.push_back({"absent vs empty properties", base, b});
  }
  {
    Block a = base, b = base;
    a.UserProps = Json{{"n", 1}};
    b.UserProps = Json{{"n", 1.0}};
    cases.push_back({"integer vs integral double", a, b});
  }
  {
    Block a = base, b = base;
    // Zero and negative zero compare equal as doubles, so a plain comparison of values cannot tell
    // whether their written forms differ.
    a.Properties = Json{{"n", 0.0}};
    b.Properties = Json{{"n", -0.0}};
    cases.push_back({"zero vs negative zero", a, b});
  }
  {
    Block a = base, b = base;
    a.Content = {Json{{"type", "text"}, {"w", 0.0}}};
    b.Content = {Json{{"type", "text"}, {"w", -0.0}}};
    cases.push_back({"negative zero in content", a, b});
  }
  {
    Block a = base, b = base;
    // Doubles of this size lie 256 apart and this number is a multiple of 256, so the double holds
    // it exactly.
    a.Attrs = Json{{"big", int64_t{1234567890123456768}}};
    b.Attrs = Json{{"big", 1234567890123456768.0}};  // the same value, written shorter
    cases.push_back({"integer vs the double it equals", a, b});
  }
  {
    Block a = base, b = base;
    // The difference lies in a list inside a child's properties, so the comparison has to reach
    // down through children and arrays.
    a.Children[0].UserProps = Json{{"list", Json::array({1, 2.5, "x"})}};
    b.Children[0].UserProps = Json{{"list", Json::array({1.0, 2.5, "x"})}};
    cases.push_back({"numbers in a nested list", a, b});
  }
  {
    Block b = base;
    b.Children[0].Content = TextContent("z");
    cases.push_back({"changed child", base, b});
  }
  {
    Block a = Para("p", "x"), b = Para("p", "x");
    // Neither block has children; only the flag differs, and it decides between null and an empty
    // list.
    a.ChildrenAbsent = true;
    cases.push_back({"null vs empty children", a, b});
  }
  {
    Block b = base;
    b.Revision = 4;
    cases.push_back({"revision", base, b});
  }
  for (const Case& c : cases) {
    // The expected answer is computed by encoding both blocks, so a row needs only a name and a
    // pair, and the test follows the encoder when its number format changes.
    const bool encoded_equal =
        core::EncodeJSON(BlockToJSON(c.a)) == core::EncodeJSON(BlockToJSON(c.b));
    EXPECT_EQ(SameEncoding(c.a, c.b), encoded_equal) << c.name;
  }
}

TEST(BlockTree, FindAndFindParent) {
  Block doc;
  doc.ID = "d";
  doc.Type = "doc";
  Block a = Para("a", "");
  a.Children.push_back(Para("b", ""));
  // push_back copies the block, so b has to be in place before this, and the checks below compare
  // against doc.Children rather than a.
  doc.Children.push_back(a);
  doc.Children.push_back(Para("c", ""));

  EXPECT_EQ(FindBlockByID(doc, "d"), &doc);
  ASSERT_NE(FindBlockByID(doc, "b"), nullptr);
  // The result points into the tree, so a write through it changes the document itself.
  FindBlockByID(doc, "b")->Markdown = "changed";
  EXPECT_EQ(doc.Children[0].Children[0].Markdown, "changed");
  EXPECT_EQ(FindBlockByID(doc, "zz"), nullptr);

  // The root is found by its id but has no parent, so the answer is null, the same as for an
  // unknown id in the search above.
  EXPECT_EQ(FindParentBlock(doc, "d"), nullptr);
  EXPECT_EQ(FindParentBlock(doc, "b"), &doc.Children[0]);
  EXPECT_EQ(FindParentBlock(doc, "c"), &doc);
}

TEST(BlockTree, CloneIsDeepAndMakesChildrenPresent) {
  Block b = Para("p", "x");
  b.ChildrenAbsent = true;
  b.Properties = Json{{"k", "v"}};
  Block c = CloneBlock(b);
  // The source's flag is not copied: a clone is written with an empty list where the source would
  // write null.
  EXPECT_FALSE(c.ChildrenAbsent);
  EXPECT_EQ(core::EncodeJSON(BlockToJSON(c))
                .find(R"("children":[])") != std::string::npos, true);
  // The source must keep "v", which shows that the properties are not shared. Null properties stay
  // null when cloned and do not become an empty object.
  c.Properties["k"] = "changed";
  EXPECT_EQ(b.Properties["k"], "v");
  EXPECT_TRUE(CloneProperties(Json()).is_null());
}

TEST(BlockTree, InlineContentHelpers) {
  EXPECT_TRUE(TextContent("").empty());
  ASSERT_EQ(TextContent("hi").size(), 1u);
  EXPECT_EQ(TextContent("hi")[0], (Json{{"type", "text"}, {"text", "hi"}}));
  EXPECT_EQ(GetContentText(TextContent("hi")), "hi");
  // The first run has no text, and the text of the run after it is not returned in its place.
  EXPECT_EQ(GetContentText({Json{{"type", "image"}}, Json{{"text", "later"}}}), "");
  EXPECT_EQ(GetContentText({}), "");
}

TEST(BlockTree, CollectAllBlocksFlattensWithPaths) {
  Block d;
  d.ID = "D";
  d.Type = "doc";
  d.Properties = Json{{"created", "c1"}, {"updated", 5}};
  Block a = Para("A", "t");
  a.Children.push_back(Para("B", ""));
  d.Children.push_back(a);
  // The entries come parent first, then its children. Paths join the ids with a slash, as in
  // D/A/B, while parent_id names only the nearest block above and is empty for the root.
  auto all = CollectAllBlocks(d, "D", "", "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["path"], "D");
  EXPECT_EQ(all[0]["parent_id"], "");
  EXPECT_EQ(all[0]["created"], "c1");
  EXPECT_EQ(all[0]["updated"], "");  // not text
  EXPECT_EQ(all[1]["path"], "D/A");
  EXPECT_EQ(all[1]["parent_id"], "D");
  EXPECT_EQ(all[2]["path"], "D/A/B");
  EXPECT_EQ(all[2]["parent_id"], "A");
  // B never had properties set, and its entry still carries an object instead of null.
  EXPECT_EQ(all[2]["properties"], Json::object());
  for (const Json& e : all) {
    EXPECT_EQ(e["root_id"], "D");
    // The number of keys is fixed for every entry, so adding or dropping one means changing this
    // line.
    EXPECT_EQ(e.size(), 11u);
  }
}

// Taken ids below the root are replaced; every reference to them in the tree follows:
// "((id))" in texts and properties, and the target of reference runs. Other ids, texts
// that only look alike and the root are left alone.
TEST(BlockTree, ReplaceTakenBlockIDsMakesReferencesFollow) {
  Block doc;
  doc.ID = "taken-doc";
  doc.Type = "doc";
  // Four spellings in one text: the taken id, an id that is free, a longer id that begins with the
  // taken one, and the taken id in single parentheses. Only the first may change.
  Block a = Para("held", "see ((held)) and ((kept)), not ((held-2)) or (held)");
  a.Children.push_back(Para("kept", ""));
  a.Children[0].Content.push_back(Json{{"type", "blockref"}, {"refId", "held"}, {"children", Json::array()}});
  Block table;
  table.ID = "notebook-1";
  table.Type = "table";
  // The references sit two lists deep, so the replacement has to walk nested values. The note
  // holds the bare word without double parentheses and must stay.
  table.Properties = Json{{"table_data", Json::array({Json::array({"((notebook-1))", "((held))"})})}, {"note", "held"}};
  doc.Children = {a, table};

  // The check also calls the root's id taken, yet the root keeps it, which is why the map from old
  // to new ids has two entries and not three.
  const auto ids = ReplaceTakenBlockIDs(
      doc, [](const std::string& id) { return id == "held" || id == "notebook-1" || id == "taken-doc"; });
  ASSERT_EQ(ids.size(), 2u);
  const std::string h = ids.at("held"), n = ids.at("notebook-1");
  EXPECT_NE(h, n);
  EXPECT_EQ(doc.ID, "taken-doc");
  EXPECT_EQ(doc.Children[0].ID, h);
  EXPECT_EQ(doc.Children[1].ID, n);
  EXPECT_EQ(doc.Children[0].Children[0].ID, "kept");
  EXPECT_EQ(GetContentText(doc.Children[0].Content), "see ((" + h + ")) and ((kept)), not ((held-2)) or (held)");
  EXPECT_EQ(doc.Children[0].Children[0].Content[0]["refId"], h);
  EXPECT_EQ(doc.Children[1].Properties["table_data"][0], Json::array({"((" + n + "))", "((" + h + "))"}));
  EXPECT_EQ(doc.Children[1].Properties["note"], "held");

  // When no id is taken, the returned map is empty.
  EXPECT_TRUE(ReplaceTakenBlockIDs(doc, [](const std::string&) { return false; }).empty());
}

}  // namespace
}  // namespace tarnwick::model
