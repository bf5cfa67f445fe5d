// Moving blocks between documents end to end: the moved subtrees, the reply and events,
// the index of both documents, the refusals that would lose or duplicate content, and a
// retry after a lost reply.
#include <gtest/gtest.h>

#include "filesys/fs_fixture.h"
#include "filesys/json_store.h"
#include "transaction/committed_ops.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

using filesys::testing::Doc;
using filesys::testing::Paragraph;
using model::Block;

// Posts move requests between two documents and checks the outcome in the files, the block and
// preview routes and the published events. Move fills in the revisions both documents have at the
// time of the call, so a body it builds goes out of date at the next write to either one; the
// retry test depends on that. Revision and Roots empty the document cache before they read, so
// they report what was written to the files and not a cached copy.
class BlockMoveTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // This record is shared beyond a single test, so it is emptied to keep an operation from an
    // earlier test from answering for one here.
    transaction::CommittedOperations().Clear();
    // The target's id sorts before the source's.
    Block p = Paragraph("s-1", "one");
    p.Children.push_back(Paragraph("s-1-1", "one inner"));
    Block src = Doc("zsrc", "Source", {p, Paragraph("s-2", "two"), Paragraph("s-3", "three")});
    Block dst = Doc("atgt", "Target", {Paragraph("t-1", "first")});
    ASSERT_TRUE(filesys::WriteDocument(src));
    ASSERT_TRUE(filesys::WriteDocument(dst));
    // Subscribing after the setup writes keeps their events out of the queue.
    events_ = Broker().subscribe();
  }
  void TearDown() override {
    Broker().unsubscribe(events_);
    WorkspaceTest::TearDown();
  }
  static int64_t Revision(const std::string& id) {
    filesys::DocumentCache().Clear();
    auto d = filesys::ReadDocument(id);
    // A document that cannot be read gives -1, so comparing it with a real revision fails the test
    // instead of dereferencing nothing.
    return d ? d->Revision : -1;
  }
  static std::vector<std::string> Roots(const std::string& id) {
    filesys::DocumentCache().Clear();
    std::vector<std::string> out;
    // Lists top-level ids only. An unreadable document gives an empty list, the same as one
    // without children.
    if (auto d = filesys::ReadDocument(id))
      for (const auto& b : d->Children) out.push_back(b.ID);
    return out;
  }
  core::Json Move(core::Json ids, std::string op = "") {
    core::Json b = {{"blockIds", std::move(ids)},
                    {"sourceDocId", "zsrc"},
                    {"targetDocId", "atgt"},
                    {"sourceBaseRevision", Revision("zsrc")},
                    {"targetBaseRevision", Revision("atgt")}};
    // With no op the key is left out altogether, so the helper also builds requests from clients
    // that send no operation id.
    if (!op.empty()) b["operationId"] = op;
    return b;
  }
  std::vector<std::string> RelationEvents() {
    std::vector<std::string> out;
    // Each pop waits up to 50 ms, so the loop ends once the queue has stayed quiet that long.
    // Events of other types are taken out and dropped, and a later call sees only newer ones.
    while (auto e = events_->PopFor(50ms)) {
      if (e->Type == "relation-updated") out.push_back(e->ResourceID);
    }
    return out;
  }
  std::shared_ptr<EventQueue> events_;
};

