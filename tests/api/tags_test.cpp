// The tag routes, the workspace bootstrap and the settings write over real HTTP: the
// exact error texts and statuses, attach and detach through the transaction worker with
// their base-revision rules, renames that reach documents, the bootstrap's keys and the
// settings revision check.
#include <gtest/gtest.h>

#include <chrono>

#include "api/shell/routes.h"
#include "api/shell/workspace_events.h"
#include "api/documents/workspace_names.h"
#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "filesys/tags.h"
#include "model/block_tree.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

// Each test starts with its own data directory, one document "D", a live server and a subscription
// to the event broker. The cache, the hooks, the broker and the sync override are shared by the
// whole process, so SetUp and TearDown have to reset them.
class TagRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // durability is not under test
    ::unsetenv("TARNWICK_BACKUP_DIR");
    filesys::SetDataDirForTest(tmp_.path());
    filesys::InitDataDir();
    // Every test uses the document id "D", so a copy cached by an earlier test would otherwise be
    // served with the wrong revision and tags.
    filesys::DocumentCache().Clear();
    ResetWorkspaceNameRepairForTest();
    model::Block doc;
    doc.ID = "D";
    doc.Type = "doc";
    // The tests count from this number: it is stored unchanged, the first commit makes it 5 and
    // the next one 6.
    doc.Revision = 4;
    // "keep" is a label with no tag record behind it; attaching and detaching other tags must
    // leave it alone.
    doc.Properties = {{"title", "Doc"}, {"tags", core::Json::array({"keep"})}};
    model::Block p;
    p.ID = "P";
    p.Type = "paragraph";
    // "#Workshop" starts with the tag's name and shows that a rename matches whole marks, not
    // prefixes.
    p.Content = model::TextContent("about #Work, not #Workshop");
    p.Properties = model::EmptyProperties();
    doc.Children = {p};
    ASSERT_TRUE(filesys::WriteDocument(doc));
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
    // Subscribed last, so the queue starts with what the test itself causes.
    events_ = Broker().subscribe();
  }
  void TearDown() override {
    Broker().unsubscribe(events_);
    server_.reset();
    // The hooks and the sync override outlive the fixture unless they are put back here.
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    core::SetAtomicWriteSyncForTest(nullptr);
  }

  struct Reply {
    int status;
    core::Json body;
  };
  Reply Call(std::string method, std::string target, std::string body = {}) {
    testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // The header is decided before body is moved; after the move the check would read a moved-from
    // string.
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    testing::HttpResponse res = testing::Send("127.0.0.1", server_->port(), r);
    auto j = core::ParseJSON(res.body);
    EXPECT_TRUE(j) << res.body;
    return {res.status, j ? *j : core::Json()};
  }
  // Creating a tag also publishes a tag-created event. A test that compares events later has to
  // expect it or drain it with Events() first.
  std::string CreateTag(const std::string& name) {
    Reply r = Call("POST", "/api/tags", core::EncodeJSON(core::Json{{"name", name}, {"color", "#123"}}));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["tag"].value("id", "");
  }
  // Clearing the cache makes the read go to the file, so the result shows what was really stored.
  model::Block Disk() {
    filesys::DocumentCache().Clear();
    auto doc = filesys::ReadDocument("D");
    EXPECT_TRUE(doc);
    return doc ? *doc : model::Block{};
  }
  // "type resourceId title" of every event published so far.
  std::vector<std::string> Events() {
    // Reading takes the events off the queue, so a bare Events() call discards what has happened
    // so far. The loop ends after 50 ms without an event, and each call costs at least that wait.
    std::vector<std::string> out;
    while (auto e = events_->PopFor(50ms)) out.push_back(e->Type + " " + e->ResourceID + " " + e->Title);
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<EventQueue> events_;
};

TEST_F(TagRoutesTest, CreateListAndDuplicateNameKey) {
  const std::string id = CreateTag("work");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Events(), std::vector<std::string>{"tag-created " + id + " work"});
  // The blanks are trimmed, and the leading "#" and the letter case do not count, so " #Work "
  // collides with "work". The message quotes the trimmed name as it was sent.
  Reply dup = Call("POST", "/api/tags", R"({"name": " #Work "})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.body, core::Json({{"ok", false}, {"error", "tag \"#Work\" already exists"}}));
  EXPECT_EQ(Call("POST", "/api/tags", "{oops").status, 400);
  EXPECT_EQ(Call("POST", "/api/tags", R"({"name": 5})").status, 400);

  Reply list = Call("GET", "/api/tags");
  EXPECT_EQ(list.status, 200);
  // The refused requests added nothing, and the tag keeps its first spelling.
  ASSERT_EQ(list.body["tags"].size(), 1u);
  EXPECT_EQ(list.body["tags"][0]["name"], "work");
  EXPECT_EQ(list.body["tags"][0]["color"], "#123");
}

