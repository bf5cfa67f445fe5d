// The history routes and the dated-copy routes over real HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/shell/routes.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/document_history.h"
#include "filesys/json_store.h"
#include "filesys/history/resource_history.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/workspace_settings.h"
#include "observability/logger.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;

// Drives the history routes through a test server over a fresh data folder, so a test can compare
// the HTTP reply with what the file layer then reads. SetUp prepares the folder, log and settings
// before the server starts, and TearDown undoes this from the server down. Requests that change a
// resource name the revision they start from: Current reads it, Call posts it as baseRevision, and
// the reply carries the next one. SaveNote and direct file writes go round the routes to plant a
// starting state.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is set for the whole process, so this comes before anything that reads or
    // writes below it, the settings included.
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
    ASSERT_TRUE(observability::Init({"backend", "test", tmp_.path() / "logs", 0}));
    filesys::WorkspaceSettings s = filesys::DefaultWorkspaceSettings();
    // Tests save the same note in quick succession and then count or number its entries, which
    // needs each save to leave one.
    s.History.RevisionIntervalSeconds = 0;  // every save an entry
    ASSERT_TRUE(filesys::SaveWorkspaceSettings(s));
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  void TearDown() override {
    // The server goes first, so that no request is served while the rest is taken down. The
    // pending flush timers stop before the data directory is reset, as they belong to this test's
    // folder.
    server_.reset();
    filesys::StopPendingResourceHistoryFlushTimers();
    (void)observability::Close();
    filesys::SetDataDirForTest({});
  }

  // Every reply, failures included, has to be JSON. A body that does not parse is recorded as a
  // failure and returned as null, because ASSERT macros cannot be used in a function that returns
  // a value. Everything but the server's port is local here, which lets the test with several
  // clients call it from many threads.
  std::pair<int, core::Json> Call(std::string method, std::string target, std::string body = {}) {
    testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    testing::HttpResponse resp = testing::Send("127.0.0.1", server_->port(), r);
    auto j = core::ParseJSON(resp.body);
    EXPECT_TRUE(j) << resp.body;
    return {resp.status, j ? *j : core::Json()};
  }
  // Starts from the stored document if there is one, so its revision and children are carried
  // along; the properties are replaced as a whole. A failed ASSERT here leaves only this helper,
  // and the calling test goes on.
  void SaveNote(const std::string& id, const std::string& title) {
    model::Block d;
    if (auto cur = filesys::ReadDocument(id)) d = *cur;
    d.ID = id;
    d.Type = "doc";
    d.Properties = core::Json{{"title", title}};
    ASSERT_TRUE(filesys::WriteDocument(d));
  }
  // An object without the field gives -1, which no test expects as a revision.
  int64_t Current(const std::string& id) {
    auto [status, body] = Call("GET", "/api/resources/" + id);
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("currentRevision", int64_t(-1));
  }

  // Declared first so that it is destroyed last, after the server and the router that work in the
  // folder.
  testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

