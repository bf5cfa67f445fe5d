// The whole sidebar tree: nesting by parent, the built-in notebooks, and the hiding of
// notebooks that exist only for hidden documents.
#include <gtest/gtest.h>

#include "filesys/doc_tree.h"
#include "filesys/notebooks.h"
#include "fs_fixture.h"
#include "model/normalize.h"

namespace tarnwick::filesys {
namespace {

using core::Json;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using tarnwick::testing::WriteFile;

// Writes the notebook registry and the documents straight to disk, so a test can set up states
// such as parent loops and broken files.
class DocumentTreeTest : public DataDirTest {
 protected:
  // Replaces the whole registry. The tests leave notebook-1 out of the records, and it still comes
  // first in the tree.
  void Registry(const Json& records) {
    WriteFile(data() / "storage" / "notebooks.json", core::EncodeJSON(records));
  }
  void Put(const std::string& notebook, const std::string& id, Json props) {
    model::Block d = Doc(id, "", {Paragraph("p-" + id, "")});
    // Replaces every property Doc has set, its title included, so a document has just the
    // properties the test names, plus what normalizing adds.
    d.Properties = std::move(props);
    model::NormalizeLoadedDocument(&d);
    WriteFile(data() / notebook / (id + ".json"), model::EncodeBlockIndent(d));
  }
  // "id(child,child)" of every node, for a compact comparison of the shape.
  static std::string Shape(const std::vector<DocTreeItem>& items) {
    std::string out;
    for (const DocTreeItem& i : items) {
      if (!out.empty()) out += ",";
      out += i.ID;
      // Children follow their parent in brackets and a node without children gets none, so a
      // notebook a holding b and c reads a(b,c).
      if (!i.Children.empty()) out += "(" + Shape(i.Children) + ")";
    }
    return out;
  }
  static Json Rec(std::string id, std::string title, std::string parent = "") {
    return {{"id", id}, {"title", title}, {"parentId", parent}, {"created", "c"}, {"updated", "u"}};
  }
};

TEST_F(DocumentTreeTest, FreshWorkspaceHasOnlyTheDefaultNotebook) {
  auto tree = GetDocumentTree();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].ID, "notebook-1");
  EXPECT_EQ(tree[0].Title, "我的笔记本");
  EXPECT_EQ(tree[0].Path, "/notebook-1");
  EXPECT_TRUE(tree[0].Children.empty());
}

TEST_F(DocumentTreeTest, NestsByParentAndPutsLoopsAtTheRoot) {
  // Covers each kind of parent: none, a listed one, itself, a missing one, two that name each
  // other, and the default notebook.
  Registry(Json::array({Rec("nb-a", "A"), Rec("nb-b", "B", "nb-a"), Rec("nb-self", "S", "nb-self"),
                        Rec("nb-orphan", "O", "nb-missing"), Rec("nb-x", "X", "nb-y"),
                        Rec("nb-y", "Y", "nb-x"), Rec("nb-c", "C", "notebook-1")}));
  Put("nb-b", "d1", {{"title", "Doc"}, {"updated", "1"}});
  Put("notebook-1", "d0", {{"updated", "1"}});
  auto tree = GetDocumentTree();
  // Documents come before sub-notebooks; a loop of parents is shown at the root.
  EXPECT_EQ(Shape(tree), "notebook-1(d0,nb-c),nb-a(nb-b(d1)),nb-self,nb-orphan,nb-x,nb-y");
  // d0 was stored without a title, so the tree supplies this one.
  EXPECT_EQ(tree[0].Children[0].Title, "Untitled");
  EXPECT_EQ(tree[1].Children[0].ParentID, "nb-a");
  // The path holds just the notebook's own id, even though nb-b is nested under nb-a.
  EXPECT_EQ(tree[1].Children[0].Path, "/nb-b");
}

TEST_F(DocumentTreeTest, HidesNotebooksThatOnlyHoldHiddenDocumentsAndTheirNamesakes) {
  // The titles Paper.pdf, Paper(2) and Paper with spaces around it all reduce to the base Paper.
  // Just nb-pdf holds a hidden document; nb-p2 and nb-p are empty and disappear because they share
  // its base title.
  Registry(Json::array({Rec("nb-pdf", "Paper.pdf"), Rec("nb-p2", "Paper(2)"), Rec("nb-p", " Paper "),
                        Rec("nb-other", "Other"), Rec("nb-hid-parent", "Held"),
                        Rec("nb-kid", "Kid", "nb-hid-parent"), Rec("nb-mixed", "Mixed")}));
  Put("nb-pdf", "h1", {{"hidden", true}});
  // The systemHidden property hides a document just as hidden does.
  Put("nb-hid-parent", "h2", {{"systemHidden", true}});
  Put("nb-kid", "v1", {{"title", "Visible"}});
  Put("nb-mixed", "h3", {{"hidden", true}});
  Put("nb-mixed", "v2", {{"title", "Shown"}});
  // A file that does not parse gives no document node, and it does not cause its notebook to be
  // hidden either.
  WriteFile(data() / "nb-other" / "broken.json", "{");
  auto tree = GetDocumentTree();
  // A hidden-only notebook with a visible sub-notebook stays, since it has children.
  EXPECT_EQ(Shape(tree), "notebook-1,nb-other,nb-hid-parent(nb-kid(v1)),nb-mixed(v2)");
}

TEST_F(DocumentTreeTest, TitleBaseDropsCountsSpacesAndPdf) {
  // Runs of spaces and tabs shrink to one space, and the pdf ending is matched in either case. For
  // x.pdf(1) the count has to go first, which leaves x.pdf and then x.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  Paper(2) ", "Paper"}, {"My   big\tpaper.PDF", "My big paper"}, {"   ", ""},
      {"Report (3)", "Report"}, {"x.pdf(1)", "x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hiddenNotebookTitleBase(in), want) << in;
}

}  // namespace
}  // namespace tarnwick::filesys
