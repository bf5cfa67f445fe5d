/*
 * Exercises the notebook registry, a JSON array of records, together with the folders that hold
 * the notebooks' documents. Listing merges stored records with the built-in notebook-1 and, when
 * conditions allow, imports; create, rename, delete and replace change the registry, and create
 * and delete change folders too. Tests fill the registry through those calls, or write the file
 * directly when they need a state the calls would clean up or refuse. Unsafe ids and an unreadable
 * registry must stop a change before any folder is touched.
 */
#include "filesys/notebooks.h"

#include <gtest/gtest.h>

#include "filesys/json_store.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using testing::Snapshot;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

class NotebooksTest : public DataDirTest {
 protected:
  // Writes raw text past the record checks, so a test can plant loops, reserved ids or broken
  // JSON.
  void WriteRegistry(const std::string& text) { WriteFile(notebooksRegistryPath(), text); }
  std::vector<std::string> ListedIDs() {
    std::vector<std::string> ids;
    for (const NotebookRecord& r : ListNotebookRecords()) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(NotebooksTest, FreshWorkspaceListsTheDefaultNotebook) {
  auto list = ListNotebookRecords();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "notebook-1");
  EXPECT_EQ(list[0].Title, "我的笔记本");
  EXPECT_TRUE(list[0].Created.empty() && list[0].Updated.empty());
}

TEST_F(NotebooksTest, BuiltinRecordsAndTheImportsRule) {
  // For the default notebook a blank title falls back to the built-in one and a stored parent is
  // dropped, but the stored timestamps are kept.
  WriteRegistry(R"([{"id":"notebook-1","title":"  ","parentId":"x","created":"c","updated":"u"}])");
  auto list = ListNotebookRecords();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "我的笔记本");
  EXPECT_TRUE(list[0].ParentID.empty());
  EXPECT_EQ(list[0].Created, "c");

  // Folders holding no document file do not admit "imports".
  WriteFile(data() / "imports/readme.txt", "x");
  // A name with a second dot does not count as a document file, and neither does a folder whose
  // name ends in .json.
  WriteFile(data() / "imports/a.b.json", "{}");
  fs::create_directories(data() / "imports/sub.json");
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"notebook-1"});
  WriteFile(data() / "imports/a1.json", "{}");
  auto with_imports = ListNotebookRecords();
  ASSERT_EQ(with_imports.size(), 2u);
  EXPECT_EQ(with_imports[1].ID, "imports");
  EXPECT_EQ(with_imports[1].Title, "导入");

  // A deleted record keeps it out; renaming brings it back.
  WriteRegistry(R"([{"id":"imports","title":"Old","created":"c","updated":"u","deleted":true}])");
  // a1.json is still in the folder here, so the deleted mark outweighs the presence of documents.
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"notebook-1"});
  auto renamed = RenameNotebook("imports", " Mine ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "Mine");
  EXPECT_TRUE(renamed->ParentID.empty());
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"notebook-1", "imports"}));
}

TEST_F(NotebooksTest, CreateRenameAndTheirNodes) {
  // A blank title gets a different default in each call: "New Folder" on create, "新文件夹" on rename
  // further down.
  auto parent = CreateNotebook("   ", "");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->Title, "New Folder");
  EXPECT_EQ(parent->Type, "notebook");
  EXPECT_EQ(parent->Path, "/" + parent->ID);
  EXPECT_EQ(parent->ID.rfind("notebook-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(data() / parent->ID));

  // The parent id is trimmed before it is looked up, so the padding does not send the child to the
  // root.
  auto child = CreateNotebook("Child", " " + parent->ID + " ");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ParentID, parent->ID);
  auto orphan = CreateNotebook("Orphan", "imports");  // not listed: the root
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(orphan->ParentID.empty());

  model::Block doc = Doc("d1", "In child", {Paragraph("p", "")});
  // The notebook property is what ties the document to the child, and so what makes it appear
  // under the renamed node.
  doc.Properties["notebook"] = child->ID;
  ASSERT_TRUE(WriteDocument(doc));
  auto renamed = RenameNotebook(child->ID, "");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "新文件夹");
  EXPECT_EQ(renamed->ParentID, parent->ID);
  ASSERT_EQ(renamed->Children.size(), 1u);
  EXPECT_EQ(renamed->Children[0].ID, "d1");

  EXPECT_EQ(RenameNotebook("notebook-1", "x").error().text(), "notebook cannot be renamed");
  EXPECT_EQ(RenameNotebook("  ", "x").error().text(), "notebook cannot be renamed");
  EXPECT_EQ(RenameNotebook("notebook-zzz", "x").error().text(), "notebook not found");

  auto stored = core::ParseJSON(ReadFile(notebooksRegistryPath()));
  ASSERT_TRUE(stored && stored->is_array());
  // The three created records are stored in order of creation; the default notebook is listed
  // without being stored. A root record has no parentId key at all, so a reader must accept its
  // absence.
  EXPECT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1]["parentId"], parent->ID);
  EXPECT_FALSE((*stored)[0].contains("parentId"));
}

