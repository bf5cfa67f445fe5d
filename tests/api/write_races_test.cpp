// Writes that meet each other over real HTTP, with the workspace index on (so every save
// runs the index hook): tag deletes against block edits and renames, and a document
// delete against the edits landing on it. Every request must answer within a deadline; a
// request that does not means the process is frozen, so the test reports it and ends the
// process at once (nothing it holds can be torn down).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "api/workspace_fixture.h"
#include "filesys/document_locations.h"
#include "support/trash_payload.h"
#include "trash/moves.h"
#include "trash/store.h"
#include "model/block_tree.h"

namespace tarnwick::api::testing {
namespace {

constexpr auto kDeadline = 8s;

class WriteRaceTest : public WorkspaceTest {
 protected:
  void TearDown() override {
    core::SetAtomicWriteRenameForTest(nullptr);
    WorkspaceTest::TearDown();
  }

  // A reply that must come within the deadline; a frozen server ends the test process.
  Reply Answered(const std::string& what, std::string method, std::string target,
                 const core::Json& body = nullptr) {
    auto sent = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = sent->get_future();
    std::thread([this, sent, method = std::move(method), target = std::move(target), body] {
      sent->set_value(Call(method, target, body));
    }).detach();
    if (reply.wait_for(kDeadline) != std::future_status::ready) Frozen(what);
    Reply r = reply.get();
    if (r.status == 0) Frozen(what);  // the client gave up waiting
    return r;
  }
  [[noreturn]] static void Frozen(const std::string& what) {
    ADD_FAILURE() << what << " did not answer within " << kDeadline.count()
                  << " s: the server is deadlocked";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string NewTag(const std::string& name) {
    auto r = Answered("tag create", "POST", "/api/tags", {{"name", name}, {"color", "#123"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["tag"].value("id", "");
  }
  int64_t Revision(const std::string& doc) {
    auto d = filesys::ReadDocument(doc);
    return d ? d->Revision : -1;
  }
  // An insert of paragraph `block` at the end of `doc`, sent with the given base revision.
  Reply Insert(const std::string& doc, const std::string& block, int64_t base) {
    core::Json op{{"opId", "op-" + block}, {"baseRevision", base}, {"action", "insert"},
                  {"id", block}, {"parentID", doc},
                  {"block", {{"id", block}, {"type", "paragraph"},
                             {"content", core::Json::array({{{"type", "text"}, {"text", block}}})}}}};
    return Answered("edit " + block, "POST", "/api/transactions",
                    {{"id", "tx-" + block}, {"docId", doc}, {"doOperations", core::Json::array({op})}});
  }
  // Runs `arrival` on a thread of its own the first time a file under `marker` is renamed
  // into place, and gives it a moment to get stuck behind the writer that renames.
  void ArriveDuringWriteOf(const std::string& marker, std::function<void()> arrival) {
    fired_ = false;
    core::SetAtomicWriteRenameForTest([this, marker, arrival](const char* from, const char* to) {
      if (std::string(to).find(marker) != std::string::npos && !fired_.exchange(true)) {
        arrival_ = std::thread(arrival);
        std::this_thread::sleep_for(300ms);
      }
      return ::rename(from, to);
    });
  }
  void JoinArrival() {
    core::SetAtomicWriteRenameForTest(nullptr);
    ASSERT_TRUE(fired_.load());
    arrival_.join();
  }

  std::atomic<bool> fired_{false};
  std::thread arrival_;
};

// The tag is attached to the document, so its delete rewrites the document, whose save
// runs the index hook. Tags, creating and editing still answer afterwards.
TEST_F(WriteRaceTest, DeletingAnAttachedTagAnswersAndLeavesTheWorkspaceAnswering) {
  const std::string doc = Create("Tagged");
  const std::string tag = NewTag("Alpha");
  auto attached = Answered("tag attach", "POST",
                           fmt::format("/api/tags/{}/notes/{}?baseRevision={}", tag, doc, Revision(doc)));
  ASSERT_EQ(attached.status, 200) << attached.body;

  auto deleted = Answered("tag delete", "DELETE", "/api/tags/" + tag);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  auto d = filesys::ReadDocument(doc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Properties["tags"], core::Json::array({"Alpha"}));

  EXPECT_EQ(Answered("tag list", "GET", "/api/tags").status, 200);
  EXPECT_FALSE(NewTag("Beta").empty());
  EXPECT_FALSE(Create("After").empty());
  EXPECT_EQ(Insert(doc, "after-delete", Revision(doc)).status, 200);
}

// A tag delete arriving while another writer holds a document's write lock and is about to
// run the index hook under it: a block edit on the worker, or a rename on its handler.
class TagDeleteRaceTest : public WriteRaceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TagDeleteRaceTest, BothAnswerAndLaterWritesToo) {
  const std::string kind = GetParam();
  const std::string doc = Create("Busy");
  const std::string other = Create("Holds the tag");
  const std::string tag = NewTag("Gamma");
  ASSERT_EQ(Answered("tag attach", "POST",
                     fmt::format("/api/tags/{}/notes/{}?baseRevision={}", tag, other, Revision(other)))
                .status,
            200);
  Reply deleted;
  ArriveDuringWriteOf("/notes/" + doc + "/", [&] { deleted = Answered("tag delete", "DELETE", "/api/tags/" + tag); });
  Reply written = kind == "edit" ? Insert(doc, "during-delete", Revision(doc))
                                 : Answered("rename", "PUT", "/api/documents/" + doc + "/rename",
                                            {{"title", "Renamed"}});
  JoinArrival();
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(deleted.status, 200) << deleted.body;

  auto held = filesys::ReadDocument(other);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Properties["tags"], core::Json::array({"Gamma"}));
  EXPECT_EQ(Insert(doc, "after-race", Revision(doc)).status, 200);
  EXPECT_EQ(Answered("tag list", "GET", "/api/tags").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Writers, TagDeleteRaceTest, ::testing::Values("edit", "rename"),
                         [](const auto& info) { return std::string(info.param); });

// Edits keep landing while the document is deleted: every edit answered 200 is in the
// trash copy, later ones fail, and nothing brings the document back.
TEST_F(WriteRaceTest, EveryEditAnsweredBeforeADocumentDeleteIsInItsTrashCopy) {
  const std::string doc = Create("Doomed");
  std::vector<std::string> acknowledged;
  std::atomic<bool> gone{false};
  std::promise<void> third;
  std::thread editor([&] {
    int64_t base = Revision(doc);
    int after = 0;
    // Keeps going a few edits past the delete's answer.
    for (int i = 0; i < 400 && after < 5; ++i) {
      if (gone.load()) ++after;
      const std::string block = fmt::format("E{}", i);
      Reply r = Insert(doc, block, base);
      if (r.status == 200) {
        acknowledged.push_back(block);
        base = r.body.value("revision", base);
      }
      if (i == 2) third.set_value();
    }
  });
  third.get_future().wait();
  auto deleted = Answered("document delete", "DELETE", "/api/documents/" + doc);
  gone = true;
  editor.join();
  ASSERT_EQ(deleted.status, 200) << deleted.body;

  std::set<std::string> in_trash;
  {
    auto entries = trash::ListTrashEntries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    auto copy = model::BlockFromJSON(tarnwick::testing::TrashPayload((*entries)[0])["document"]);
    ASSERT_TRUE(copy);
    for (const model::Block& b : copy->Children) in_trash.insert(b.ID);
  }
  ASSERT_GE(acknowledged.size(), 3u);
  for (const std::string& block : acknowledged) EXPECT_TRUE(in_trash.contains(block)) << block;
  EXPECT_FALSE(filesys::ReadDocument(doc)) << "the document came back";
  EXPECT_TRUE(filesys::GetDocumentNotebookID(doc).empty());
}

}  // namespace
}  // namespace tarnwick::api::testing