TEST_F(TagRoutesTest, AttachAndDetachBaseRevisionRules) {
  const std::string id = CreateTag("Work");
  const std::string attach = "/api/tags/" + id + "/notes/D";
  // A base that is given but is not a positive whole number is a bad request, unlike a missing
  // one, which is a conflict.
  for (const char* bad : {"0", "-3", "2.5", "abc"}) {
    Reply r = Call("POST", attach + "?baseRevision=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, core::Json({{"ok", false}, {"error", "valid baseRevision is required"}})) << bad;
  }
  // The same rule holds in the body, where true does not pass for 1.
  for (const char* bad : {R"({"baseRevision": 0})", R"({"baseRevision": 2.5})", R"({"baseRevision": true})"}) {
    EXPECT_EQ(Call("POST", attach, bad).status, 400) << bad;
  }
  EXPECT_EQ(Call("POST", attach, "not json").status, 400);
  // No body, an empty object and null all count as a missing base. The reply carries the current
  // revision, 4, which tells the client what to send.
  for (const std::string& none : {std::string(), std::string("{}"), std::string(R"({"baseRevision": null})")}) {
    Reply r = Call("DELETE", "/api/tags/" + id + "/notes/D", none);
    EXPECT_EQ(r.status, 409) << none;
    EXPECT_EQ(r.body, core::Json({{"ok", false}, {"conflict", true}, {"error", "baseRevision is required"}, {"revision", 4}}));
  }
  EXPECT_EQ(Disk().Revision, 4);
  // Drops the tag-created event, so that the next comparison sees the attach alone.
  Events();

  // The string with blanks and the number are both 4.
  Reply ok = Call("POST", attach, R"({"baseRevision": " 4 "})");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["revision"], 5);
  EXPECT_EQ(ok.body["revisions"], core::Json({{"D", 5}}));
  // The tag's id, not its name, is appended after the labels already there.
  EXPECT_EQ(Disk().Properties["tags"], core::Json::array({"keep", id}));
  // The document event has no title, so its string ends in a blank.
  EXPECT_EQ(Events(), (std::vector<std::string>{"tag-attached D Work", "document-updated D "}));

  // Already attached: the current revision, nothing written, but still a base required.
  EXPECT_EQ(Call("POST", attach).status, 409);
  // Base 1 is stale, as the document is at 5, yet it passes because there is nothing to write. The
  // reply has no "revisions" map for the same reason.
  Reply again = Call("POST", attach + "?baseRevision=1");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, core::Json({{"ok", true}, {"revision", 5}}));
  EXPECT_EQ(Disk().Revision, 5);

  // A stale base is the engine's conflict and changes nothing.
  Reply stale = Call("DELETE", "/api/tags/" + id + "/notes/D", R"({"baseRevision": 4})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["ok"], false);
  EXPECT_EQ(stale.body["conflict"], true);
  EXPECT_EQ(Disk().Properties["tags"], core::Json::array({"keep", id}));
  Events();

  Reply detach = Call("DELETE", "/api/tags/" + id + "/notes/D?baseRevision=5");
  ASSERT_EQ(detach.status, 200) << detach.body.dump();
  EXPECT_EQ(detach.body["revision"], 6);
  EXPECT_EQ(Disk().Properties["tags"], core::Json::array({"keep"}));
  // The detach event carries the tag's id where the attach event carried its name.
  EXPECT_EQ(Events(), (std::vector<std::string>{"tag-detached D " + id, "document-updated D "}));

  // Detaching a tag the document does not carry still commits the unchanged list.
  Reply none = Call("DELETE", "/api/tags/unknown/notes/D", R"({"baseRevision": 6})");
  // Detaching needs no tag record, unlike attaching, which answers 404 for an unknown tag.
  EXPECT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(Disk().Properties["tags"], core::Json::array({"keep"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"tag-detached D unknown", "document-updated D "}));
}

TEST_F(TagRoutesTest, AttachNotFoundReplies) {
  const std::string id = CreateTag("Work");
  // A base is given so that the missing-base conflict cannot stand in for the 404.
  Reply no_doc = Call("POST", "/api/tags/" + id + "/notes/missing?baseRevision=1");
  EXPECT_EQ(no_doc.status, 404);
  EXPECT_EQ(no_doc.body["error"], "document not found");
  // 4 is the document's current revision, which leaves the unknown tag as the only reason to
  // refuse.
  Reply no_tag = Call("POST", "/api/tags/unknown/notes/D?baseRevision=4");
  EXPECT_EQ(no_tag.status, 404);
  EXPECT_EQ(no_tag.body["error"], "tag not found");
  EXPECT_EQ(Call("DELETE", "/api/tags/" + id + "/notes/missing?baseRevision=1").status, 404);
}

