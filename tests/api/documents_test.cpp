// The whole-document routes over HTTP: unique names under the naming lock, the trash on
// delete, block ids renewed on read, the file explorer, and the events they publish.
#include <gtest/gtest.h>

#include <filesystem>

#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/file_explorer.h"
#include "filesys/notebooks.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/restore.h"
#include "trash/store.h"
#include "api/workspace_fixture.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceTest;
using namespace std::chrono_literals;

using DocumentRoutesTest = WorkspaceTest;

// Titles are compared without regard to case. The notebook "plan" meets Plan, Plan(1) and Plan(2)
// in the top-level name space, so it takes the next free number and becomes "plan(3)", keeping the
// case it was sent with.
TEST_F(DocumentRoutesTest, CreatingPlanThreeTimesCountsUpAndClashesAcrossKinds) {
  std::vector<std::string> titles;
  for (int i = 0; i < 3; ++i) titles.push_back(Title(Create("Plan")));
  EXPECT_EQ(titles, (std::vector<std::string>{"Plan", "Plan(1)", "Plan(2)"}));

  // The top level is one name space: a root notebook clashes with notebook-1's documents,
  // while another notebook's documents do not.
  EXPECT_EQ(Call("POST", "/api/notebooks", {{"title", "plan"}}).body["notebook"]["title"], "plan(3)");
  const std::string nb = Notebook("Work");
  EXPECT_EQ(Title(Create("Plan", nb)), "Plan");

  // An empty title becomes "Untitled"; an unknown notebook files it under notebook-1
  // without a "notebook" property.
  auto r = Call("POST", "/api/documents", {{"title", ""}, {"notebook", "nope"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "Untitled");
  EXPECT_FALSE(r.body["doc"]["properties"].contains("notebook"));
  EXPECT_EQ(filesys::GetDocumentNotebookID(r.body["doc"]["id"].get<std::string>()), "notebook-1");
  // A new document is never without blocks: it starts with a single paragraph, which the block id
  // test further down relies on when it copies Children[0].
  EXPECT_EQ(r.body["doc"]["children"].size(), 1u);
  EXPECT_EQ(r.body["doc"]["children"][0]["type"], "paragraph");

  // Well-formed JSON that is not an object is refused just like broken JSON. Call takes a parsed
  // Json value, so the unparsable "{" has to go out as a raw request.
  EXPECT_EQ(Call("POST", "/api/documents", core::Json::parse("[1]")).status, 400);
  tarnwick::testing::HttpRequest bad;
  bad.method = "POST";
  bad.target = "/api/documents";
  bad.body = "{";
  EXPECT_EQ(tarnwick::testing::Send("127.0.0.1", server_->port(), bad).status, 400);
}

TEST_F(DocumentRoutesTest, HiddenDocumentKeepsItsTitleAndGetsHiddenFileName) {
  // The second pass sends the same title again and must get the same answer, with no "(1)" added
  // to the title or the file name.
  for (int i = 0; i < 2; ++i) {
    auto r = Call("POST", "/api/documents", {{"title", "..Notes"}, {"hidden", true}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& props = r.body["doc"]["properties"];
    EXPECT_EQ(props["title"], "..Notes");
    // The title keeps both leading dots, while the file name carries exactly one: "..Notes" gives
    // ".Notes".
    EXPECT_EQ(props["hiddenFileName"], ".Notes");
    EXPECT_EQ(props["hidden"], true);
    EXPECT_EQ(props["systemHidden"], true);
  }
  // Hidden documents take part in no name space, either way round.
  EXPECT_EQ(Title(Create("Notes")), "Notes");
  auto r = Call("POST", "/api/documents", {{"title", "Notes"}, {"hidden", true}});
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "Notes");
}

TEST_F(DocumentRoutesTest, RenameKeepsNamesUniqueButNeverClashesWithItself) {
  const std::string plan = Create("Plan");
  const std::string other = Create("Other");
  // The new title is trimmed before the clash check: "  plan " becomes "plan", which collides with
  // "Plan" regardless of case and ends as "plan(1)". The response and the stored title must agree.
  auto r = Call("PUT", "/api/documents/" + other + "/rename", {{"title", "  plan "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["title"], "plan(1)");
  EXPECT_EQ(Title(other), "plan(1)");

  // "PLAN" differs from the document's current title only in case. If the document counted as its
  // own rival, the answer would be "PLAN(1)".
  r = Call("PUT", "/api/documents/" + plan + "/rename", {{"title", "PLAN"}});
  EXPECT_EQ(r.body["title"], "PLAN");
  // A title of blanks only is empty after trimming and gets a default name, which is a different
  // one from the "Untitled" used on creation.
  r = Call("PUT", "/api/documents/" + plan + "/rename", {{"title", "   "}});
  EXPECT_EQ(r.body["title"], "未命名");

  // Rename answers 500 for an unknown id, whereas move and delete answer 404.
  EXPECT_EQ(Call("PUT", "/api/documents/nosuchdoc/rename", {{"title", "x"}}).status, 500);
}

TEST_F(DocumentRoutesTest, MoveRenamesOnClashAndRestoresTheTitleWhenTheMoveFails) {
  const std::string target = Notebook("Target");
  Create("T", target);
  const std::string moving = Create("T");

  // Move refuses an unknown notebook, unlike creation, which falls back to notebook-1.
  EXPECT_EQ(Call("PUT", "/api/documents/" + moving + "/move", {{"notebook", "nope"}}).body["error"],
            "invalid notebook id");
  EXPECT_EQ(Call("PUT", "/api/documents/nosuchdoc/move", {{"notebook", target}}).status, 404);

  // A stray file under the same name in the target makes the move itself fail.
  tarnwick::testing::WriteFile(filesys::DataDir() / target / (moving + ".json"), "not json");
  // The target already holds a "T", so this move needs the title "T(1)". When the move fails, the
  // document must still be called "T" and still belong to notebook-1, with no half-done rename
  // left behind.
  auto r = Call("PUT", "/api/documents/" + moving + "/move", {{"notebook", target}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Title(moving), "T");
  EXPECT_EQ(filesys::GetDocumentNotebookID(moving), "notebook-1");

  fs::remove(filesys::DataDir() / target / (moving + ".json"));
  // The same request succeeds once the stray file is gone, which shows that the failed attempt
  // left nothing that blocks a retry.
  r = Call("PUT", "/api/documents/" + moving + "/move", {{"notebook", target}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["title"], "T(1)");
  EXPECT_EQ(Title(moving), "T(1)");
  EXPECT_EQ(filesys::GetDocumentNotebookID(moving), target);
}

TEST_F(DocumentRoutesTest, DeleteMovesIntoTheTrashAndAnswers404OnlyWhenMissing) {
  const std::string id = Create("Doomed");
  auto r = Call("DELETE", "/api/documents/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(filesys::ReadDocument(id));
  {
    auto entries = trash::ListTrashEntries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Kind, "note");
    EXPECT_EQ((*entries)[0].SourceID, id);
    EXPECT_EQ(tarnwick::testing::TrashPayload((*entries)[0])["document"]["properties"]["title"], "Doomed");
    // The trash keeps what it took: restoring brings the document back.
    ASSERT_TRUE(trash::restoreTrashEntryItem("", "", "", (*entries)[0]));
  }
  // The restored document has its old id as well as its title. The failing delete below needs it
  // to exist again, or it would get a 404 instead of reaching the trash.
  EXPECT_EQ(Title(id), "Doomed");

  r = Call("DELETE", "/api/documents/nosuchdoc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "document not found");

  // A trash that cannot be written is the server's failure, and the document stays.
  core::SetAtomicWriteRenameForTest([](const char* from, const char* to) {
    if (std::string(to).find("trash") != std::string::npos) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  });
  r = Call("DELETE", "/api/documents/" + id);
  // The hook is global, so it is cleared before the checks. An ASSERT placed between setting and
  // clearing it could return early and leave it active for later tests.
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body["error"], "document not found");
  EXPECT_EQ(Title(id), "Doomed");
}

TEST_F(DocumentRoutesTest, ReadRenewsRepeatedBlockIdsAndSavesThem) {
  const std::string id = Create("Dup");
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  model::Block p = doc->Children[0];
  doc->Children.push_back(p);  // the same id twice
  // The file is written directly, bypassing the normal save. The document's own directory and the
  // cache are then cleared so that the GET starts from the file with the doubled id and not from
  // an earlier copy.
  tarnwick::testing::WriteFile(filesys::GetDocumentPath(id), model::EncodeBlockIndent(*doc));
  fs::remove_all(filesys::noteDocumentDir(id));
  filesys::DocumentCache().Clear();

  auto r = Call("GET", "/api/documents/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& kids = r.body["doc"]["children"];
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_NE(kids[0]["id"], kids[1]["id"]);
  // Distinct ids in the response could have been made up for that one answer. Reading the document
  // again through filesys shows that the renewed ids were kept.
  auto saved = filesys::ReadDocument(id);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->Children[0].ID, saved->Children[1].ID);

  EXPECT_EQ(Call("GET", "/api/documents/nosuchdoc").body["error"], "document not found");
  auto list = Call("GET", "/api/documents");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["docs"].size(), 1u);
  EXPECT_EQ(list.body["docs"][0]["title"], "Dup");
}

// Stands in for the desktop's file explorer: it opens nothing, records each target with its select
// flag in call order, and reports success through a default Status.
class RecordingExplorer : public filesys::FileExplorer {
 public:
  core::Status Show(const fs::path& target, bool select) override {
    shown.push_back({target, select});
    return {};
  }
  std::vector<std::pair<fs::path, bool>> shown;
};

TEST_F(DocumentRoutesTest, OpenLocationShowsTheFileThroughTheExplorer) {
  RecordingExplorer explorer;
  // The explorer lives on this test's stack and is registered by pointer, so it must be
  // unregistered before the test ends. The checks wait until after that, since a failing ASSERT
  // returns at once.
  filesys::SetFileExplorerForTest(&explorer);
  const std::string id = Create("Here");
  auto r = Call("POST", "/api/documents/" + id + "/open-location");
  auto missing = Call("POST", "/api/documents/nosuchdoc/open-location");
  auto folder = Call("POST", "/api/documents/notebook-1/open-location");
  filesys::SetFileExplorerForTest(nullptr);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(folder.status, 200);
  // Three requests give two calls, because the unknown id fails before the explorer is asked. A
  // document's file is shown selected, while a notebook id opens its folder with nothing selected.
  ASSERT_EQ(explorer.shown.size(), 2u);
  EXPECT_EQ(explorer.shown[0].first, filesys::GetDocumentPath(id));
  EXPECT_TRUE(explorer.shown[0].second);
  EXPECT_FALSE(explorer.shown[1].second);
}

TEST_F(DocumentRoutesTest, EachRoutePublishesItsEvent) {
  // The stream is opened before the first change so that the creation events are not missed.
  auto stream = OpenStream();
  const std::string nb = Notebook("Box");
  const std::string id = Create("Ev");
  Call("PUT", "/api/documents/" + id + "/rename", {{"title", "Ev2"}});
  Call("PUT", "/api/documents/" + id + "/move", {{"notebook", nb}});
  Call("PUT", "/api/notebooks/" + nb, {{"title", "Crate"}});
  Call("DELETE", "/api/documents/" + id);
  Call("DELETE", "/api/notebooks/" + nb);
  // Deleting the notebook is the last action, so its event marks the end of the reading; five
  // seconds is the limit if it doesn't arrive.
  auto events = Events(stream->ReadUntil("notebook-deleted", 5s));
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& e : events) {
    if (e.value("type", "") == "connected") continue;
    // A missing field reads as an empty string, so the "" titles expected below match events that
    // carry no title.
    got.emplace_back(e.value("type", ""), e.value("resourceId", ""), e.value("title", ""));
  }
  // Comparing whole vectors fixes the order and the number of events as well as their content: an
  // extra or repeated event fails the test too.
  const std::vector<std::tuple<std::string, std::string, std::string>> want{
      {"notebook-created", nb, "Box"}, {"document-created", id, "Ev"},
      {"document-renamed", id, "Ev2"}, {"document-moved", id, ""},
      {"notebook-renamed", nb, "Crate"}, {"document-deleted", id, ""},
      {"notebook-deleted", nb, ""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarnwick::api
