// Replacing a document's content from Markdown over HTTP: one transaction that raises the
// revision, and a stale or missing base revision refused without a write.
#include <gtest/gtest.h>

#include "api/workspace_fixture.h"
#include <fmt/format.h>

#include "model/block_tree.h"

namespace tarnwick::api {
namespace {

using testing::WorkspaceTest;
using MarkdownReplaceTest = WorkspaceTest;

TEST_F(MarkdownReplaceTest, ARetryAfterALostReplyAnswersTheWriteThatWentThrough) {
  for (const char* op : {"", "retry-op"}) {
    SCOPED_TRACE(op);
    const std::string id = Create(std::string("Retry") + op);
    auto before = filesys::ReadDocument(id);
    ASSERT_TRUE(before);
    core::Json body = {{"markdown", "once"}, {"baseRevision", before->Revision}};
    if (*op) body["operationId"] = op;
    auto first = Call("PUT", "/api/documents/" + id + "/markdown", body);
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = Call("PUT", "/api/documents/" + id + "/markdown", body);
    EXPECT_EQ(again.status, 200) << again.body;
    auto after = filesys::ReadDocument(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Revision, before->Revision + 1);
    // Another text from the same stale revision is still a conflict.
    body["markdown"] = "other";
    if (*op) body["operationId"] = std::string(op) + "-2";
    EXPECT_EQ(Call("PUT", "/api/documents/" + id + "/markdown", body).status, 409);
  }
}

TEST_F(MarkdownReplaceTest, ReplacesContentAndRefusesStaleRevision) {
  const std::string id = Create("Plan");
  auto before = filesys::ReadDocument(id);
  ASSERT_TRUE(before);
  const int64_t rev = before->Revision;
  const std::string created = before->Properties.value("created", "");

  auto r = Call("PUT", "/api/documents/" + id + "/markdown",
                {{"markdown", "# Goals\n\nShip it."}, {"title", "  "}, {"baseRevision", rev},
                 {"operationId", " op1 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);

  auto after = filesys::ReadDocument(id);
  ASSERT_TRUE(after);
  EXPECT_GT(after->Revision, rev);
  ASSERT_EQ(after->Children.size(), 2u);
  EXPECT_EQ(after->Children[0].Type, "heading1");
  EXPECT_EQ(model::GetContentText(after->Children[0].Content), "Goals");
  EXPECT_EQ(model::GetContentText(after->Children[1].Content), "Ship it.");
  // A blank title keeps the old one; "created" survives.
  EXPECT_EQ(after->Properties.value("title", ""), "Plan");
  EXPECT_EQ(after->Properties.value("created", ""), created);
  EXPECT_EQ(r.body["doc"]["children"].size(), 2u);

  // The old revision is now stale: 409 with the conflict text, nothing written.
  r = Call("PUT", "/api/documents/" + id + "/markdown",
           {{"markdown", "gone"}, {"title", "New"}, {"baseRevision", rev}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["conflict"], true);
  EXPECT_EQ(r.body["error"], fmt::format("revision conflict: doc={} base={} current={}", id, rev,
                                         after->Revision));
  // Without a base revision: 409 as well.
  r = Call("PUT", "/api/documents/" + id + "/markdown", {{"markdown", "gone"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "baseRevision is required");
  auto still = filesys::ReadDocument(id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Revision, after->Revision);
  EXPECT_EQ(still->Properties.value("title", ""), "Plan");

  // A title given with the current revision renames the document.
  r = Call("PUT", "/api/documents/" + id + "/markdown",
           {{"markdown", "x"}, {"title", "Plan B"}, {"baseRevision", after->Revision}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["doc"]["properties"]["title"], "Plan B");

  // An unsafe id is refused before any read.
  EXPECT_EQ(Call("PUT", "/api/documents/-bad.id/markdown", {{"baseRevision", 1}}).status, 400);
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

using ReplaceDetailsTest = testing::WorkspaceTest;

// The operation ids are committed under the given base, the stored attributes that the
// reader does not know survive, and a later transaction that repeats one of those ids is
// answered from the engine's cache without a change.
TEST_F(ReplaceDetailsTest, OperationIdsAndCarriedAttributes) {
  const std::string id = Create("Doc");
  auto doc = filesys::ReadDocument(id);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Children.size(), 1u);
  const std::string b1 = doc->Children[0].ID;
  doc->Properties["icon"] = "★";
  doc->Properties["cover"] = "c.png";
  doc->Properties["custom"] = "kept";
  ASSERT_TRUE(filesys::WriteDocument(*doc));
  auto before = filesys::ReadDocument(id);
  ASSERT_TRUE(before);

  auto r = Call("PUT", "/api/documents/" + id + "/markdown",
                {{"markdown", "one paragraph"}, {"title", "  Renamed  "},
                 {"baseRevision", before->Revision}, {"operationId", "op-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto after = filesys::ReadDocument(id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Children.size(), 1u);
  const std::string fresh = after->Children[0].ID;
  EXPECT_NE(fresh, b1);
  EXPECT_EQ(after->Properties.value("title", ""), "Renamed");
  EXPECT_EQ(after->Properties.value("icon", ""), "★");
  EXPECT_EQ(after->Properties.value("cover", ""), "c.png");
  EXPECT_EQ(after->Properties.value("custom", ""), "kept");
  EXPECT_EQ(after->Properties.value("created", ""), before->Properties.value("created", ""));

  for (const std::string& op : {"op-1-delete-" + b1, "op-1-append-" + fresh, std::string("op-1-attrs")}) {
    SCOPED_TRACE(op);
    auto t = Call("POST", "/api/transactions",
                  {{"docId", id},
                   {"doOperations", core::Json::array({{{"opId", op},
                                                        {"baseRevision", before->Revision},
                                                        {"action", "set_attrs"},
                                                        {"id", id},
                                                        {"attrs", {{"title", "Hijack"}}}}})}});
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(Title(id), "Renamed");
  }

  // Text nested too deeply is refused before anything is queued.
  r = Call("PUT", "/api/documents/" + id + "/markdown",
           {{"markdown", ">\n" + std::string(500, '>') + " x"}, {"baseRevision", after->Revision}});
  EXPECT_EQ(r.status, 400) << r.body;
  auto still = filesys::ReadDocument(id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Revision, after->Revision);
}

}  // namespace
}  // namespace tarnwick::api