TEST_F(BlockMoveTest, MovedSubtreesArriveAtTheEndAndAreIndexed) {
  // s-1-1 listed before its ancestor travels only inside s-1.
  auto r = Call("POST", "/api/blocks/move-to-doc", Move({"s-2", "s-1-1", "s-1"}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The count is 3 although only two roots are appended, since s-1-1 inside s-1 is included.
  EXPECT_EQ(r.body["movedCount"], 3);
  EXPECT_EQ(r.body["sourceRevision"], Revision("zsrc"));
  EXPECT_EQ(r.body["targetRevision"], Revision("atgt"));
  EXPECT_EQ(r.body["revisions"].size(), 2u);
  EXPECT_EQ(Roots("zsrc"), (std::vector<std::string>{"s-3"}));
  // The roots follow t-1 in the order of the request, s-2 before s-1, not in the order they had in
  // the source.
  EXPECT_EQ(Roots("atgt"), (std::vector<std::string>{"t-1", "s-2", "s-1"}));
  auto inner = Call("GET", "/api/blocks/s-1-1");
  EXPECT_EQ(inner.body["block"]["root_id"], "atgt");
  EXPECT_EQ(inner.body["block"]["path"], "atgt/s-1/s-1-1");
  // The index follows both documents although the target sorts first.
  for (const char* id : {"s-1", "s-1-1", "s-2"}) {
    auto p = Call("GET", std::string("/api/blocks/") + id + "/preview");
    EXPECT_EQ(p.body["missing"], false) << id;
    EXPECT_EQ(p.body["preview"]["root_id"], "atgt") << id;
  }
  // One event for each changed document, the source first.
  EXPECT_EQ(RelationEvents(), (std::vector<std::string>{"zsrc", "atgt"}));
}

TEST_F(BlockMoveTest, ARetryOfAMoveThatWentThroughAnswersItsResult) {
  // The first pass sends no operation id and the second sends one padded with spaces. The passes
  // share the documents, so each moves a different block: s-2 has already left the source when the
  // second begins.
  for (std::string op : {"", "  client-op  "}) {
    SCOPED_TRACE(op);
    const std::string id = op.empty() ? "s-2" : "s-3";
    // Built once and sent twice unchanged. By the second send its base revisions are behind the
    // files, yet the answer must be the first result and not a revision conflict.
    const core::Json body = Move({id}, op);
    auto first = Call("POST", "/api/blocks/move-to-doc", body);
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = Call("POST", "/api/blocks/move-to-doc", body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body["revisions"], first.body["revisions"]);
    EXPECT_EQ(Roots("atgt").back(), id);
    // t-1 plus one block for each pass, 2 and then 3; a move applied twice would make the list
    // longer.
    EXPECT_EQ(Roots("atgt").size(), op.empty() ? 2u : 3u);
  }
}

TEST_F(BlockMoveTest, RequestsThatWouldLoseOrDuplicateContentAreRefused) {
  // The target gets its own s-1-1. Moving s-1 would bring in a second one, although the request
  // names only the parent.
  Block dst = Doc("atgt", "Target", {Paragraph("t-1", "first"), Paragraph("s-1-1", "a copy")});
  filesys::DocumentCache().Clear();
  ASSERT_TRUE(filesys::WriteDocument(dst));
  // Read after the target was rewritten, so the comparison at the end shows that no refused
  // request changed either document.
  const int64_t src_rev = Revision("zsrc"), dst_rev = Revision("atgt");
  struct Case {
    core::Json body;
    int status;
    std::string error;
  };
  core::Json stale = Move({"s-2"});
  stale["sourceBaseRevision"] = src_rev - 1;
  core::Json no_base = Move({"s-2"});
  no_base.erase("targetBaseRevision");
  core::Json huge = Move({"s-2"});
  // Too large for a signed 64-bit revision, so it is refused as a malformed value with 400, while
  // a base that is absent or out of date gets 409.
  huge["targetBaseRevision"] = UINT64_MAX;
  core::Json same = Move({"s-2"});
  same["targetDocId"] = "zsrc";
  // The id " s-2" is not trimmed: it matches no block, and the message repeats it with its leading
  // space.
  for (const Case& c : std::vector<Case>{
           {Move({"s-1"}), 400, "block already exists in target document: s-1-1"},
           {Move({"zsrc"}), 400, "cannot move the source document itself"},
           {Move({" s-2"}), 404, "block not found in source document:  s-2"},
           {Move(core::Json::array()), 400, "blockIds is required"},
           {same, 400, "target document must be different from source"},
           {no_base, 409, "sourceBaseRevision and targetBaseRevision are required"},
           {huge, 400, "targetBaseRevision must be an integer"},
           {stale, 409, "document revision conflict"},
       }) {
    auto r = Call("POST", "/api/blocks/move-to-doc", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
  }
  EXPECT_EQ(Revision("zsrc"), src_rev);
  EXPECT_EQ(Revision("atgt"), dst_rev);
  EXPECT_EQ(RelationEvents(), std::vector<std::string>{});
  // Sent again to look at the rest of the conflict reply, which carries the current source
  // revision as well as the error.
  auto r = Call("POST", "/api/blocks/move-to-doc", stale);
  EXPECT_EQ(r.body["currentSourceRevision"], src_rev);
  EXPECT_EQ(r.body["conflict"], true);
}

}  // namespace
}  // namespace tarnwick::api::testing
