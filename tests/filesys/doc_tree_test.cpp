/*
 * Checks the notebook tree built from documents on disk: which documents are listed, in what
 * order, with which metadata and reference counts, and how the items are encoded as JSON. Tests
 * write whole-document files or go through WriteDocument, then call buildNotebookTree and inspect
 * the children. The later tests cover the pieces beneath it directly, namely inline text,
 * reference extraction and notebook parents. DISABLE_TREE_REFCOUNTS switches the tree to a light
 * mode and is read on each build, so a test can compare both modes.
 */
#include "filesys/doc_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "filesys/block_store.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "fs_fixture.h"
#include "model/normalize.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

class DocTreeTest : public DataDirTest {
 protected:
  // Some tests set this variable in the process environment. Clearing it here rather than in the
  // test body also covers a test that stops early at a failed ASSERT.
  void TearDown() override {
    ::unsetenv("DISABLE_TREE_REFCOUNTS");
    DataDirTest::TearDown();
  }
  // Writes a whole-document file only, with the given properties.
  void WriteWhole(const std::string& notebook, model::Block doc) {
    model::NormalizeLoadedDocument(&doc);
    WriteFile(data() / notebook / (doc.ID + ".json"), model::EncodeBlockIndent(doc));
  }
  // Without children the document gets one empty paragraph. The counter n_ gives it a fresh ID,
  // p-1, p-2 and so on, so documents within a test don't share block IDs.
  model::Block DocWith(std::string id, Json props, std::vector<model::Block> children = {}) {
    model::Block d = Doc(std::move(id), "", children.empty()
                                                ? std::vector<model::Block>{Paragraph(
                                                      "p-" + std::to_string(++n_), "")}
                                                : std::move(children));
    d.Properties = std::move(props);
    return d;
  }
  int n_ = 0;
};

TEST_F(DocTreeTest, NotebookNodeListsVisibleDocumentsNewestFirst) {
  // The tags cover three rules: "work" repeats "Work" in another case and is dropped, the blank
  // one is dropped, and the number 3 becomes the text "3".
  WriteWhole("notebook-1", DocWith("old", {{"title", "Old"}, {"updated", "2024-01-01"},
                                           {"icon", "i"}, {"tags", {"Work", "work", " ", 3}}}));
  WriteWhole("notebook-1", DocWith("new", {{"updated", "2024-02-01"}, {"created", "c"}}));
  // Its date would sort it first, but a title that starts with a dot keeps it out of the list.
  WriteWhole("notebook-1", DocWith("hid", {{"title", ".hidden"}, {"updated", "2025"}}));
  // A file that doesn't parse and one that isn't JSON are passed over without failing the whole
  // tree.
  WriteFile(data() / "notebook-1/broken.json", "{");
  WriteFile(data() / "notebook-1/readme.txt", "x");

  DocTreeItem node = buildNotebookTree("notebook-1", "我的笔记本");
  EXPECT_EQ(node.Type, "notebook");
  EXPECT_EQ(node.Path, "/notebook-1");
  ASSERT_EQ(node.Children.size(), 2u);
  const DocTreeItem& newer = node.Children[0];
  EXPECT_EQ(newer.ID, "new");
  EXPECT_EQ(newer.Title, "Untitled");
  EXPECT_EQ(newer.Path, "/notebook-1/new");
  EXPECT_EQ(newer.Created, "c");
  EXPECT_EQ(newer.Size, static_cast<int64_t>(fs::file_size(data() / "notebook-1/new.json")));
  const DocTreeItem& older = node.Children[1];
  EXPECT_EQ(older.Icon, "i");
  EXPECT_EQ(older.Tags, (std::vector<std::string>{"Work", "3"}));
  // The comparison is on text, so it also fixes the key order. A zero reference count is left out.
  EXPECT_EQ(core::EncodeJSON(DocTreeItemToJSON(older)),
            R"({"id":"old","title":"Old","type":"document","path":"/notebook-1/old",)"
            R"("updated":"2024-01-01","created":"","tags":["Work","3"],"size":)" +
                std::to_string(older.Size) + R"(,"icon":"i"})");
  // A notebook with no documents still yields a node, and its JSON has no children, size or icon
  // keys.
  EXPECT_EQ(core::EncodeJSON(DocTreeItemToJSON(buildNotebookTree("nb-empty", "E"))),
            R"({"id":"nb-empty","title":"E","type":"notebook","path":"/nb-empty","updated":"","created":""})");
}

