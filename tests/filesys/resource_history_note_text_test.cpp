// A note's kept canonical text against the canonical form of its whole record: built from
// nothing, and brought up to date from a change set, it must be the same bytes, and it
// must refuse what the writer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "filesys/block_store.h"
#include "filesys/document_hooks.h"
#include "filesys/document_locations.h"
#include "filesys/history/json_patch.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/json_store.h"
#include "fs_fixture.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/normalize.h"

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

// A writer's map that leaves out a changed block the note still holds must not have that
// block's old text copied: the text is the whole record's, or left to the full way.
TEST_F(NoteTextTest, AChangedBlockMissingFromTheWritersMapIsNeverCopiedStale) {
  model::Block before = Doc({Para("a", "one"), Para("b", "two")});
  model::NormalizeBlockStorageFields(&before, before.ID, "", 0);
  ASSERT_TRUE(noteCanonicalText(before, nullptr));
  model::Block after = before;
  model::FindBlockByID(after, "b")->Content = model::TextContent("changed");
  ++after.Revision;
  const std::vector<std::string> changed = {"b"};
  const BlockMap none;
  const DocumentChangeSet set{&before, &changed, true, &none};
  auto text = noteCanonicalText(after, &set);
  if (text) EXPECT_EQ(*text, Full(after));
  // The next save, with the map whole, is exact again.
  model::Block next = after;
  model::Block* a = model::FindBlockByID(next, "a");
  a->Content = model::TextContent("again");
  ++next.Revision;
  const std::vector<std::string> changed_a = {"a"};
  const BlockMap blocks = {{"a", a}};
  const DocumentChangeSet next_set{&after, &changed_a, true, &blocks};
  text = noteCanonicalText(next, &next_set);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Full(next));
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
    if (full) {
      EXPECT_EQ(*text, *full);
    }
  }
  model::Block nan = Doc({Para("a", "x")});
  nan.Children[0].Properties = {{"v", std::nan("")}};
  EXPECT_FALSE(canonicalHistoryJSON(core::Json(model::BlockToJSON(nan))));
  EXPECT_FALSE(noteCanonicalText(nan, nullptr));
}

