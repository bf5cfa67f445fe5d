// POST /api/transactions over real HTTP against the router the server builds: each kind
// of edit on disk with its revisions, conflicts that write nothing, replays, validation
// failures, bad bodies, a full queue, and the "relation-updated" events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "api/shell/workspace_events.h"
#include "core/atomic_write.h"
#include "core/context.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "model/block_tree.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "transaction/committed_ops.h"
#include "transaction/worker.h"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

// Exercises the transaction route end to end: JSON goes in over a socket, and the outcome is read
// back from three places, the HTTP reply, the document files and the event queue. The fixture
// writes document D at revision 4 to a temporary directory, then starts the server and subscribes
// to the broker, so a test sees the events its own requests cause. Disk() and RelationEvents() let
// a test compare state before and after a Post(). The data directory, cache, index hooks, sync
// function and transaction queue are process-wide, so SetUp and TearDown reset what a test could
// leave behind.
model::Block Paragraph(const std::string& id, std::vector<model::Block> children = {}) {
  model::Block b;
  b.ID = id;
  b.Type = "paragraph";
  b.Content = model::TextContent(id);
  b.Properties = model::EmptyProperties();
  b.Children = std::move(children);
  return b;
}

// Lists the descendants in order, with a block's children in brackets after its id; the root's own
// id is left out. The fixture document gives "A B[B1] C".
std::string Outline(const model::Block& b) {
  std::string out;
  for (const model::Block& c : b.Children) {
    if (!out.empty()) out += ' ';
    out += c.ID;
    if (!c.Children.empty()) out += "[" + Outline(c) + "]";
  }
  return out;
}

class TransactionRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // durability is not under test
    filesys::SetDataDirForTest(tmp_.path());
    filesys::InitDataDir();
    // The tests share the document id D, so a copy cached by an earlier test could otherwise hide
    // the one written below.
    filesys::DocumentCache().Clear();
    model::Block doc;
    doc.ID = "D";
    doc.Type = "doc";
    // The tests rely on this number: 3 and 2 are stale bases, and seven edits end at 11.
    doc.Revision = 4;
    doc.Properties = {{"title", "Doc"}};
    doc.Children = {Paragraph("A"), Paragraph("B", {Paragraph("B1")}), Paragraph("C")};
    ASSERT_TRUE(filesys::WriteDocument(doc));
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
    events_ = Broker().subscribe();
  }
  void TearDown() override {
    Broker().unsubscribe(events_);
    // The server holds a reference to the router, so it goes first, and no request is being served
    // when the hooks are cleared.
    server_.reset();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  testing::HttpResponse Post(const std::string& body) {
    testing::HttpRequest r;
    r.method = "POST";
    r.target = "/api/transactions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return testing::Send("127.0.0.1", server_->port(), r);
  }
  // The document as its files hold it.
  model::Block Disk() {
    // Without this the read could return the cached block and prove nothing about the files.
    filesys::DocumentCache().Clear();
    auto doc = filesys::ReadDocument("D");
    // A value-returning function can't use ASSERT, so a failed read is recorded here and an empty
    // block goes back for the caller's own checks to fail on.
    EXPECT_TRUE(doc);
    return doc ? *doc : model::Block{};
  }
  // The resource ids of the "relation-updated" events published so far.
  std::vector<std::string> RelationEvents() {
    std::vector<std::string> out;
    // Drains the queue until 50 ms pass without an event. Each call therefore reports what came
    // since the previous one, and repeated ids are kept, so a result of {"D"} means one event and
    // not several.
    while (auto e = events_->PopFor(50ms)) {
      if (e->Type == "relation-updated") out.push_back(e->ResourceID);
    }
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<EventQueue> events_;
};

// The cases build on each other: each edits the document its predecessor left, so their order
// matters. X must be inserted before it can be deleted, and C stays under B from the move onwards.
struct EditCase {
  const char* name;
  const char* op;      // without "opId" and "baseRevision"
  const char* target;  // block whose revision rises; "" for a block that is gone or new
  const char* outline;
};

TEST_F(TransactionRouteTest, EachEditChangesTheDocumentAndRaisesItsRevisions) {
  const EditCase cases[] = {
      {"insert", R"("action":"insert","id":"X","parentID":"D","previousID":"A")", "", "A X B[B1] C"},
      {"update", R"("action":"update","id":"B","block":{"type":"heading","content":[{"type":"text","text":"new"}]})",
       "B", "A X B[B1] C"},
      {"move", R"("action":"move","id":"C","parentID":"B","previousID":"B1")", "C", "A X B[B1 C]"},
      {"delete", R"("action":"delete","id":"X")", "", "A B[B1 C]"},
      {"set_attrs", R"("action":"set_attrs","id":"A","attrs":{"color":"red"})", "A", "A B[B1 C]"},
      {"fold", R"("action":"fold","id":"B")", "B", "A B[B1 C]"},
      {"unfold", R"("action":"unfold","id":"B")", "B", "A B[B1 C]"},
  };
  // Gives op ids op-0 to op-6. They must differ, because a known op id is answered from the stored
  // result instead of being applied.
  int n = 0;
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Block before = Disk();
    // An empty target finds no block, which skips the block revision check below. The pointer
    // refers into `before`, so that copy must outlive it.
    const model::Block* target = model::FindBlockByID(before, c.target);
    const int64_t target_rev = target ? target->Revision : 0;
    // Doubled braces are literal JSON braces. {0} fills both the transaction and the op id, {1} is
    // the revision just read from disk, so the base is current, and {2} splices in the case's
    // fragment.
    const std::string body = fmt::format(
        R"({{"id":"tx{0}","session":"s","app":"test","timestamp":1,"docId":"D",
            "doOperations":[{{"opId":"op-{0}","baseRevision":{1},{2}}}],
            "undoOperations":[]}})",
        n++, before.Revision, c.op);
    testing::HttpResponse res = Post(body);
    ASSERT_EQ(res.status, 200) << res.body;
    auto j = core::ParseJSON(res.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["ok"], true);
    EXPECT_EQ((*j)["revisions"]["D"], before.Revision + 1);
    // The same new revision appears twice in the reply, as a number under "revisions" and as a
    // string here.
    EXPECT_EQ((*j)["affectedDocs"]["D"], std::to_string(before.Revision + 1));
    EXPECT_FALSE(j->contains("traceId"));

    const model::Block after = Disk();
    EXPECT_EQ(after.Revision, before.Revision + 1);
    EXPECT_EQ(Outline(after), c.outline);
    if (target) EXPECT_EQ(model::FindBlockByID(after, c.target)->Revision, target_rev + 1);
    EXPECT_EQ(RelationEvents(), std::vector<std::string>{"D"});
  }
  const model::Block last = Disk();
  EXPECT_EQ(last.Revision, 4 + 7);
  EXPECT_EQ(model::FindBlockByID(last, "X"), nullptr);
  EXPECT_EQ(model::FindBlockByID(last, "B")->Type, "heading");
  EXPECT_EQ(model::GetContentText(model::FindBlockByID(last, "B")->Content), "new");
  EXPECT_EQ(model::FindBlockByID(last, "A")->Properties["color"], "red");
  // Unfolding leaves the property in place with the value false; it does not remove it.
  EXPECT_EQ(model::FindBlockByID(last, "B")->Properties["is_collapsed"], false);
}