TEST_F(NotebooksTest, DeleteRemovesDescendantsAndKeepsImportsMarked) {
  auto a = CreateNotebook("A", "");
  auto b = CreateNotebook("B", a->ID);
  auto c = CreateNotebook("C", b->ID);
  auto other = CreateNotebook("Other", "");
  ASSERT_TRUE(a && b && c && other);
  // The result leaves out the starting notebook and reaches past direct children: A gives B, then
  // C through B.
  EXPECT_EQ(NotebookDescendantIDs(a->ID), (std::vector<std::string>{b->ID, c->ID}));

  ASSERT_TRUE(DeleteNotebook(a->ID));
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"notebook-1", other->ID}));
  for (const auto& nb : {a, b, c}) EXPECT_FALSE(fs::exists(data() / nb->ID));
  EXPECT_TRUE(fs::exists(data() / other->ID));

  EXPECT_EQ(DeleteNotebook("notebook-1").error().text(), "cannot delete built-in notebook");
  EXPECT_EQ(DeleteNotebook(a->ID).error().text(), "notebook not found");

  // Renaming imports works before it is listed and stores a record for it, which the later delete
  // can then mark.
  ASSERT_TRUE(RenameNotebook("imports", "Imported"));
  WriteFile(data() / "imports/x1.json", "{}");
  ASSERT_TRUE(DeleteNotebook("imports"));
  EXPECT_FALSE(fs::exists(data() / "imports"));
  // Unlike other notebooks, imports keeps its record after deletion, title included. Without the
  // mark, the next imported document would bring the notebook back into the list.
  auto stored = loadCustomNotebooks();
  ASSERT_TRUE(stored);
  const NotebookRecord& mark = stored->back();
  EXPECT_EQ(mark.ID, "imports");
  EXPECT_EQ(mark.Title, "Imported");
  EXPECT_TRUE(mark.Deleted);
}

TEST_F(NotebooksTest, DescendantsFollowRegistryOrderAndEndOnLoops) {
  WriteRegistry(R"([{"id":"nb-a","title":"A","parentId":"nb-b","created":"","updated":""},
                    {"id":"nb-b","title":"B","parentId":"nb-a","created":"","updated":""},
                    {"id":"nb-c","title":"C","parentId":" nb-a ","created":"","updated":""}])");
  // nb-a and nb-b are each other's parent, so a walk without a record of visited ids would not
  // end. From nb-a it finds nb-b and nb-c, whose padded parent id is trimmed, and does not return
  // nb-a itself.
  EXPECT_EQ(NotebookDescendantIDs("nb-a"), (std::vector<std::string>{"nb-b", "nb-c"}));
  EXPECT_EQ(NotebookDescendantIDs("nb-b"), (std::vector<std::string>{"nb-a", "nb-c"}));
  EXPECT_TRUE(NotebookDescendantIDs("nb-c").empty());
}

TEST_F(NotebooksTest, DocumentIDsOfANotebook) {
  EXPECT_EQ(ListNotebookDocumentIDs("nope").error().text(), "invalid notebook id");
  auto nb = CreateNotebook("N", "");
  // A listed notebook whose folder is gone counts as empty, whereas an id that is not listed is an
  // error.
  fs::remove_all(data() / nb->ID);
  auto empty = ListNotebookDocumentIDs(nb->ID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  WriteFile(data() / nb->ID / "b2.json", "{}");
  WriteFile(data() / nb->ID / "a1.json", "{}");
  WriteFile(data() / nb->ID / "x.y.json", "{}");
  WriteFile(data() / nb->ID / "notes.txt", "");
  // Ids come back sorted, although b2 was written first; x.y.json and notes.txt are passed over.
  EXPECT_EQ(*ListNotebookDocumentIDs(nb->ID), (std::vector<std::string>{"a1", "b2"}));
}

TEST_F(NotebooksTest, ReplaceCleansRecords) {
  // Six records go in and three are kept. bad/id and storage are refused as ids, and " a " is
  // trimmed to a, so the later a is a duplicate and the first one wins. The kept records stay in
  // their input order.
  std::vector<NotebookRecord> records = {
      {"bad/id", "Bad", "", "c", "u", false},   {" a ", "", " notebook-1 ", "", "", false},
      {"a", "Second a", "", "c", "u", false},   {"notebook-1", "Mine", "a", "c", "u", false},
      {"storage", "Reserved", "", "c", "u", false}, {"b", "B", "../up", "c", "u", true}};
  ASSERT_TRUE(ReplaceNotebookRecords(records));
  auto stored = loadCustomNotebooks();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].ID, "a");
  EXPECT_EQ((*stored)[0].Title, "未命名文件夹");
  EXPECT_EQ((*stored)[0].ParentID, "notebook-1");
  // An empty creation time is filled in during the replace.
  EXPECT_FALSE((*stored)[0].Created.empty());
  EXPECT_TRUE((*stored)[1].ParentID.empty());  // notebook-1 sits at the root
  EXPECT_TRUE((*stored)[2].ParentID.empty());  // unsafe parent cleared
  EXPECT_TRUE((*stored)[2].Deleted);
}