// The rows run in order against one server, and the revision of N is read only once. Each row
// using it therefore relies on the rows before it leaving N unchanged, which is why the one row
// that succeeds comes after all the others for N.
TEST_F(HistoryRoutesTest, FailuresAnswerWithTheirStatusAndText) {
  SaveNote("N", "one");
  const std::string cur = std::to_string(Current("N"));
  // Gives M a history row of type "mindmap" at revision 1, so that its restore with baseRevision 1
  // gets past the revision check and reaches the refusal by type.
  ASSERT_TRUE(filesys::ensureResourceHistoryRow("M", "mindmap", "", "2026-01-01T00:00:00Z", 1, 1, ""));
  // The rows also pin the order of the checks. A wrong resource id is refused before the base
  // revision is looked at, and the base revision before the type: "settings" with base 99 is a
  // 409, with the current base a 400. An unreadable body is a 400 for save, but for snapshot it
  // counts as a missing baseRevision.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // empty: any text
    bool conflict;
  } cases[] = {
      {"GET", "/api/resources/missing", "", 404, "resource not found", false},
      {"POST", "/api/resources/N/save", "{not json", 400, "", false},
      {"POST", "/api/resources/N/save", R"({"resourceId":"other","baseRevision":0})", 400, "resource id mismatch", false},
      {"POST", "/api/resources/N/save", R"({"content":{}})", 409, "baseRevision is required", true},
      {"POST", "/api/resources/N/save", R"({"baseRevision":null})", 409, "baseRevision is required", true},
      {"POST", "/api/resources/N/save", R"({"baseRevision":99})", 409, "resource revision conflict", true},
      {"POST", "/api/resources/N/save", R"({"baseRevision":99,"resourceType":"settings"})", 409, "resource revision conflict", true},
      {"POST", "/api/resources/N/save", R"({"baseRevision":)" + cur + R"(,"resourceType":"settings"})", 400, "unsupported resource type", false},
      {"POST", "/api/resources/N/save", R"({"baseRevision":)" + cur + R"(,"content":null,"changes":{}})", 400, "invalid note content", false},
      {"POST", "/api/resources/N/save", R"({"baseRevision":)" + cur + R"(,"content":[1]})", 400, "invalid note content", false},
      {"POST", "/api/resources/N/save", R"({"baseRevision":)" + cur + R"(,"content":{"children":"x"}})", 400, "invalid note document", false},
      {"POST", "/api/resources/missing/snapshot", R"({"baseRevision":0})", 404, "resource not found", false},
      {"POST", "/api/resources/N/snapshot", "{broken", 409, "baseRevision is required", true},
      {"POST", "/api/resources/N/snapshot", R"({"baseRevision":99})", 409, "resource revision conflict", true},
      {"GET", "/api/resources/N/history/0", "", 400, "valid historyRevision is required", false},
      {"GET", "/api/resources/N/history/abc", "", 400, "valid historyRevision is required", false},
      {"GET", "/api/resources/nothing/history/2", "", 404, "file does not exist", false},
      {"POST", "/api/resources/N/restore", "{}", 400, "historyRevision is required", false},
      {"POST", "/api/resources/N/restore?revision=3", "", 409, "baseRevision is required", true},
      {"POST", "/api/resources/N/restore", R"({"revision":1,"baseRevision":99})", 409, "resource revision conflict", true},
      {"POST", "/api/resources/N/restore", R"({"historyRevision":50,"baseRevision":)" + cur + "}", 200, "", false},
      {"POST", "/api/resources/M/restore", R"({"revision":1,"baseRevision":1})", 500, "note mindmap history has been removed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto [status, body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.status == 200) continue;
    // The default is true, so a reply that lacks "ok" fails as well.
    EXPECT_EQ(body.value("ok", true), false);
    if (!c.error.empty()) EXPECT_EQ(body.value("error", ""), c.error);
    EXPECT_FALSE(body.value("error", "").empty());
    // The flag must be absent from other failures, not merely false.
    EXPECT_EQ(body.contains("conflict"), c.conflict);
    if (c.conflict) EXPECT_TRUE(body.contains("currentRevision"));
  }
}

