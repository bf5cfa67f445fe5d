// The notebook routes over HTTP: unique names, deletion keeping or trashing the contents
// with rollbacks shown by failing the final record write, the tree and the recent list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <thread>

#include "core/time_format.h"
#include "filesys/document_locations.h"
#include "filesys/notebooks.h"
#include "filesys/resource_files.h"
#include "support/trash_payload.h"
#include "trash/journal.h"
#include "trash/moves.h"
#include "trash/store.h"
#include "api/workspace_fixture.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;

// Drives the notebook routes through Call and checks both the replies and what is left in the
// workspace afterwards, read through the filesys and trash functions. Populate fills a_, b_ and
// docs_, which the deletion and tree tests then use as their expected ids. Failures and timing
// come from a replaceable rename hook inside atomic writes, set by
// core::SetAtomicWriteRenameForTest. The hook outlives the call that set it, so a test that sets
// it must put back nullptr before it relies on ordinary writes again.
class NotebookRoutesTest : public WorkspaceTest {
 protected:
  // A workspace with notebook A holding child notebook B; two documents in A, one in B,
  // and resources filed under A, B and the top level.
  void Populate() {
    // A must exist first, because its id is the parent of B. The tests rely on the order of docs_:
    // 0 and 1 are in A, 2 is in B. The rising resource dates make r-b newer than r-a, which fixes
    // the order expected when everything is trashed.
    a_ = Notebook("A");
    b_ = Notebook("B", a_);
    docs_ = {Create("a1", a_), Create("a2", a_), Create("b1", b_)};
    AddResource("r-a", "ra.pdf", a_, "2024-01-01T00:00:00Z");
    AddResource("r-b", "rb.pdf", b_, "2024-01-02T00:00:00Z");
    AddResource("r-top", "top.pdf", "", "2024-01-03T00:00:00Z");
  }
  // Makes every write of a new notebook registry fail; the old file stays in place.
  static void FailRegistryWrites() {
    // An atomic write ends by renaming a temporary file over the target, so failing that rename
    // leaves the old registry intact. Both names are tested so that just this step fails; other
    // renames, such as those moving documents, go through and give the rollback something to undo.
    core::SetAtomicWriteRenameForTest([](const char* from, const char* to) {
      if (std::string(to).ends_with("notebooks.json") &&
          std::string(from).find(".tmp.") != std::string::npos) {
        // Set by hand because a caller of a failing rename looks to errno for the reason.
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
  }
  std::vector<trash::TrashEntry> Trash() {
    return tarnwick::testing::TrashEntries();
  }
  std::string a_, b_;
  std::vector<std::string> docs_;
};

TEST_F(NotebookRoutesTest, CreateAndRenameChooseUniqueDefaultNames) {
  // A title of blanks counts as no title, and an unknown parent is dropped rather than refused:
  // the notebook lands at the top level, shown by the absent parentId.
  auto r = Call("POST", "/api/notebooks", {{"title", "  "}, {"parentId", "nope"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["notebook"]["title"], "New Folder");
  EXPECT_FALSE(r.body["notebook"].contains("parentId"));
  const std::string first = r.body["notebook"]["id"];
  EXPECT_EQ(Call("POST", "/api/notebooks", {{"title", ""}}).body["notebook"]["title"], "New Folder(1)");

  // A blank title on rename falls back to another default than on creation. This also frees "New
  // Folder" and takes the new name, so the creation below has to add "(1)".
  r = Call("PUT", "/api/notebooks/" + first, {{"title", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["notebook"]["title"], "新文件夹");
  EXPECT_EQ(Call("POST", "/api/notebooks", {{"title", "新文件夹"}}).body["notebook"]["title"], "新文件夹(1)");
  // Its own name in another case is no clash.
  EXPECT_EQ(Call("PUT", "/api/notebooks/" + first, {{"title", "新文件夹"}}).body["notebook"]["title"], "新文件夹");

  EXPECT_EQ(Call("PUT", "/api/notebooks/notebook-1", {{"title", "x"}}).status, 400);
}

TEST_F(NotebookRoutesTest, DeleteRefusesTheBuiltInAndUnknownIds) {
  Populate();
  auto r = Call("DELETE", "/api/notebooks/notebook-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "built-in notebook cannot be deleted");
  // An unknown id answers 500, unlike the 400 for the built-in notebook.
  r = Call("DELETE", "/api/notebooks/nope");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "invalid notebook id");
  // Neither refused call may have moved anything out of A.
  EXPECT_EQ(filesys::GetDocumentNotebookID(docs_[0]), a_);
}

TEST_F(NotebookRoutesTest, DeleteWithoutModeMovesContentsOut) {
  Populate();
  auto r = Call("DELETE", "/api/notebooks/" + a_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The documents of B move to the built-in notebook along with those of A, since deleting A takes
  // its child too. Resources go to the top level instead, whose folder id is the empty string.
  for (const auto& id : docs_) EXPECT_EQ(filesys::GetDocumentNotebookID(id), "notebook-1") << id;
  EXPECT_EQ(ResourceFolder("r-a"), "");
  EXPECT_EQ(ResourceFolder("r-b"), "");
  EXPECT_FALSE(filesys::IsListedNotebook(a_));
  EXPECT_FALSE(filesys::IsListedNotebook(b_));
  EXPECT_TRUE(Trash().empty());
}

TEST_F(NotebookRoutesTest, DeleteModeAllTrashesDocumentsThenResources) {
  Populate();
  // The mode arrives as " ALL " once decoded, so it is trimmed and matched without regard to case.
  auto r = Call("DELETE", "/api/notebooks/" + a_ + "?mode=%20ALL%20");
  ASSERT_EQ(r.status, 200) << r.body;
  // The order of the trash-ins, from their journal records: entry times are whole seconds,
  // so the index cannot tell apart the ones made within one second.
  auto ops = trash::ListTrashOperations("committed");
  ASSERT_TRUE(ops);
  std::vector<std::pair<core::TimePoint, std::pair<std::string, std::string>>> begun;
  for (const auto& op : *ops) {
    auto at = core::ParseRFC3339(op.CreatedAt);
    auto payload = core::ParseJSON(op.Payload);
    ASSERT_TRUE(at && payload) << op.CreatedAt << " " << op.Payload;
    begun.push_back({*at, {payload->value("kind", ""), payload->value("sourceId", "")}});
  }
  // The comparison looks at the time alone; being stable, the sort keeps records with equal times
  // in the order they were listed.
  std::stable_sort(begun.begin(), begun.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [at, item] : begun) got.push_back(item);
  // Each trash entry must have one committed journal record, or the order below would be checked
  // on an incomplete list.
  EXPECT_EQ(Trash().size(), got.size());
  // Documents come before resources, and those of A before that of B. Within A they go by id,
  // which is known just at run time, hence the comparison. r-b, dated 2 January, precedes r-a,
  // dated 1 January; r-top lies outside A and must not appear.
  const std::vector<std::pair<std::string, std::string>> want{
      {"note", docs_[0] < docs_[1] ? docs_[0] : docs_[1]},
      {"note", docs_[0] < docs_[1] ? docs_[1] : docs_[0]},
      {"note", docs_[2]},
      {"resource", "r-b"},  // the catalogue lists newest first
      {"resource", "r-a"}};
  EXPECT_EQ(got, want);
  for (const auto& id : docs_) EXPECT_FALSE(filesys::ReadDocument(id)) << id;
  EXPECT_EQ(ResourceFolder("r-a"), "<none>");
  EXPECT_EQ(ResourceFolder("r-top"), "");
}

TEST_F(NotebookRoutesTest, FailedRecordDeletionRollsBackMovedContents) {
  Populate();
  FailRegistryWrites();
  auto r = Call("DELETE", "/api/notebooks/" + a_);
  // The hook comes off before any check that could leave the test early, so it can't carry over
  // into later tests.
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(filesys::GetDocumentNotebookID(docs_[0]), a_);
  EXPECT_EQ(filesys::GetDocumentNotebookID(docs_[1]), a_);
  // The document of B has to return to B, not to A, whose deletion was asked for: the rollback
  // restores each item's own former notebook.
  EXPECT_EQ(filesys::GetDocumentNotebookID(docs_[2]), b_);
  EXPECT_EQ(ResourceFolder("r-a"), a_);
  EXPECT_EQ(ResourceFolder("r-b"), b_);
  EXPECT_TRUE(filesys::IsListedNotebook(a_));
}

TEST_F(NotebookRoutesTest, FailedRecordDeletionInModeAllRestoresEveryEntry) {
  Populate();
  // The stored name joins the resource id and the file name. Giving the file known bytes lets the
  // test see that the rollback brings back the content as well as the catalogue record.
  const std::filesystem::path file = filesys::GetResourcePath("pdf", "r-a-ra.pdf");
  tarnwick::testing::WriteFile(file, "%PDF the bytes");
  FailRegistryWrites();
  auto r = Call("DELETE", "/api/notebooks/" + a_ + "?mode=all");
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_EQ(r.status, 500) << r.body;
  // Restoring must also use up the trash entries made before the failure, or the contents would
  // exist both in place and in the trash.
  EXPECT_TRUE(Trash().empty());
  EXPECT_EQ(Title(docs_[0]), "a1");
  EXPECT_EQ(filesys::GetDocumentNotebookID(docs_[2]), b_);
  EXPECT_EQ(ResourceFolder("r-a"), a_);
  EXPECT_EQ(ResourceFolder("r-b"), b_);
  EXPECT_EQ(tarnwick::testing::ReadFile(file), "%PDF the bytes") << "the file is back at its path";
  EXPECT_TRUE(filesys::IsListedNotebook(b_));
}

TEST_F(NotebookRoutesTest, TreeAnswersTheSidebar) {
  auto r = Call("GET", "/api/tree");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, core::Json::parse(R"({"ok":true,"tree":[{"id":"notebook-1","title":"我的笔记本",
      "type":"notebook","path":"/notebook-1","updated":"","created":""}]})"));

  Populate();
  r = Call("GET", "/api/tree");
  // The built-in notebook and A; B counts as a child of A, not as a third root.
  ASSERT_EQ(r.body["tree"].size(), 2u);
  const auto& a = r.body["tree"][1];
  EXPECT_EQ(a["title"], "A");
  ASSERT_EQ(a["children"].size(), 3u);  // two documents, then B
  EXPECT_EQ(a["children"][2]["id"], b_);
  EXPECT_EQ(a["children"][2]["parentId"], a_);
  // A document's path holds its direct notebook and its own id, without the ancestors: A does not
  // appear in it.
  EXPECT_EQ(a["children"][2]["children"][0]["path"], "/" + b_ + "/" + docs_[2]);
}

TEST_F(NotebookRoutesTest, RecentListsOpenedDocumentsButNotHiddenOnes) {
  const std::string one = Create("One");
  auto hidden = Call("POST", "/api/documents", {{"title", "Secret"}, {"hidden", true}});
  const std::string secret = hidden.body["doc"]["id"];
  EXPECT_EQ(Call("POST", "/api/recent", {{"id", one}, {"title", "One"}}).status, 200);
  // Opening a hidden document is accepted with 200 like any other; it is left out when the list is
  // read.
  EXPECT_EQ(Call("POST", "/api/recent", {{"id", secret}, {"title", "Secret"}}).status, 200);
  auto r = Call("GET", "/api/recent");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["docs"].size(), 1u);
  EXPECT_EQ(r.body["docs"][0]["id"], one);
  EXPECT_EQ(r.body["docs"][0]["title"], "One");
  EXPECT_TRUE(core::ParseRFC3339(r.body["docs"][0]["openedAt"].get<std::string>()).has_value());
}


// A document created in or moved into a notebook while that notebook is being deleted:
// whatever the answer, a document answered 200 is still there afterwards. The request is
// sent while the delete moves the notebook's first document out.
TEST_F(NotebookRoutesTest, ADocumentArrivingDuringADeleteIsNeverRemoved) {
  for (const std::string arrival : {"create", "create-hidden", "move"}) {
    SCOPED_TRACE(arrival);
    const std::string nb = Notebook("Going " + arrival);
    Create("inside " + arrival, nb);
    const std::string outside = Create("outside " + arrival);
    // The arriving request renames files through the same hook, perhaps from another thread. The
    // atomic exchange lets one call alone start the sender; assigning a second thread over a
    // joinable one would end the program.
    std::atomic<bool> fired{false};
    std::promise<Reply> answer;
    std::future<Reply> arrived = answer.get_future();
    std::thread sender;
    auto send = [&] {
      if (arrival == "move") {
        answer.set_value(Call("PUT", "/api/documents/" + outside + "/move", {{"notebook", nb}}));
      } else {
        answer.set_value(Call("POST", "/api/documents",
                              {{"title", "new " + arrival}, {"notebook", nb},
                               {"hidden", arrival == "create-hidden"}}));
      }
    };
    // The first document moving into the built-in notebook marks the middle of the delete. The
    // hook refers to locals of this round, so it has to be removed before the round ends.
    core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
      if (std::string(to).find("/notebook-1/") != std::string::npos && !fired.exchange(true)) {
        sender = std::thread(send);
        // The wait is bounded because the hook runs within the delete: if the arrival needs the
        // delete to finish first, waiting without limit would hang both.
        arrived.wait_for(std::chrono::milliseconds(300));  // the arrival may not get through until the delete is done
      }
      return ::rename(from, to);
    });
    auto r = Call("DELETE", "/api/notebooks/" + nb);
    ASSERT_EQ(r.status, 200) << r.body;
    // Shows that the hook fired, so the arrival really was sent during the delete.
    ASSERT_TRUE(sender.joinable());
    sender.join();
    core::SetAtomicWriteRenameForTest(nullptr);
    const Reply got = arrived.get();
    const std::string id = arrival == "move" ? outside : got.body["doc"].value("id", "");
    // The moved document existed beforehand and must survive whatever its request answered. A
    // created one has to exist just when its creation answered 200; otherwise there may be no id
    // to look up.
    if (got.status == 200 || arrival == "move") {
      EXPECT_TRUE(filesys::ReadDocument(id)) << got.status << " " << got.body;
      // Surviving is not enough: the document must be filed under a notebook that still exists.
      EXPECT_TRUE(filesys::IsListedNotebook(filesys::GetDocumentNotebookID(id))) << id;
    }
  }
}

}  // namespace
}  // namespace tarnwick::api
