// A note's kept canonical text against the canonical form of its whole record: built from
// nothing, and brought up to date from a change set, it must be the same bytes, and it
// must refuse what the writer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "filesys/document_hooks.h"
#include "filesys/document_locations.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace tarnwick::filesys::testing {
namespace {

model::Block Para(const std::string& id, const std::string& text) {
  model::Block b;
  b.ID = id;
  b.Type = "paragraph";
  b.Content = model::TextContent(text);
  b.Properties = model::EmptyProperties();
  return b;
}

model::Block Doc(std::vector<model::Block> children) {
  model::Block doc;
  doc.ID = "N";
  doc.Type = "doc";
  doc.Revision = 3;
  doc.Properties = {{"title", "note"}, {"updated", "2030-01-01T00:00:00Z"}};
  doc.Children = std::move(children);
  return doc;
}

std::string Full(const model::Block& doc) {
  auto text = canonicalHistoryJSON(core::Json(model::BlockToJSON(doc)));
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

class NoteTextTest : public DataDirTest {
 protected:
  void TearDown() override {
    forgetNoteCanonicalTexts();
    DataDirTest::TearDown();
  }
};

TEST_F(NoteTextTest, BuiltFromNothingIsTheCanonicalFormOfTheRecord) {
  struct Case {
    const char* name;
    std::function<model::Block()> make;
  };
  const std::vector<Case> cases = {
      {"empty note", [] { return Doc({}); }},
      {"nested blocks",
       [] {
         model::Block a = Para("a", "one");
         a.Children.push_back(Para("a1", "two"));
         a.Children.back().Children.push_back(Para("a11", "three"));
         return Doc({a, Para("b", "four")});
       }},
      {"members before and after the children, volatile keys at every depth",
       [] {
         model::Block a = Para("a", "x");
         a.Attrs = {{"style", {{"updatedAt", "t"}, {"w", 1.5}}}, {"orderKey", "k"}};
         a.Properties = {{"color", "red"}, {"updated", "t"}, {"is_collapsed", true}};
         a.UserProps = {{"color", "red"}};
         a.Subtype = "h1";
         a.Markdown = "# x";
         a.ParentID = "N";
         a.DocID = "N";
         a.OrderKey = "a0";
         a.Deleted = true;
         a.Revision = 9;
         a.ChildrenIDs = {"z"};
         return Doc({a});
       }},
      {"children written as null and as an empty list",
       [] {
         model::Block a = Para("a", "x");
         a.ChildrenAbsent = true;
         model::Block b = Para("b", "y");
         return Doc({a, b});
       }},
      {"text that needs escapes and numbers of every form",
       [] {
         model::Block a = Para("a", "<q> & \"quotes\"\n\u2028 tab\t");
         a.Properties = {{"n", 1e-7}, {"big", 1e21}, {"i", -3}, {"f", 0.1}, {"z", 100.0}};
         return Doc({a});
       }},
      {"blocks a change set cannot name",
       [] {
         model::Block inner = Doc({Para("x", "inside")});
         inner.ID = "inner";
         model::Block anon = Para("", "no id");
         anon.Children.push_back(Para("under", "below no id"));
         return Doc({inner, anon});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Block doc = c.make();
    auto text = noteCanonicalText(doc, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Full(doc));
  }
}

TEST_F(NoteTextTest, AChangeSetReEncodesOnlyWhatChangedAndStaysExact) {
  model::Block a = Para("a", "one");
  a.Children.push_back(Para("a1", "two"));
  model::Block before = Doc({a, Para("b", "three"), Para("c", "four")});
  ASSERT_TRUE(noteCanonicalText(before, nullptr));

  // Each edit applies to the note as the previous one left it, with the ids it changed.
  struct Edit {
    const char* name;
    std::function<void(model::Block&)> apply;
    std::vector<std::string> changed;
  };
  const std::vector<Edit> edits = {
      {"one block's text",
       [](model::Block& d) { model::FindBlockByID(d, "b")->Content = model::TextContent("new"); },
       {"b"}},
      {"a block moves one level down, under its former sibling",
       [](model::Block& d) {
         model::Block c = d.Children[2];
         d.Children.erase(d.Children.begin() + 2);
         model::FindBlockByID(d, "a1")->Children.push_back(c);
       },
       {"a", "a1", "c"}},
      {"a block goes and a new one comes in its place",
       [](model::Block& d) { d.Children[1] = Para("d", "fresh"); },
       {"b", "d"}},
      {"a property of a nested block",
       [](model::Block& d) {
         model::FindBlockByID(d, "a1")->Properties["color"] = "blue";
       },
       {"a", "a1"}},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    model::Block after = before;
    e.apply(after);
    ++after.Revision;
    std::vector<std::string> changed = e.changed;
    std::sort(changed.begin(), changed.end());
    const DocumentChangeSet set{&before, &changed};
    auto text = noteCanonicalText(after, &set);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Full(after));
    before = after;
  }

  // The kept text serves only the note it was built from: a "before" of another revision
  // is encoded afresh, even when the change set names nothing.
  model::Block other = before;
  model::FindBlockByID(other, "a")->Content = model::TextContent("changed elsewhere");
  other.Revision = before.Revision + 5;
  model::Block after = other;
  ++after.Revision;
  const std::vector<std::string> none;
  const DocumentChangeSet set{&other, &none};
  auto text = noteCanonicalText(after, &set);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Full(after));

  // Nor once the whole-document file was replaced behind its back, revision unchanged.
  const auto whole = GetDocumentPath("N");
  std::filesystem::create_directories(whole.parent_path());
  ::tarnwick::testing::WriteFile(whole, "{}");
  before = after;
  ASSERT_TRUE(noteCanonicalText(before, nullptr));
  ::tarnwick::testing::WriteFile(whole, "{\"edited\": true}");
  other = before;
  model::FindBlockByID(other, "a")->Content = model::TextContent("edited in the file");
  after = other;
  ++after.Revision;
  const DocumentChangeSet outside{&other, &none};
  text = noteCanonicalText(after, &outside);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Full(after));
}

TEST_F(NoteTextTest, RefusesWhatTheWriterRefuses) {
  // Nested so deep that the children list, or a property value inside, passes the limit.
  auto deep = [](int levels, int property_depth) {
    model::Block leaf = Para("leaf", "x");
    core::Json v = 1;
    for (int i = 0; i < property_depth; ++i) v = core::Json::array({v});
    leaf.Properties = {{"v", v}};
    for (int i = levels; i > 0; --i) {
      model::Block up = Para("p" + std::to_string(i), "x");
      up.Children.push_back(std::move(leaf));
      leaf = std::move(up);
    }
    return Doc({leaf});
  };
  for (auto [levels, property_depth] : {std::pair{200, 10}, {200, 120}, {240, 0}, {254, 0}, {256, 0}}) {
    SCOPED_TRACE(std::to_string(levels) + " levels, property depth " +
                 std::to_string(property_depth));
    const model::Block doc = deep(levels, property_depth);
    auto full = canonicalHistoryJSON(core::Json(model::BlockToJSON(doc)));
    auto text = noteCanonicalText(doc, nullptr);
    ASSERT_EQ(text.has_value(), full.has_value());
    if (full) EXPECT_EQ(*text, *full);
  }
  model::Block nan = Doc({Para("a", "x")});
  nan.Children[0].Properties = {{"v", std::nan("")}};
  EXPECT_FALSE(canonicalHistoryJSON(core::Json(model::BlockToJSON(nan))));
  EXPECT_FALSE(noteCanonicalText(nan, nullptr));
}

}  // namespace
}  // namespace tarnwick::filesys::testing