// Three numbers move here: the resource's currentRevision, the historyRevision of its entries, and
// the revision inside the document. A restore brings back old content but raises all three.
TEST_F(HistoryRoutesTest, SaveListReadAndRestoreANote) {
  // Base 0 creates the note. The document may come under "changes" as well as "content", and the
  // id inside it gives way to the one in the path.
  auto [s0, saved] = Call("POST", "/api/resources/N/save",
                          R"({"baseRevision":0,"changes":{"id":"other","type":"doc","properties":{"title":"first"}}})");
  ASSERT_EQ(s0, 200) << saved.dump();
  EXPECT_EQ(saved["content"]["id"], "N") << "saved under the path id";
  EXPECT_TRUE(fs::exists(filesys::DataDir() / "notebook-1" / "N.json"));
  const int64_t r1 = saved["currentRevision"];
  // The body claims document revision 0, below the stored one, to show that the stored revision
  // still counts.
  auto [s1, second] = Call("POST", "/api/resources/N/save",
                           R"({"baseRevision":)" + std::to_string(r1) +
                               R"(,"content":{"type":"doc","revision":0,"properties":{"title":"second"}}})");
  ASSERT_EQ(s1, 200) << second.dump();
  const int64_t doc_revision = second["content"].value("revision", int64_t(0));
  EXPECT_GT(doc_revision, saved["content"].value("revision", int64_t(0))) << "a stale body revision never goes back";

  auto [sl, list] = Call("GET", "/api/resources/N/history");
  ASSERT_EQ(sl, 200);
  // Without paging the list is complete, so its length and the total agree. Two saves give at
  // least two entries.
  ASSERT_EQ(list["total"], list["history"].size());
  ASSERT_GE(list["total"].get<int>(), 2);
  const int64_t current = list["currentRevision"];
  const int64_t newest = list["history"][0]["historyRevision"];

  // Entries are numbered from 1, so this is the first save.
  auto [sr, rev] = Call("GET", "/api/resources/N/history/1");
  ASSERT_EQ(sr, 200) << rev.dump();
  EXPECT_EQ(rev["content"]["properties"]["title"], "first") << "content is embedded, not a string";
  EXPECT_EQ(rev["entry"]["historyRevision"], 1);

  auto [st, restored] = Call("POST", "/api/resources/N/restore",
                             R"({"historyRevision":1,"baseRevision":)" + std::to_string(current) + "}");
  ASSERT_EQ(st, 200) << restored.dump();
  EXPECT_EQ(restored["content"]["properties"]["title"], "first");
  // The restore is itself a new revision and a new entry on top; the entries after the restored
  // one are not cut off.
  EXPECT_EQ(restored["currentRevision"], current + 1);
  EXPECT_EQ(restored["historyRevision"], newest + 1);
  auto doc = filesys::ReadDocument("N");
  ASSERT_TRUE(doc);
  EXPECT_GT(doc->Revision, doc_revision);

  auto [sg, got] = Call("GET", "/api/resources/N");
  ASSERT_EQ(sg, 200);
  EXPECT_EQ(got["historyRevision"], newest + 1);
  EXPECT_EQ(got["content"]["properties"]["title"], "first");

  // The base is current + 1 because the restore moved the resource on by one; the old value would
  // now be a conflict.
  auto [ss, snap] = Call("POST", "/api/resources/N/snapshot",
                         R"({"baseRevision":)" + std::to_string(current + 1) + "}");
  ASSERT_EQ(ss, 200) << snap.dump();
  EXPECT_EQ(snap["entry"]["reason"], "manual");
}

// Eight clients send the same base revision at once. The check of the base and the write must act
// as one step: the first to pass moves the revision on, and the other seven then find their base
// out of date.
TEST_F(HistoryRoutesTest, SavesAndRestoresFromOneBaseRevisionPassOneAtATime) {
  SaveNote("R", "zero");
  // Makes sure there is an entry 1 for the restore case to name.
  ASSERT_EQ(Call("POST", "/api/resources/R/snapshot", R"({"baseRevision":)" + std::to_string(Current("R")) + "}").first, 200);
  struct Case {
    const char* route;
    std::string body;  // %d stands for the base revision, %t for the thread
  } cases[] = {
      {"save", R"({"baseRevision":%d,"content":{"type":"doc","properties":{"title":"from %t"}}})"},
      {"restore", R"({"historyRevision":1,"baseRevision":%d})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Read again for each case, since the winning save of the first case has moved the revision.
    const std::string base = std::to_string(Current("R"));
    constexpr int kClients = 8;
    // Sized before the threads start; each thread writes only its own slot, so no lock is needed.
    std::vector<int> statuses(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      std::string body = c.body;
      body.replace(body.find("%d"), 2, base);
      // Only the save body has a "%t"; the restore body is sent alike by all clients.
      if (auto at = body.find("%t"); at != std::string::npos) body.replace(at, 2, std::to_string(t));
      // The thread number and the body are copied, as they change or end with each turn of the
      // loop. The rest is captured by reference and outlives the threads, which are joined below.
      clients.emplace_back([&, t, body] {
        statuses[t] = Call("POST", std::string("/api/resources/R/") + c.route, body).first;
      });
    }
    for (auto& th : clients) th.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kClients - 1);
  }
}