TEST_F(NotebooksTest, AnUnreadableRegistryIsLeftAloneByEveryWriter) {
  auto nb = CreateNotebook("Keep", "");
  ASSERT_TRUE(nb);
  // The extra characters make the JSON invalid while the Keep record is still in the text, so
  // overwriting the file would lose real data.
  const std::string broken = ReadFile(notebooksRegistryPath()) + ",}";
  WriteRegistry(broken);
  // Readers see only the built-ins; writers refuse and the file stays as it is.
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{"notebook-1"});
  EXPECT_FALSE(CreateNotebook("New", ""));
  EXPECT_FALSE(RenameNotebook(nb->ID, "Renamed"));
  // Renaming imports needs no stored record, yet it must still read the registry first, because it
  // would write the file back.
  EXPECT_FALSE(RenameNotebook("imports", "Imports"));
  EXPECT_FALSE(DeleteNotebook(nb->ID));
  EXPECT_FALSE(ReplaceNotebookRecords({}));
  EXPECT_EQ(ReadFile(notebooksRegistryPath()), broken);
  // Delete has to load the registry before it removes a folder; the other order would destroy
  // documents and then fail.
  EXPECT_TRUE(fs::exists(data() / nb->ID));
  auto err = CreateNotebook("New", "").error();
  // Just the prefix is compared, as the rest depends on the parse error.
  EXPECT_EQ(err.text().rfind("notebook registry is unreadable: ", 0), 0u) << err.text();
}

TEST_F(NotebooksTest, UnsafeAndReservedIDsAreRefused) {
  // Records that would turn folders of the data directory into notebooks.
  WriteRegistry(R"([{"id":"storage","title":"S","created":"","updated":""},
                    {"id":"../outside","title":"O","created":"","updated":""},
                    {"id":"nb-x","title":"X","created":"","updated":""},
                    {"id":"Notes","title":"N","parentId":"nb-x","created":"","updated":""}])");
  fs::create_directories(tmp_.path() / "outside");
  // Bad records are filtered out on reading, so they are not listed even though they are in the
  // file. The reserved check ignores case: Notes is dropped here and notes is refused below.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"notebook-1", "nb-x"}));
  // Comparing the whole tree shows that a refused call changes nothing in the data directory, not
  // just that it returns an error.
  const auto before = Snapshot(data());
  for (const char* id : {"storage", "../outside", "notes", "pdf-ocr", "a/b"}) {
    EXPECT_EQ(DeleteNotebook(id).error().text(), "invalid notebook id") << id;
    EXPECT_EQ(RenameNotebook(id, "x").error().text(), "invalid notebook id") << id;
    EXPECT_FALSE(ListNotebookDocumentIDs(id)) << id;
  }
  EXPECT_EQ(Snapshot(data()), before);
  // Deleting the parent of a reserved id drops that record but never its folder.
  ASSERT_TRUE(DeleteNotebook("nb-x"));
  EXPECT_TRUE(fs::is_directory(data() / "notes"));
  EXPECT_TRUE(fs::is_directory(data() / "storage"));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "outside"));
}

TEST_F(NotebooksTest, DeletingANotebookNeverTakesTheDefaultNotebook) {
  // A registry written by hand may give the default notebook a parent.
  auto nb = CreateNotebook("Parent", "");
  ASSERT_TRUE(nb);
  const NotebookRecord builtin{"notebook-1", "Mine", nb->ID, "c", "u", false};
  // The file is written directly because ReplaceNotebookRecords would clear the parent of
  // notebook-1 and the case would vanish.
  WriteRegistry(core::EncodeJSON(core::OrderedJson::array(
      {NotebookRecordToJSON((*loadCustomNotebooks())[0]), NotebookRecordToJSON(builtin)})));
  // The document names no notebook, so it is stored under notebook-1, the folder that the delete
  // must spare although the registry places it below the deleted one.
  model::Block doc = Doc("keep", "Keep", {Paragraph("p", "")});
  ASSERT_TRUE(WriteDocument(doc));
  ASSERT_TRUE(DeleteNotebook(nb->ID));
  EXPECT_TRUE(fs::exists(data() / "notebook-1/keep.json"));
}

}  // namespace
}  // namespace tarnwick::filesys