// Random edits of every kind through the kept text, each build compared with earlier ones
// from the journal: the operations must be exactly diffJSON of the two parsed texts.
// With the writer's blocks by id at hand, as a transaction's save has them, the text is
// spliced from the last one; without them every block is walked again.
TEST_F(NoteTextTest, PatchFromTheChangedBlocksIsTheDiffOfTheWholeTexts) {
  for (auto [seed, with_blocks] : {std::pair{7u, false}, {8u, false}, {9u, false}, {7u, true},
                                   {10u, true}, {11u, true}}) {
    SCOPED_TRACE(fmt::format("seed {} with blocks {}", seed, with_blocks));
    forgetNoteCanonicalTexts();
    const uint64_t splices = noteTextSplicesForTest();
    // A stored note's blocks name their parents, which the splice follows up the tree.
    auto normalize = [&](model::Block& d) {
      if (with_blocks) model::NormalizeBlockStorageFields(&d, d.ID, "", 0);
    };
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    model::Block a = Para("a", "one");
    a.Children.push_back(Para("a1", "two"));
    a.Children.push_back(Para("a2", "three"));
    model::Block doc = Doc({a, Para("b", "four"), Para("c", "five")});
    doc.Children[2].ChildrenAbsent = true;
    normalize(doc);

    struct Build {
      NoteTextTag tag;
      std::string text;
    };
    std::vector<Build> builds;
    NoteTextTag tag;
    auto text = noteCanonicalText(doc, nullptr, &tag);
    ASSERT_TRUE(text && tag);
    builds.push_back({tag, *text});
    std::size_t stored = 0;  // the build the newest stored content is said to be
    int told = 0, refused = 0, made = 0;
    const std::vector<std::string> texts = {"alpha", "beta", "gamma"};
    for (int step = 0; step < 250; ++step) {
      SCOPED_TRACE(step);
      model::Block before = doc;
      std::vector<model::Block*> all;
      std::function<void(model::Block&)> collect = [&](model::Block& b) {
        for (auto& c : b.Children) {
          all.push_back(&c);
          collect(c);
        }
      };
      collect(doc);
      const std::size_t kind = all.size() < 3 ? 2 : pick(9);
      model::Block* target = all.empty() ? nullptr : all[pick(all.size())];
      if (kind == 0 && target) {  // text
        target->Content = model::TextContent(texts[pick(texts.size())]);
      } else if (kind == 1 && target) {  // a property, or only keys the history drops
        if (pick(2)) {
          target->Properties["color"] = texts[pick(texts.size())];
        } else {
          target->Properties["updated"] = std::to_string(step);
          target->Properties["is_collapsed"] = pick(2) == 0;
        }
        ++target->Revision;
      } else if (kind == 2) {  // a new block at a random place
        model::Block* parent = target && pick(2) ? target : &doc;
        const std::size_t at = pick(parent->Children.size() + 1);
        parent->Children.insert(parent->Children.begin() + static_cast<std::ptrdiff_t>(at),
                                Para("n" + std::to_string(made++), texts[pick(texts.size())]));
      } else if (kind == 3 && target) {  // a delete with everything below
        model::Block* parent = model::FindParentBlock(doc, target->ID);
        if (!parent) parent = &doc;
        std::erase_if(parent->Children, [&](const model::Block& c) { return c.ID == target->ID; });
      } else if (kind == 4 && target) {  // a move to another parent or place
        const std::string id = target->ID;
        model::Block moved = *target;
        model::Block* parent = model::FindParentBlock(doc, id);
        if (!parent) parent = &doc;
        std::erase_if(parent->Children, [&](const model::Block& c) { return c.ID == id; });
        std::vector<model::Block*> places = {&doc};
        std::function<void(model::Block&)> gather = [&](model::Block& b) {
          for (auto& c : b.Children) {
            places.push_back(&c);
            gather(c);
          }
        };
        gather(doc);
        model::Block* to = places[pick(places.size())];
        to->Children.insert(to->Children.begin() + static_cast<std::ptrdiff_t>(pick(to->Children.size() + 1)),
                            std::move(moved));
      } else if (kind == 5 && target) {  // a children list between null and empty
        if (target->Children.empty()) target->ChildrenAbsent = !target->ChildrenAbsent;
      } else if (kind == 6) {  // the note's own title
        doc.Properties["title"] = texts[pick(texts.size())];
      }
      ++doc.Revision;
      normalize(doc);
      BlockMap before_map, after_map;
      std::vector<std::string> changed =
          changedDocumentBlockIDs(&before, doc, {}, before_map, after_map);
      // An operation's parent can name the note itself.
      if (pick(3) == 0) changed.insert(std::lower_bound(changed.begin(), changed.end(), "N"), "N");
      const DocumentChangeSet set{&before, &changed, false, with_blocks ? &after_map : nullptr};
      text = noteCanonicalText(doc, &set, &tag);
      ASSERT_TRUE(text);
      ASSERT_EQ(*text, Full(doc));
      ASSERT_TRUE(tag);
      builds.push_back({tag, *text});

      // From the stored build to this one (a patch-storing save), and to one in between
      // (a flush of a change staged before later saves).
      const std::size_t to = pick(3) == 0 ? stored + pick(builds.size() - stored) : builds.size() - 1;
      auto ops = noteHistoryPatchOps("N", builds[stored].tag, builds[to].tag);
      if (ops) {
        ++told;
        auto o = core::ParseJSON(builds[stored].text);
        auto n = core::ParseJSON(builds[to].text);
        ASSERT_TRUE(o && n);
        ASSERT_EQ(core::EncodeJSON(ResourcePatchFileToJSON({1, "N", "note", 0, 0, 0, 0, "", *ops})),
                  core::EncodeJSON(ResourcePatchFileToJSON({1, "N", "note", 0, 0, 0, 0, "",
                                                            diffJSON("", *o, *n)})))
            << "from build " << stored << " to " << to;
      } else {
        ++refused;
      }
      if (pick(6) == 0) {
        // A new stored entry: earlier builds are no longer asked for, and are refused.
        const std::size_t now_stored = stored + pick(builds.size() - stored);
        noteHistoryContentStored("N", builds[now_stored].tag);
        if (now_stored > stored) {
          EXPECT_FALSE(noteHistoryPatchOps("N", builds[stored].tag, builds.back().tag));
        }
        stored = now_stored;
      }
    }
    EXPECT_GT(told, 200) << refused;
    if (with_blocks) {
      EXPECT_GT(noteTextSplicesForTest() - splices, 200u);
    } else {
      EXPECT_EQ(noteTextSplicesForTest(), splices);
    }
  }
  // A tag of a note built again from nothing (a whole-store write forgets it) is refused.
  model::Block doc = Doc({Para("a", "x")});
  NoteTextTag first, second;
  ASSERT_TRUE(noteCanonicalText(doc, nullptr, &first));
  ForgetNoteHistoryText("N");
  ASSERT_TRUE(noteCanonicalText(doc, nullptr, &second));
  EXPECT_FALSE(noteHistoryPatchOps("N", first, second));
}

// Typing into one paragraph of a long note for a minute keeps the stored build comparable:
// what each build journals does not grow with the note (the root's list of children).
TEST_F(NoteTextTest, AMinuteOfTypingInALongNoteStaysComparable) {
  std::vector<model::Block> paragraphs;
  for (int i = 0; i < 3000; ++i) paragraphs.push_back(Para("p" + std::to_string(i), "text"));
  model::Block doc = Doc(std::move(paragraphs));
  NoteTextTag first, last;
  ASSERT_TRUE(noteCanonicalText(doc, nullptr, &first));
  const std::vector<std::string> changed = {"p1500"};
  for (int i = 0; i < 900; ++i) {
    model::Block before = doc;
    doc.Children[1500].Content = model::TextContent("typed " + std::to_string(i));
    ++doc.Revision;
    const DocumentChangeSet set{&before, &changed};
    ASSERT_TRUE(noteCanonicalText(doc, &set, &last));
  }
  auto ops = noteHistoryPatchOps("N", first, last);
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->size(), 2u);  // the paragraph's text and the note's revision
}

}  // namespace
}  // namespace tarnwick::filesys::testing