TEST_F(HistoryRoutesTest, RevisionsNeverGoDown) {
  constexpr int64_t kMax = INT64_MAX;
  // A document that does not exist yet has no current revision to ask for, so its first save uses
  // base 0.
  auto save = [&](const std::string& id, int64_t content_revision) {
    const std::string base = std::to_string(filesys::ReadDocument(id) ? Current(id) : 0);
    return Call("POST", "/api/resources/" + id + "/save",
                R"({"baseRevision":)" + base + R"(,"content":{"type":"doc","revision":)" +
                    std::to_string(content_revision) + R"(,"properties":{"title":"t"}}})");
  };
  // At the limit the save is refused and nothing is changed.
  ASSERT_EQ(save("L", 3).first, 200);
  const model::Block first = *filesys::ReadDocument("L");
  auto [s_max, b_max] = save("L", kMax);
  EXPECT_EQ(s_max, 400) << b_max.dump();
  EXPECT_EQ(b_max.value("error", ""), "revision overflow: doc=L");
  EXPECT_TRUE(model::SameEncoding(*filesys::ReadDocument("L"), first));

  // One below the limit still fits: the save stores one more than the body's revision, which is
  // exactly kMax.
  auto [s_top, b_top] = save("L", kMax - 1);
  ASSERT_EQ(s_top, 200) << b_top.dump();
  EXPECT_EQ(filesys::ReadDocument("L")->Revision, kMax);
  // The body says 0, but the stored kMax is what would have to grow, so this save is refused too.
  auto [s_next, b_next] = save("L", 0);
  EXPECT_EQ(s_next, 400) << "the stored revision is at the limit: " << b_next.dump();
  EXPECT_EQ(filesys::ReadDocument("L")->Revision, kMax);

  // A dated copy carries an old revision; restored, the document still moves on.
  ASSERT_EQ(save("C", 9).first, 200);
  const int64_t before = filesys::ReadDocument("C")->Revision;
  model::Block copy = *filesys::ReadDocument("C");
  copy.Revision = 2;
  // A dated copy is a plain file at history/<key>/<notebook>/<id>.json, so writing one an hour
  // back is enough for the route to find it.
  const std::string key = filesys::historyDateKey(core::Now() - std::chrono::hours(1));
  tarnwick::testing::WriteFile(filesys::DataDir() / "history" / key / "notebook-1" / "C.json",
                               model::EncodeBlockIndent(copy));
  auto [s_restore, restored] = Call("POST", "/api/documents/C/history/" + key + "/restore");
  ASSERT_EQ(s_restore, 200) << restored.dump();
  // Neither the copy's 2 nor a step from it: the result is one above the document's revision
  // before the restore.
  EXPECT_EQ(restored["doc"]["revision"], before + 1);
  EXPECT_EQ(filesys::ReadDocument("C")->Revision, before + 1);

  // The same copy again, now at the limit. There is no higher revision to give, so the restore is
  // refused and the document stays as the last restore left it.
  copy.Revision = kMax;
  tarnwick::testing::WriteFile(filesys::DataDir() / "history" / key / "notebook-1" / "C.json",
                               model::EncodeBlockIndent(copy));
  auto [s_over, over] = Call("POST", "/api/documents/C/history/" + key + "/restore");
  EXPECT_EQ(s_over, 400) << over.dump();
  EXPECT_EQ(filesys::ReadDocument("C")->Revision, before + 1);
}

TEST_F(HistoryRoutesTest, ASaveDoesNotCreateADocumentUnderAnIdTheWorkspaceUses) {
  // A plain file at the top of the data directory, to show that it blocks an id just as the
  // workspace's folder names do.
  tarnwick::testing::WriteFile(filesys::DataDir() / "stray", "x");
  for (const char* id : {"notebook-1", "storage", "Notes", "indexes", "history", "stray"}) {
    SCOPED_TRACE(id);
    auto [status, body] = Call("POST", std::string("/api/resources/") + id + "/save",
                               R"({"baseRevision":0,"content":{"type":"doc","properties":{"title":"x"}}})");
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_EQ(body.value("error", ""), "document id is reserved");
    // The refusal must leave nothing behind, neither a readable document nor a file in the default
    // notebook.
    EXPECT_FALSE(filesys::ReadDocument(id));
    EXPECT_FALSE(fs::exists(filesys::DataDir() / "notebook-1" / (std::string(id) + ".json")));
  }
}

