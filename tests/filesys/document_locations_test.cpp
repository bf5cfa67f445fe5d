/*
 * Checks how a document id is turned into a file path and a notebook, and what the file explorer
 * is asked to show for a location. Lookups go by the files in the folders of the listed notebooks,
 * so the tests put files there directly. The fixture swaps in a recording explorer, so no program
 * is started, except in the last test, which runs the real explorer class with an empty program
 * path.
 */
#include "filesys/document_locations.h"

#include <gtest/gtest.h>

#include "filesys/file_explorer.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using tarnwick::testing::WriteFile;

class RecordingExplorer : public FileExplorer {
 public:
  // Reports success, so the caller carries on as if a window had opened.
  core::Status Show(const fs::path& target, bool select) override {
    shown.push_back({target, select});
    return {};
  }
  // The target and the select flag of each call, in call order.
  std::vector<std::pair<fs::path, bool>> shown;
};

class DocumentLocationsTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    SetFileExplorerForTest(&explorer_);
  }
  void TearDown() override {
    // Unhooked before the fixture is destroyed, since the code under test holds a plain pointer to
    // explorer_.
    SetFileExplorerForTest(nullptr);
    DataDirTest::TearDown();
  }
  RecordingExplorer explorer_;
};

TEST_F(DocumentLocationsTest, LookupFollowsTheNotebookList) {
  auto first = CreateNotebook("First", "");
  auto second = CreateNotebook("Second", "");
  ASSERT_TRUE(first && second);
  WriteFile(data() / second->ID / "d.json", "{}");
  EXPECT_EQ(GetDocumentPath("d"), data() / second->ID / "d.json");
  EXPECT_EQ(GetDocumentNotebookID("d"), second->ID);
  // The same id in two folders: the earlier notebook in list order wins.
  WriteFile(data() / first->ID / "d.json", "{}");
  EXPECT_EQ(GetDocumentNotebookID("d"), first->ID);
  // A folder that is no listed notebook is not looked in.
  WriteFile(data() / "stray/e.json", "{}");
  // An id that is not found still gets a path, in the default notebook, while its notebook id is
  // empty. Callers tell the two cases apart by the notebook id.
  EXPECT_EQ(GetDocumentPath("e"), data() / "notebook-1/e.json");
  EXPECT_EQ(GetDocumentNotebookID("e"), "");
  // An id that could leave the folder maps to one fixed file name instead of being joined to the
  // path.
  EXPECT_EQ(GetDocumentPath("../d"), data() / "notebook-1/.invalid.json");
  EXPECT_EQ(GetDocumentNotebookID("a.b"), "");

  model::Block fresh = Doc("n1", "x", {Paragraph("p", "")});
  fresh.Properties["notebook"] = "unlisted";
  EXPECT_EQ(GetDocumentPathForWrite(fresh), data() / "notebook-1/n1.json");
  fresh.Properties["notebook"] = second->ID;
  EXPECT_EQ(GetDocumentPathForWrite(fresh), data() / second->ID / "n1.json");
  // An existing document stays where it is whatever its property says.
  model::Block existing = Doc("d", "x", {});
  existing.Properties["notebook"] = second->ID;
  // Both notebooks hold d.json at this point. The first one wins by list order, although the
  // property names the second.
  EXPECT_EQ(GetDocumentPathForWrite(existing), data() / first->ID / "d.json");
}

TEST_F(DocumentLocationsTest, OpenLocationShowsFoldersAndSelectsDocuments) {
  fs::create_directories(data() / "imports");
  model::Block doc = Doc("d1", "x", {Paragraph("p", "")});
  ASSERT_TRUE(WriteDocument(doc));
  ASSERT_TRUE(OpenDocumentLocation(""));
  ASSERT_TRUE(OpenDocumentLocation("notebook-1"));
  ASSERT_TRUE(OpenDocumentLocation("imports"));
  ASSERT_TRUE(OpenDocumentLocation("d1"));
  ASSERT_EQ(explorer_.shown.size(), 4u);
  EXPECT_EQ(explorer_.shown[0], std::make_pair(fs::absolute(data() / "notebook-1"), false));
  // An empty id and notebook-1 lead to the same folder, opened without a selection.
  EXPECT_EQ(explorer_.shown[1], explorer_.shown[0]);
  EXPECT_EQ(explorer_.shown[2], std::make_pair(fs::absolute(data() / "imports"), false));
  EXPECT_EQ(explorer_.shown[3], std::make_pair(fs::absolute(data() / "notebook-1/d1.json"), true));

  // A user notebook's id is taken as a document id.
  auto nb = CreateNotebook("N", "");
  auto st = OpenDocumentLocation(nb->ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(core::kNotExist));
  // The count is still four, so the failed lookup never reached the explorer.
  EXPECT_EQ(explorer_.shown.size(), 4u);
}

TEST(FileExplorerTest, AMissingProgramIsAStartFailure) {
  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  tarnwick::testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // With PATH pointing at an empty folder the program cannot be found, and Show must report that
  // as an error.
  XdgOpenFileExplorer explorer;
  auto st = explorer.Show(empty.path(), false);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace tarnwick::filesys