TEST_F(TransactionRouteTest, StaleBasesAnswer409AndWriteNothing) {
  // Taken after SetUp has written the document, so an unchanged count at the end shows that none
  // of the three refusals reached an atomic write.
  const uint64_t syncs = core::AtomicWriteSyncCount();
  testing::HttpResponse res = Post(
      R"({"docId":"D","doOperations":[{"opId":"s1","baseRevision":3,"action":"fold","id":"A"}]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            R"({"ok":false,"error":"revision conflict: doc=D base=3 current=4","conflict":true,"version":0})");
  // Here the base comes from the transaction's per-document map, where versions are strings, and
  // the message says "document conflict" instead of "revision conflict".
  res = Post(R"({"docId":"D","baseVersions":{"D":"2"},"doOperations":[{"opId":"s2","action":"fold","id":"A"}]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            R"({"ok":false,"error":"document conflict: doc=D base=2 current=4","conflict":true,"version":0})");
  res = Post(R"({"docId":"D","doOperations":[{"opId":"s3","action":"fold","id":"A"}]})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            R"({"ok":false,"error":"missing baseRevision: doc=D current=4","conflict":true,"version":0})");
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  EXPECT_EQ(Disk().Revision, 4);
  EXPECT_TRUE(RelationEvents().empty());
}

TEST_F(TransactionRouteTest, ARetryAnswersTheStoredResultWithoutWriting) {
  const std::string body =
      R"({"docId":"D","doOperations":[{"opId":"retry-1","baseRevision":4,"action":"fold","id":"C"}]})";
  testing::HttpResponse first = Post(body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(RelationEvents(), std::vector<std::string>{"D"});

  const uint64_t syncs = core::AtomicWriteSyncCount();
  // The document is at revision 5 by now, so base 4 would be a conflict if checked. A 200 shows
  // that the stored result is looked up first.
  testing::HttpResponse again = Post(body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);  // the same "version" too
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  EXPECT_EQ(Disk().Revision, 5);
  EXPECT_EQ(RelationEvents(), std::vector<std::string>{"D"});  // published again
}

TEST_F(TransactionRouteTest, FailuresAnswer500AndBadBodies400) {
  // This op has no base revision either, yet the answer is a validation error and not a 409:
  // validation comes before the base check.
  testing::HttpResponse res = Post(R"({"docId":"D","doOperations":[{"opId":"v1","action":"insert","id":"X"}]})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"ok":false,"error":"validation failed for op insert: insert requires parentID","version":0})");
  // The base matches, so the move passes the conflict check and fails when applied, because there
  // is no block Z.
  res = Post(R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"v2","action":"move","id":"Z","parentID":"D"}]})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"ok":false,"error":"operation failed: action=move id=Z doc=D","version":0})");

  // Nothing published, nothing queued for any of these.
  const uint64_t syncs = core::AtomicWriteSyncCount();
  // Empty, cut off, an array at the top, a numeric docId, and a baseRevision given as a string
  // where a number is needed.
  for (const char* bad : {"", "{", "[1,2]", R"({"docId":7})",
                          R"({"doOperations":[{"opId":"b1","action":"fold","id":"A","baseRevision":"4"}]})"}) {
    res = Post(bad);
    EXPECT_EQ(res.status, 400) << bad;
    auto j = core::ParseJSON(res.body);
    ASSERT_TRUE(j) << res.body;
    EXPECT_EQ((*j)["ok"], false);
    EXPECT_TRUE((*j)["error"].is_string() && !(*j)["error"].get<std::string>().empty());
    EXPECT_EQ(j->size(), 2u);
  }
  // The last bad body carried op id b1; no result may be stored under it, or a corrected retry
  // would get that result back.
  EXPECT_FALSE(transaction::committedTransactionResult(model::Transaction{
      .DoOperations = {model::Operation{.OpID = "b1"}}}));
  EXPECT_EQ(core::AtomicWriteSyncCount(), syncs);
  EXPECT_TRUE(RelationEvents().empty());
}

TEST_F(TransactionRouteTest, AFullQueueAnswersQueueIsFull) {
  // Hold the worker inside a write until released.
  std::promise<void> entered, release;
  // Shared, because the hook may wait on it once per write; after the release each wait returns at
  // once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  filesys::SetDocumentIndexHooks(
      [&](const model::Block&) -> core::Status {
        // A promise can be set once, and a second set_value would throw, so the exchange lets the
        // first call through alone.
        if (first.exchange(false)) entered.set_value();
        released.wait();
        return {};
      },
      nullptr);
  auto busy = std::async(std::launch::async, [&] {
    return Post(R"({"docId":"D","baseVersions":{"D":"4"},"doOperations":[{"opId":"f0","action":"fold","id":"A"}]})");
  });
  // From here the worker is stuck in the hook and takes nothing more from the queue, so the depth
  // below can only grow.
  entered.get_future().wait();
  std::vector<std::future<model::TransactionResult>> waiting;
  // Each call blocks until its transaction has a result, so each needs its own thread. With no
  // operations they succeed once the worker gets to them.
  for (int i = 0; i < 100; ++i) {
    waiting.push_back(std::async(std::launch::async, [] {
      model::Transaction tx;
      tx.DocID = "nope";
      return transaction::EnqueueTransactionWithContext(core::Context::Background(), tx);
    }));
  }
  // Polls for up to 500 x 10 ms = 5 s, since the threads enqueue in their own time.
  for (int i = 0; i < 500 && transaction::QueueDepth() < 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(transaction::QueueDepth(), 100u);

  // The same empty transaction succeeds when queued, so the refusal comes from the queue's length
  // and not from the document id.
  testing::HttpResponse full = Post(R"({"docId":"nope"})");
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, R"({"ok":false,"error":"transaction queue is full","version":0})");

  release.set_value();
  EXPECT_EQ(busy.get().status, 200);
  for (auto& f : waiting) EXPECT_TRUE(f.get().OK);
}

}  // namespace
}  // namespace tarnwick::api
