/*
 * Checks how a block tree gets its derived fields: unique ids, document and parent ids, child id
 * lists, order keys, revisions and property maps. The first tests pin exact field values after a
 * whole-document call. The later ones take NormalizeLoadedDocument as the yardstick: they damage a
 * copy of an already normal tree, normalise one copy whole and another at the given paths, and
 * compare the two as encoded text. Para and Doc build the trees by hand, with the derived fields
 * still unset.
 */
#include "model/normalize.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/time_format.h"
#include "model/block_tree.h"

namespace tarnwick::model {
namespace {

using core::Json;

// Leaves the remaining fields at their defaults, so whatever a test later finds in them was put
// there by the call under test. An empty id is allowed, which is how a block without an id is
// made.
Block Para(std::string id) {
  Block b;
  b.ID = std::move(id);
  b.Type = "paragraph";
  return b;
}

// The id "doc1" is what the tests later expect as DocID on the blocks below, and the type "doc" is
// what makes the normalising calls act on the tree at all.
Block Doc(std::vector<Block> children) {
  Block d;
  d.ID = "doc1";
  d.Type = "doc";
  d.Children = std::move(children);
  return d;
}

// A bare paragraph passed as the root must come back as it went in: no revision raised to 1, no
// property map created, no order key given.
TEST(Normalize, OnlyDocumentsAreTouched) {
  Block b = Para("p");
  b.ChildrenAbsent = true;
  NormalizeDocument(&b);
  EXPECT_EQ(b.Revision, 0);
  EXPECT_TRUE(b.Properties.is_null());
  EXPECT_TRUE(b.ChildrenAbsent);
  EXPECT_TRUE(b.OrderKey.empty());
}

// An empty document gains a paragraph with a generated 22-character id. That id must also appear
// in RootBlockIDs, so the list has to be built after the paragraph is added.
TEST(Normalize, EmptyDocumentGetsOneParagraph) {
  Block d = Doc({});
  NormalizeLoadedDocument(&d);
  ASSERT_EQ(d.Children.size(), 1u);
  EXPECT_EQ(d.Children[0].Type, "paragraph");
  EXPECT_EQ(d.Children[0].ID.size(), 22u);
  EXPECT_EQ(d.RootBlockIDs, std::vector<std::string>{d.Children[0].ID});

  // A document that already has a child gets no extra paragraph.
  Block full = Doc({Para("a")});
  NormalizeLoadedDocument(&full);
  EXPECT_EQ(full.Children.size(), 1u);
}

TEST(Normalize, StorageFieldsAndRevisions) {
  Block a = Para("a");
  a.Revision = 7;
  a.Children = {Para("a1"), Para("a2")};
  a.Children[1].OrderKey = "zz";  // kept even though its index is 1
  // The braces copy the blocks into the tree, so from here on changes must go through d, not a.
  Block d = Doc({a, Para("b"), Para("c"), Para("e")});
  // A revision below 1 is raised to 1, while a positive one such as the 7 on block a stays.
  d.Revision = -3;
  d.Children[3].Revision = 0;
  NormalizeLoadedDocument(&d);

  EXPECT_EQ(d.Revision, 1);
  EXPECT_EQ(d.DocID, "doc1");
  EXPECT_TRUE(d.ParentID.empty());
  EXPECT_EQ(d.RootBlockIDs, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(d.ChildrenIDs, d.RootBlockIDs);
  EXPECT_EQ(d.Children[0].Revision, 7);
  EXPECT_EQ(d.Children[3].Revision, 1);
  // The order key is the block's index among its siblings, padded with zeros to eight digits:
  // index 3 gives "00000003".
  EXPECT_EQ(d.Children[3].OrderKey, "00000003");
  const Block& a1 = d.Children[0].Children[0];
  EXPECT_EQ(a1.DocID, "doc1");
  EXPECT_EQ(a1.ParentID, "a");
  EXPECT_EQ(a1.OrderKey, "00000000");
  EXPECT_EQ(d.Children[0].Children[1].OrderKey, "zz");
  EXPECT_EQ(d.Children[0].ChildrenIDs, (std::vector<std::string>{"a1", "a2"}));
  // RootBlockIDs belongs to the root. A nested parent lists its children in ChildrenIDs alone.
  EXPECT_TRUE(d.Children[0].RootBlockIDs.empty());
  for (const Block& c : d.Children) {
    EXPECT_TRUE(c.Properties.is_object());
    EXPECT_TRUE(c.SystemProps.is_object() && c.UserProps.is_object() &&
                c.ComputedProps.is_object() && c.RelationProps.is_object());
  }
}

// The two entry points differ here: loading keeps the "updated" value it finds, while
// NormalizeDocument replaces it with a new time, written alike in Properties and SystemProps.
TEST(Normalize, StampingUpdated) {
  Block d = Doc({Para("a")});
  d.Properties = Json{{"updated", "old"}};
  // Copied before either call, so both start from "old".
  Block loaded = d;
  NormalizeLoadedDocument(&loaded);
  EXPECT_EQ(loaded.Properties["updated"], "old");

  NormalizeDocument(&d);
  const std::string stamped = d.Properties["updated"];
  EXPECT_NE(stamped, "old");
  EXPECT_EQ(d.SystemProps["updated"], stamped);
  EXPECT_TRUE(core::ParseRFC3339(stamped));
}

// Ids are claimed in pre-order, parent before child and earlier sibling before later. Of the three
// blocks named "x", the outer one at index 0 keeps the name and the other two are renamed; the
// empty id is filled in as well.
TEST(Normalize, RepeatedIDsGetFreshOnes) {
  Block a = Para("x");
  a.Children = {Para("x")};
  Block d = Doc({a, Para("x"), Para("")});
  EXPECT_TRUE(EnsureUniqueBlockIDs(&d));
  EXPECT_EQ(d.Children[0].ID, "x");  // first in pre-order keeps it
  EXPECT_NE(d.Children[0].Children[0].ID, "x");
  EXPECT_NE(d.Children[1].ID, "x");
  EXPECT_FALSE(d.Children[2].ID.empty());

  Block clean = d;
  // With nothing left to repair, a second pass returns false, so the result tells the caller
  // whether the tree was changed.
  EXPECT_FALSE(EnsureUniqueBlockIDs(&clean));
  Block absent_children = clean;
  // The ids are still unique here: an absent children list is enough on its own to make the call
  // report a change.
  absent_children.Children[1].ChildrenAbsent = true;
  EXPECT_TRUE(EnsureUniqueBlockIDs(&absent_children));
}

// Normalising only the edited blocks gives what normalising the whole document gives,
// whatever an edit left unnormal in the edited subtree or on the root.
TEST(Normalize, EditedBlocksComeOutAsTheWholeDocumentWould) {
  Block section = Para("s");
  section.Type = "heading";
  section.Children = {Para("s1"), Para("s2")};
  Block normal = Doc({Para("a"), section, Para("b")});
  normal.Properties = Json{{"title", "T"}};
  NormalizeLoadedDocument(&normal);
  // The root counts as depth 0, s as 1 and s1 as 2, so the cases below can reach a block beneath a
  // top-level one.
  ASSERT_EQ(BlockTreeDepth(normal), 2);

  struct Case {
    const char* name;
    BlockPath at;
    std::function<void(Block& doc, Block& edited)> edit;
  };
  // A path holds child indexes from the root down: {1, 0} is child 0 of child 1, which is s1.
  const std::vector<Case> cases = {
      {"property map absent", {0}, [](Block&, Block& b) { b.Properties = nullptr; }},
      {"a key in the wrong bucket", {2},
       [](Block&, Block& b) { b.UserProps["title"] = "moved"; }},
      {"a property not in its bucket", {1, 0},
       [](Block&, Block& b) { b.Properties["color"] = "red"; }},
      {"children list absent", {2}, [](Block&, Block& b) { b.ChildrenAbsent = true; }},
      {"order key lost", {1, 1}, [](Block&, Block& b) { b.OrderKey.clear(); }},
      {"revision 0", {0}, [](Block&, Block& b) { b.Revision = 0; }},
      {"stale children ids", {1}, [](Block&, Block& b) { b.ChildrenIDs = {"s2", "s1"}; }},
      {"wrong parent and document", {1, 0},
       [](Block&, Block& b) {
         // Both values look plausible but are wrong: s1 sits under s in doc1, so normalising has
         // to overwrite filled fields and not just empty ones.
         b.ParentID = "a";
         b.DocID = "other";
       }},
      {"below the edited block", {1},
       [](Block&, Block& b) { b.Children[1].Properties = nullptr; }},
      {"the root's properties and revision", {0},
       [](Block& d, Block&) {
         // The path names block 0, yet the damage is on the root, which must be put right
         // whichever block was edited.
         d.Properties["icon"] = "x";
         d.Revision = 0;
       }},
      {"the root's id lists", {2}, [](Block& d, Block&) { d.RootBlockIDs.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block edited = normal;
    // The reference points into this same copy, so the edit lands in the tree that is compared
    // below.
    c.edit(edited, BlockAtPath(edited, c.at));
    // Taken after the edit and before normalising, so both ways start from the same damage.
    Block whole = edited;
    NormalizeLoadedDocument(&whole);
    NormalizeEditedBlocks(&edited, {c.at});
    EXPECT_EQ(EncodeBlockIndent(edited), EncodeBlockIndent(whole));
  }
}

// Where it cannot tell the edit stayed in place, it normalises the whole document.
TEST(Normalize, EditedBlocksFallBackToTheWholeDocument) {
  Block normal = Doc({Para("a"), Para("b")});
  NormalizeLoadedDocument(&normal);
  struct Case {
    const char* name;
    std::vector<BlockPath> at;
    std::function<void(Block&)> edit;
  };
  // Each edit here leaves damage that the paths alone do not cover or that needs a new id. With
  // path {5} in a two-block document, the revision 0 on block 1 is repaired just because the whole
  // tree is visited.
  const std::vector<Case> cases = {
      {"a path that leads nowhere", {{5}}, [](Block& d) { d.Children[1].Revision = 0; }},
      {"the root's own path", {{}}, [](Block& d) { d.Children[0].Properties = nullptr; }},
      {"an edited block without an id", {{0}}, [](Block& d) { d.Children[0].ID.clear(); }},
      {"no children left", {}, [](Block& d) { d.Children.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block edited = normal;
    c.edit(edited);
    NormalizeEditedBlocks(&edited, c.at);
    // New ids may differ between two separate runs, so the result is not set against a second
    // repair of the same damage. It is normalised again instead, and must not change.
    Block again = edited;
    NormalizeLoadedDocument(&again);
    EXPECT_EQ(EncodeBlockIndent(edited), EncodeBlockIndent(again));
    EXPECT_FALSE(edited.Children.empty());
    for (const Block& b : edited.Children) EXPECT_FALSE(b.ID.empty());
  }
}

// A change of structure normalised at the blocks it reached comes out as the whole
// normalisation: a moved block's parent id, the children ids of the parents that lost and
// gained a child, the root's lists, and every field of a subtree brought in.
TEST(Normalize, RestructuredBlocksMatchTheWholeDocument) {
  Block section = Para("s");
  section.Type = "heading";
  section.Children = {Para("s1"), Para("s2")};
  Block normal = Doc({Para("a"), section, Para("b")});
  NormalizeLoadedDocument(&normal);

  struct Case {
    const char* name;
    std::function<void(Block& doc)> edit;
    // Paths refer to the tree after the edit. Once the first top-level block is erased, {0} means
    // the former second one. Blocks already in the document go in own, and the top of an added
    // subtree goes in brought.
    std::vector<BlockPath> own, brought;
  };
  const std::vector<Case> cases = {
      {"a block moves to another parent",
       [](Block& d) {
         // Moved out before the erase, which destroys its slot. Block a had no children, so the
         // block lands at {0, 0}; {0} gained a child and {1} lost one.
         Block moved = std::move(d.Children[1].Children[0]);
         d.Children[1].Children.erase(d.Children[1].Children.begin());
         d.Children[0].Children.push_back(std::move(moved));
       },
       {{0}, {0, 0}, {1}}, {}},
      {"a top-level block goes",
       [](Block& d) { d.Children.erase(d.Children.begin()); },
       {{0}}, {}},
      {"a subtree comes in without its storage fields",
       [](Block& d) {
         Block brought = Para("n");
         brought.Properties = nullptr;
         brought.OrderKey.clear();
         brought.ChildrenAbsent = true;
         Block child = Para("n1");
         child.UserProps = Json{{"color", "red"}};
         brought.Children = {child};
         brought.ChildrenAbsent = false;
         // Inserted between s1 and s2, hence the brought path {1, 1}. Its child n1 has no path of
         // its own and must be completed along with it.
         d.Children[1].Children.insert(d.Children[1].Children.begin() + 1, std::move(brought));
       },
       {{1}}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block edited = normal;
    c.edit(edited);
    Block whole = edited;
    NormalizeLoadedDocument(&whole);
    EXPECT_TRUE(NormalizeRestructuredBlocks(&edited, c.own, c.brought));
    EXPECT_EQ(EncodeBlockIndent(edited), EncodeBlockIndent(whole));
  }
  // With no child left the whole normalisation adds a paragraph: that is not done here.
  Block empty = normal;
  empty.Children.clear();
  // False tells the caller that the tree was not handled and a whole normalisation is needed.
  EXPECT_FALSE(NormalizeRestructuredBlocks(&empty, {}, {}));
  EXPECT_TRUE(empty.Children.empty());
}

}  // namespace
}  // namespace tarnwick::model