TEST_F(HistoryRoutesTest, CollectionAndStorageReport) {
  SaveNote("N", "one");
  // Collection runs before the report, so the entry counted below is one that survived it.
  auto [sg, gc] = Call("POST", "/api/history/gc");
  ASSERT_EQ(sg, 200) << gc.dump();
  auto [ss, storage] = Call("GET", "/api/history/storage");
  ASSERT_EQ(ss, 200) << storage.dump();
  for (const char* key : {"resourceCount", "entryCount", "totalBytes", "totalMB", "workspaceLimitMB",
                          "perResourceLimitMB", "compressedEntryCount"}) {
    EXPECT_TRUE(storage["storage"].contains(key)) << key;
  }
  EXPECT_GE(storage["storage"]["entryCount"].get<int>(), 1);
  // SetUp changes only the interval, so this is the default limit.
  EXPECT_EQ(storage["storage"]["perResourceLimitMB"], 500);
}

TEST_F(HistoryRoutesTest, DatedCopiesListWithPagingReadDeleteAndRestore) {
  SaveNote("D", "current");
  const fs::path root = filesys::DataDir() / "history";
  std::vector<std::string> keys;
  // Counts down so that the keys run from oldest to newest: keys[0] is three hours old and titled
  // "copy 3", keys.back() is one hour old.
  for (int i = 3; i >= 1; --i) {
    keys.push_back(filesys::historyDateKey(core::Now() - std::chrono::hours(i)));
    model::Block copy = *filesys::ReadDocument("D");
    copy.Properties["title"] = "copy " + std::to_string(i);
    tarnwick::testing::WriteFile(root / keys.back() / "notebook-1" / "D.json", model::EncodeBlockIndent(copy));
  }
  // A limit of 0 or one that is no number means no limit, and a negative offset counts as 0. The
  // total is that of all copies, whatever the page: limit 2 with offset 2 shows one of three.
  struct Page {
    std::string query;
    size_t size;
  } pages[] = {{"", 3}, {"?limit=0", 3}, {"?limit=abc", 3}, {"?limit=2", 2},
               {"?limit=2&offset=2", 1}, {"?offset=9", 0}, {"?offset=-4&limit=1", 1}};
  for (const auto& p : pages) {
    auto [status, body] = Call("GET", "/api/documents/D/history" + p.query);
    ASSERT_EQ(status, 200) << p.query;
    EXPECT_EQ(body["history"].size(), p.size) << p.query;
    EXPECT_EQ(body["total"], 3) << p.query;
  }
  auto [s, first] = Call("GET", "/api/documents/D/history?limit=1");
  EXPECT_EQ(first["history"][0]["date"], keys.back()) << "newest first";

  auto [sr, read] = Call("GET", "/api/documents/D/history/" + keys[0]);
  ASSERT_EQ(sr, 200);
  EXPECT_EQ(read["doc"]["properties"]["title"], "copy 3");
  auto [sbad, bad] = Call("GET", "/api/documents/D/history/2026-01-01T000000");
  EXPECT_EQ(sbad, 404);
  EXPECT_EQ(bad["error"], "history not found");

  auto [sd, del] = Call("DELETE", "/api/documents/D/history/" + keys[1]);
  EXPECT_EQ(sd, 200) << del.dump();
  // The first delete removed the copy, so the second finds no file. That is a 500 here, whereas
  // reading a date without a copy is a 404.
  auto [sd2, del2] = Call("DELETE", "/api/documents/D/history/" + keys[1]);
  EXPECT_EQ(sd2, 500);
  EXPECT_EQ(del2["error"], "file does not exist");

  auto [sx, restored] = Call("POST", "/api/documents/D/history/" + keys[0] + "/restore");
  ASSERT_EQ(sx, 200) << restored.dump();
  EXPECT_EQ(restored["doc"]["properties"]["title"], "copy 3");
  auto [sl, list] = Call("GET", "/api/documents/D/history");
  // Three copies, less the deleted one, plus the document as it was before the restore, which is
  // kept as a dated copy of its own. Being the newest, it is listed first.
  ASSERT_EQ(list["total"], 3) << "two left plus the set-aside";
  auto [sa, aside] = Call("GET", "/api/documents/D/history/" + list["history"][0]["date"].get<std::string>());
  EXPECT_EQ(aside["doc"]["properties"]["title"], "current");
  auto [sm, missing] = Call("POST", "/api/documents/D/history/" + keys[1] + "/restore");
  EXPECT_EQ(sm, 500);
  EXPECT_EQ(missing["error"], "file does not exist");
}

}  // namespace
}  // namespace tarnwick::api