TEST_F(DocTreeTest, NewerBlockStoreMetadataWins) {
  model::Block doc = Doc("d1", "Old title", {Paragraph("p", "")});
  ASSERT_TRUE(WriteDocument(doc));
  // A transaction changed the title in document.json only.
  auto meta = readDocumentMetaFromBlockStore("d1");
  // Only the two property maps change. The metadata's separate title field keeps "Old title",
  // which is why the two modes checked below give different answers.
  meta->Properties["title"] = "New title";
  meta->SystemProps["title"] = "New title";
  WriteFile(noteDocumentMetaPath("d1"),
            core::EncodeJSONIndent(StoredDocumentMetaToJSON(*meta)));
  EXPECT_EQ(buildNotebookTree("notebook-1", "").Children.at(0).Title, "New title");
  ::setenv("DISABLE_TREE_REFCOUNTS", "1", 1);
  // Light mode takes the metadata's own "title" first.
  EXPECT_EQ(buildNotebookTree("notebook-1", "").Children.at(0).Title, "Old title");
}

TEST_F(DocTreeTest, ReferenceCounts) {
  model::Block target = DocWith("dt", {{"title", "Target"}}, {Paragraph("b1", "")});
  // Mentions are counted once per block, so the repeated b1 in s1 adds one. The unknown target
  // "nowhere" adds nothing to either document.
  model::Block source = DocWith("ds", {{"title", "Source"}},
                                {Paragraph("s1", "see ((b1)) and ((b1))"),
                                 Paragraph("s2", "again ((b1)) and ((dt)) and ((nowhere))")});
  WriteWhole("notebook-1", target);
  WriteWhole("notebook-1", source);
  auto other = CreateNotebook("Other", "");
  // This block also mentions b1 but lies in another notebook. It is not counted, otherwise the
  // total for dt would be 4 instead of 3.
  WriteWhole(other->ID, DocWith("dx", {{"title", "Elsewhere"}}, {Paragraph("x1", "((b1))")}));

  // Looks documents up by ID because neither is given an updated time that would settle its
  // position.
  auto find = [](const DocTreeItem& nb, const std::string& id) {
    for (const DocTreeItem& d : nb.Children) {
      if (d.ID == id) return d;
    }
    return DocTreeItem{};
  };
  DocTreeItem node = buildNotebookTree("notebook-1", "");
  // s1 counts once for b1, s2 once for b1 and once for the document's own id.
  EXPECT_EQ(find(node, "dt").RefCount, 3);
  EXPECT_EQ(find(node, "ds").RefCount, 0);
  ::setenv("DISABLE_TREE_REFCOUNTS", "1", 1);
  node = buildNotebookTree("notebook-1", "");
  EXPECT_EQ(find(node, "dt").RefCount, 0);
  EXPECT_EQ(core::EncodeJSON(DocTreeItemToJSON(find(node, "dt"))).find("refCount"),
            std::string::npos);
}

TEST_F(DocTreeTest, InlineTextOfRuns) {
  const model::InlineContent runs = {
      Json{{"type", "text"}, {"text", "a"}},
      Json{{"type", "break"}},
      Json{{"type", "image"}, {"alt", "img"}},
      Json{{"type", "inline_math"}, {"formula", "x^2"}},
      Json{{"type", "link"}, {"children", {{{"type", "code"}, {"text", "c"}}}}},
      Json{{"type", "text"}, {"text", 5}, {"children", {{{"type", "text"}, {"text", "no"}}}}}};
  // A break gives a newline, an image its alt text, and a link the text of its children. The last
  // run adds nothing: its text is not a string, and the children of a text run are not read.
  EXPECT_EQ(inlineText(runs), "a\nimgx^2c");
  // The ID with a space is skipped, and the others keep their order and case.
  EXPECT_EQ(extractBlockRefTargets("((a-1)) ((bad id)) ((B2))"),
            (std::vector<std::string>{"a-1", "B2"}));
}

TEST_F(DocTreeTest, ParentLoopsAreShownAtTheRoot) {
  // The third field is the parent. nb-a and nb-b point at each other, so both go to the root, as
  // do nb-d, its own parent, and nb-e, whose parent isn't listed. nb-c hangs below the loop
  // without being part of it and keeps nb-a. The blanks around nb-f's parent are trimmed. Results
  // line up with the input by position.
  std::vector<NotebookRecord> listed = {
      {"notebook-1", "", "", "", "", false}, {"nb-a", "A", "nb-b", "", "", false},
      {"nb-b", "B", "nb-a", "", "", false},  {"nb-c", "C", "nb-a", "", "", false},
      {"nb-d", "D", "nb-d", "", "", false},  {"nb-e", "E", "missing", "", "", false},
      {"nb-f", "F", " nb-c ", "", "", false}, {"nb-g", "G", "notebook-1", "", "", false}};
  EXPECT_EQ(resolveNotebookTreeParents(listed),
            (std::vector<std::string>{"", "", "", "nb-a", "", "", "nb-c", "notebook-1"}));
}

}  // namespace
}  // namespace tarnwick::filesys
