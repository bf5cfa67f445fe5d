#include "model/normalize.h"

#include <gtest/gtest.h>

#include "core/time_format.h"
#include "model/block_tree.h"

namespace tarnwick::model {
namespace {

using core::Json;

Block Para(std::string id) {
  Block b;
  b.ID = std::move(id);
  b.Type = "paragraph";
  return b;
}

Block Doc(std::vector<Block> children) {
  Block d;
  d.ID = "doc1";
  d.Type = "doc";
  d.Children = std::move(children);
  return d;
}

TEST(Normalize, OnlyDocumentsAreTouched) {
  Block b = Para("p");
  b.ChildrenAbsent = true;
  NormalizeDocument(&b);
  EXPECT_EQ(b.Revision, 0);
  EXPECT_TRUE(b.Properties.is_null());
  EXPECT_TRUE(b.ChildrenAbsent);
  EXPECT_TRUE(b.OrderKey.empty());
}

TEST(Normalize, EmptyDocumentGetsOneParagraph) {
  Block d = Doc({});
  NormalizeLoadedDocument(&d);
  ASSERT_EQ(d.Children.size(), 1u);
  EXPECT_EQ(d.Children[0].Type, "paragraph");
  EXPECT_EQ(d.Children[0].ID.size(), 22u);
  EXPECT_EQ(d.RootBlockIDs, std::vector<std::string>{d.Children[0].ID});

  Block full = Doc({Para("a")});
  NormalizeLoadedDocument(&full);
  EXPECT_EQ(full.Children.size(), 1u);
}

TEST(Normalize, StorageFieldsAndRevisions) {
  Block a = Para("a");
  a.Revision = 7;
  a.Children = {Para("a1"), Para("a2")};
  a.Children[1].OrderKey = "zz";  // kept even though its index is 1
  Block d = Doc({a, Para("b"), Para("c"), Para("e")});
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
  EXPECT_EQ(d.Children[3].OrderKey, "00000003");
  const Block& a1 = d.Children[0].Children[0];
  EXPECT_EQ(a1.DocID, "doc1");
  EXPECT_EQ(a1.ParentID, "a");
  EXPECT_EQ(a1.OrderKey, "00000000");
  EXPECT_EQ(d.Children[0].Children[1].OrderKey, "zz");
  EXPECT_EQ(d.Children[0].ChildrenIDs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(d.Children[0].RootBlockIDs.empty());
  for (const Block& c : d.Children) {
    EXPECT_TRUE(c.Properties.is_object());
    EXPECT_TRUE(c.SystemProps.is_object() && c.UserProps.is_object() &&
                c.ComputedProps.is_object() && c.RelationProps.is_object());
  }
}

TEST(Normalize, StampingUpdated) {
  Block d = Doc({Para("a")});
  d.Properties = Json{{"updated", "old"}};
  Block loaded = d;
  NormalizeLoadedDocument(&loaded);
  EXPECT_EQ(loaded.Properties["updated"], "old");

  NormalizeDocument(&d);
  const std::string stamped = d.Properties["updated"];
  EXPECT_NE(stamped, "old");
  EXPECT_EQ(d.SystemProps["updated"], stamped);
  EXPECT_TRUE(core::ParseRFC3339(stamped));
}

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
  EXPECT_FALSE(EnsureUniqueBlockIDs(&clean));
  Block absent_children = clean;
  absent_children.Children[1].ChildrenAbsent = true;
  EXPECT_TRUE(EnsureUniqueBlockIDs(&absent_children));
}

}  // namespace
}  // namespace tarnwick::model