TEST_F(TagRoutesTest, UpdateRenamesMarksAndDeleteMovesToTrash) {
  const std::string id = CreateTag("Work");
  ASSERT_EQ(Call("POST", "/api/tags/" + id + "/notes/D?baseRevision=4").status, 200);
  Events();
  Reply up = Call("PUT", "/api/tags/" + id, R"({"name": "Job", "color": "#456"})");
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["tag"]["name"], "Job");
  // The mark in the text follows the new name, while the longer word that begins with the old one
  // is untouched.
  EXPECT_EQ(model::GetContentText(Disk().Children[0].Content), "about #Job, not #Workshop");
  // The paragraph changed on disk, but the rename publishes only the tag event and none for the
  // document.
  EXPECT_EQ(Events(), std::vector<std::string>{"tag-updated " + id + " Job"});
  // An unknown tag answers 500 here, not the 404 of the attach route.
  EXPECT_EQ(Call("PUT", "/api/tags/unknown", R"({"name": "x"})").status, 500);
  EXPECT_EQ(Call("PUT", "/api/tags/" + id, "[").status, 400);

  Reply del = Call("DELETE", "/api/tags/" + id);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, core::Json({{"ok", true}}));
  EXPECT_EQ(Events(), std::vector<std::string>{"tag-deleted " + id + " Job"});
  // The document keeps the label by name once the record is gone.
  EXPECT_EQ(Disk().Properties["tags"], core::Json::array({"keep", "Job"}));
  EXPECT_EQ(Call("GET", "/api/tags").body["tags"], core::Json::array());
  Reply trashed = Call("GET", "/api/tags/deleted");
  ASSERT_EQ(trashed.body["tags"].size(), 1u);
  EXPECT_EQ(trashed.body["tags"][0]["id"], id);
  EXPECT_EQ(trashed.body["tags"][0]["deleted"], true);
  // The record has left the live list, so a second delete finds nothing and fails with 500.
  Reply again = Call("DELETE", "/api/tags/" + id);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body["error"], "file does not exist");
}

TEST_F(TagRoutesTest, TagWriteThatFailsAnswers500) {
  // An unreadable tags.json stays as it is, and the write is refused.
  testing::WriteFile(filesys::TagsPath(), "[{");
  Reply r = Call("POST", "/api/tags", R"({"name": "New"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  // The same bytes as before: the unreadable list was not replaced by one holding just the new
  // tag.
  EXPECT_EQ(testing::ReadFile(filesys::TagsPath()), "[{");
}

TEST_F(TagRoutesTest, BootstrapKeys) {
  Reply r = Call("GET", "/api/workspace/bootstrap");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, so a key that is added, dropped or moved fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"backupDir", "blockTypes", "dataDir", "ok", "recent",
                                            "settings", "settingsRevision", "tags", "tree"}));
  EXPECT_EQ(r.body["ok"], true);
  // Empty lists must arrive as arrays, not as null.
  EXPECT_EQ(r.body["recent"], core::Json::array());
  EXPECT_EQ(r.body["tags"], core::Json::array());
  EXPECT_EQ(r.body["blockTypes"], core::Json::array());
  // The revision travels as a string, and "0" stands for settings that were never saved.
  EXPECT_EQ(r.body["settingsRevision"], "0");
  EXPECT_EQ(r.body["dataDir"], tmp_.path().string());
  EXPECT_TRUE(r.body["tree"].is_array());
  EXPECT_TRUE(r.body["settings"].is_object());
  CreateTag("Work");
  EXPECT_EQ(Call("GET", "/api/workspace/bootstrap").body["tags"].size(), 1u);
}

TEST_F(TagRoutesTest, SettingsPutRevisionCheck) {
  // Expects the refusal to hand back the current revision and settings, so a client can merge and
  // try again. Unlike the tag routes it marks the case with a code and has no "conflict" flag.
  auto conflict = [&](const std::string& body, const std::string& revision) {
    Reply r = Call("PUT", "/api/workspace/settings", body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body["code"], "workspace_settings_conflict") << body;
    EXPECT_EQ(r.body["error"], "workspace settings changed on server");
    EXPECT_EQ(r.body["revision"], revision);
    EXPECT_TRUE(r.body["settings"].is_object());
    EXPECT_FALSE(r.body.contains("conflict"));
  };
  // Even before the first save the base must be sent; leaving it out is a conflict, not a base of
  // 0.
  conflict(R"({"settings": {}})", "0");
  conflict(R"({"settings": {}, "baseRevision": null})", "0");

  Reply first = Call("PUT", "/api/workspace/settings", R"({"settings": {"ocr": {"engine": "auto"}}, "baseRevision": 0})");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["revision"], "1");
  // A string with blanks is accepted for the number, and saving an empty object still moves the
  // revision from 1 to 2.
  Reply second = Call("PUT", "/api/workspace/settings", R"({"settings": {}, "baseRevision": " 1 "})");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["revision"], "2");
  EXPECT_EQ(second.body["ok"], true);

  // A stale base and values that are no revision.
  for (const char* base : {"1", "2.5", "true", "[2]", "\"\""}) {
    conflict(std::string(R"({"settings": {}, "baseRevision": )") + base + "}", "2");
  }
  EXPECT_EQ(Call("PUT", "/api/workspace/settings", "{nope").status, 400);
  // Still 2, so none of the refused writes was saved.
  EXPECT_EQ(Call("GET", "/api/workspace/bootstrap").body["settingsRevision"], "2");
}

}  // namespace
}  // namespace tarnwick::api
