// Whole synchronisations over HTTP: the real backend (one process per data directory,
// standing for one machine each) syncing with the real WebDAV and S3 servers. Uploads
// and downloads give the same workspace, an unchanged workspace sends nothing, a client
// that goes away mid-upload leaves a resume file the next upload uses, and two machines
// keep each other's edits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "filesys/workspace_settings.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "sync/file_sync.h"
#include "sync/manifests.h"
#include "sync/strategy.h"
#include "sync/sync_servers.h"

namespace tarnwick::sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick::testing::BackendProcess;
using tarnwick::testing::FreePort;
using tarnwick::testing::HttpResponse;

constexpr const char* kDavUser = "syncer";
constexpr const char* kDavPassword = "dav-secret";
constexpr const char* kConflictSuffix = "（导入冲突）";

enum class Remote { kWebDAV, kS3 };

// One machine: a data directory and the backend serving it.
class Machine {
 public:
  Machine() : port_(FreePort()) {
    process_ = std::make_unique<BackendProcess>(std::vector<std::string>{
        "TARNWICK_DATA_DIR=" + data_.path().string(), "BACKEND_PORT=" + std::to_string(port_),
        "CLIPPER_PORT=" + std::to_string(FreePort()), "DISABLE_PDF=1"});
    serving_ = process_->WaitUntilServing(port_) == 200;
  }
  bool Serving() const { return serving_; }
  std::string Log() const { return process_->Stderr(); }
  const fs::path& Data() const { return data_.path(); }
  uint16_t Port() const { return port_; }

  HttpResponse Call(const std::string& method, const std::string& target, const core::Json& body = nullptr,
                    std::chrono::milliseconds timeout = 60s) const {
    tarnwick::testing::HttpRequest r;
    r.method = method;
    r.target = target;
    if (!body.is_null()) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = body.dump();
    }
    return tarnwick::testing::Send("127.0.0.1", port_, r, timeout);
  }
  core::Json JSON(const std::string& method, const std::string& target, const core::Json& body = nullptr) const {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    auto j = core::ParseJSON(r.body);
    return j ? *j : core::Json();
  }

  std::string Create(const std::string& title, const std::string& text) const {
    const std::string id = JSON("POST", "/api/documents", {{"title", title}})["doc"].value("id", "");
    EXPECT_FALSE(id.empty());
    Edit(id, text);
    return id;
  }
  void Edit(const std::string& id, const std::string& text) const {
    const core::Json doc = JSON("GET", "/api/documents/" + id)["doc"];
    JSON("PUT", "/api/documents/" + id + "/markdown", {{"markdown", text}, {"baseRevision", doc.value("revision", 0)}});
  }
  // Title -> the text of the document's blocks, for every document.
  std::map<std::string, std::string> Docs() const {
    std::map<std::string, std::string> out;
    const core::Json listed = JSON("GET", "/api/documents");
    for (const core::Json& s : listed["docs"]) {
      const core::Json doc = JSON("GET", "/api/documents/" + s.value("id", ""))["doc"];
      std::string text;
      const core::Json blocks = doc.value("children", core::Json::array());
      for (const core::Json& block : blocks) {
        const core::Json pieces = block.value("content", core::Json::array());
        for (const core::Json& piece : pieces) text += piece.value("text", "");
      }
      out[doc["properties"].value("title", "")] = text;
    }
    return out;
  }

 private:
  tarnwick::testing::TempDir data_;
  uint16_t port_;
  std::unique_ptr<BackendProcess> process_;
  bool serving_ = false;
};

class WorkspaceSyncE2ETest : public ::testing::TestWithParam<Remote> {
 protected:
  static void TearDownTestSuite() {
    dav_.reset();
    s3_.reset();
  }

  void SetUp() override {
    if (GetParam() == Remote::kWebDAV) {
      if (auto why = testing::WebDAVServerMissing()) GTEST_SKIP() << *why;
      // Started once for the tests of this remote that run in this process.
      if (!dav_) dav_ = testing::StartWebDAVServer(kDavUser, kDavPassword);
      ASSERT_TRUE(dav_) << "the WebDAV server did not start";
    } else {
      if (auto why = testing::S3ServerMissing()) GTEST_SKIP() << *why;
      if (!s3_) s3_ = testing::StartS3Server();
      ASSERT_TRUE(s3_) << "the S3 server did not start";
    }
    // Every test syncs into a folder of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string("t-") + info->name();
    for (char& ch : folder_) {
      if (ch == '/') ch = '-';
    }
  }

  core::Json Settings(const std::string& direction) const {
    core::Json s{{"enabled", true}, {"direction", direction}, {"maxConcurrency", 4}};
    if (GetParam() == Remote::kWebDAV) {
      s["provider"] = "webdav";
      s["webdav"] = {{"url", dav_->URL()}, {"username", kDavUser}, {"remotePath", "/" + folder_}};
    } else {
      s["provider"] = "s3";
      s["s3"] = {{"endpoint", s3_->Endpoint()}, {"region", testing::kS3Region}, {"bucket", testing::kS3Bucket},
                 {"prefix", folder_}, {"accessKeyId", testing::kS3AccessKey}, {"forcePathStyle", true}};
    }
    return s;
  }
  core::Json Body(const core::Json& settings) const {
    return {{"settings", settings}, {"webdavPassword", kDavPassword}, {"s3SecretKey", testing::kS3Secret}};
  }
  core::Json BodyFor(const std::string& direction) const { return Body(Settings(direction)); }

  HttpResponse Sync(const Machine& m, const std::string& direction) const {
    return m.Call("POST", "/api/workspace/sync", BodyFor(direction));
  }
  core::Json SyncOK(const Machine& m, const std::string& direction) const {
    auto r = Sync(m, direction);
    EXPECT_EQ(r.status, 200) << direction << ": " << r.body;
    auto j = core::ParseJSON(r.body);
    return j ? *j : core::Json();
  }

  // The test's remote folder, through the store the route itself builds.
  std::unique_ptr<workspaceSyncRemoteStore> Store() const {
    auto decoded = filesys::WorkspaceSettingsFromJSON(core::Json{{"sync", Settings("upload")}});
    EXPECT_TRUE(decoded);
    const auto s = normalizeWorkspaceSyncSettings(decoded->Sync);
    auto store = workspaceSyncStoreFromSettings(s, kDavPassword, testing::kS3Secret);
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }
  bool RemoteHas(const std::string& key) const {
    auto got = Store()->Download(core::Context::Background(), key);
    if (got) fs::remove(got->Path);
    return got.has_value();
  }

  static inline std::unique_ptr<testing::WebDAVServer> dav_;
  static inline std::unique_ptr<testing::S3Server> s3_;
  std::string folder_;
};

int ConflictCopies(const std::map<std::string, std::string>& docs) {
  int n = 0;
  for (const auto& [title, text] : docs) n += title.find(kConflictSuffix) != std::string::npos;
  return n;
}

TEST_P(WorkspaceSyncE2ETest, AnUploadDownloadedIntoAnEmptyDataDirectoryGivesTheSameWorkspace) {
  Machine a, b;
  ASSERT_TRUE(a.Serving() && b.Serving()) << a.Log() << b.Log();
  a.Create("Alpha", "first <note> & more");
  a.Create("Beta", "second note");

  const core::Json up = SyncOK(a, "upload");
  EXPECT_EQ(up["uploaded"], true);
  EXPECT_EQ(up["syncFormat"], "vzq.workspace.files");
  EXPECT_GT(up.value("uploadedFiles", 0), 2);
  EXPECT_FALSE(up.contains("skippedFiles"));
  EXPECT_EQ(up.value("bytesUploaded", 0), up.value("packageSize", -1));

  // Nothing changed: nothing is sent, not even the manifest.
  const core::Json again = SyncOK(a, "upload");
  EXPECT_EQ(again["uploaded"], false);
  EXPECT_FALSE(again.contains("uploadedFiles")) << again;
  EXPECT_EQ(again.value("skippedFiles", 0), up.value("uploadedFiles", 0) - 1);
  EXPECT_EQ(again.value("uploadedAt", ""), up.value("uploadedAt", "?"));
  EXPECT_EQ(again.value("remoteUpdatedAt", ""), up.value("uploadedAt", "?"));

  const core::Json down = SyncOK(b, "download");
  EXPECT_EQ(down["downloaded"], true);
  EXPECT_EQ(down["remoteExisted"], true);
  EXPECT_TRUE(down.contains("report"));
  EXPECT_EQ(down.value("remoteUpdatedAt", ""), up.value("uploadedAt", "?"));
  EXPECT_EQ(b.Docs(), a.Docs());
  EXPECT_EQ(a.Docs().size(), 2u);
}

TEST_P(WorkspaceSyncE2ETest, TwoMachinesKeepEachOthersEditsAndAnEditOnBothBecomesAConflictCopy) {
  Machine a, b;
  ASSERT_TRUE(a.Serving() && b.Serving()) << a.Log() << b.Log();
  const std::string one = a.Create("One", "one v1");
  const std::string two = a.Create("Two", "two v1");
  SyncOK(a, "upload");
  SyncOK(b, "bidirectional");
  ASSERT_EQ(b.Docs(), a.Docs());

  // Different documents: both edits reach both machines, and nothing is taken for a conflict.
  a.Edit(one, "one edited on A");
  b.Edit(two, "two edited on B");
  SyncOK(a, "bidirectional");
  SyncOK(b, "bidirectional");
  SyncOK(a, "bidirectional");
  const std::map<std::string, std::string> want{{"One", "one edited on A"}, {"Two", "two edited on B"}};
  EXPECT_EQ(a.Docs(), want);
  EXPECT_EQ(b.Docs(), want);

  // The same document on both: one side's edit stays in a conflict copy, none is lost.
  a.Edit(one, "one from A again");
  b.Edit(one, "one from B");
  SyncOK(a, "bidirectional");
  SyncOK(b, "bidirectional");
  SyncOK(a, "bidirectional");
  for (const Machine* m : {&a, &b}) {
    const auto docs = m->Docs();
    EXPECT_EQ(ConflictCopies(docs), 1) << ::testing::PrintToString(docs);
    std::set<std::string> texts;
    for (const auto& [title, text] : docs) texts.insert(text);
    EXPECT_TRUE(texts.contains("one from A again")) << ::testing::PrintToString(docs);
    EXPECT_TRUE(texts.contains("one from B")) << ::testing::PrintToString(docs);
    EXPECT_EQ(docs.at("Two"), "two edited on B");
  }
  EXPECT_EQ(a.Docs(), b.Docs());
}

TEST_P(WorkspaceSyncE2ETest, AClientGoneMidUploadLeavesAResumeFileThatTheNextUploadUses) {
  Machine a;
  ASSERT_TRUE(a.Serving()) << a.Log();
  a.Create("Kept", "text");
  // Enough asset bytes that the upload is still running when the client goes.
  const std::string blob(256 << 10, 'x');
  for (int i = 0; i < 120; ++i) {
    tarnwick::testing::WriteFile(a.Data() / "assets" / ("blob-" + std::to_string(1000 + i) + ".bin"),
                                 blob + std::to_string(i));
  }
  core::Json settings = Settings("upload");
  settings["maxConcurrency"] = 1;
  tarnwick::testing::RawConnection client("127.0.0.1", a.Port());
  ASSERT_TRUE(client.Connected());
  const std::string body = Body(settings).dump();
  client.SendText("POST /api/workspace/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The first asset on the remote: every data file went before it (path order).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!RemoteHas("assets/blob-1000.bin") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(RemoteHas("assets/blob-1000.bin"));
  // A second sync while this one runs is turned away at once.
  auto second = a.Call("POST", "/api/workspace/sync", Body(settings), 10s);
  EXPECT_EQ(second.status, 409) << second.body;
  client.Close();

  std::optional<workspaceSyncRemoteObject> resume;
  while (std::chrono::steady_clock::now() < deadline + 10s) {
    if (auto got = Store()->Download(core::Context::Background(), "resume.json")) {
      resume = *got;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(resume) << "no resume.json after the client went away";
  auto json = readWorkspaceSyncJSONFile(resume->Path);
  fs::remove(resume->Path);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->value("format", ""), "vzq.workspace.resume");
  const std::size_t resumed = json->value("objects", core::Json::array()).size();
  ASSERT_GT(resumed, 0u);
  EXPECT_FALSE(RemoteHas("manifest.json"));

  // Wait until the interrupted run has let go of the sync.
  HttpResponse next;
  for (int i = 0; i < 200; ++i) {
    next = a.Call("POST", "/api/workspace/sync", Body(settings));
    if (next.status != 409) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(next.status, 200) << next.body;
  auto reply = core::ParseJSON(next.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["uploaded"], true);
  EXPECT_EQ(reply->value("skippedFiles", 0), static_cast<int64_t>(resumed));
  auto manifest = downloadWorkspaceSyncManifest(core::Context::Background(), *Store());
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(reply->value("uploadedFiles", 0), static_cast<int64_t>(manifest->Objects.size() - resumed + 1));
  EXPECT_FALSE(RemoteHas("resume.json"));
}

TEST_P(WorkspaceSyncE2ETest, TheRouteRefusesWhatItCannotRunAndAnswersAnEmptyRemote) {
  Machine a;
  ASSERT_TRUE(a.Serving()) << a.Log();
  core::Json off = Settings("upload");
  off["enabled"] = false;
  for (const core::Json& body : {core::Json::object(), Body(off)}) {
    auto r = a.Call("POST", "/api/workspace/sync", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("同步未启用"), std::string::npos) << r.body;
  }
  EXPECT_EQ(a.Call("POST", "/api/workspace/sync", core::Json{{"settings", "text"}}).status, 400);
  EXPECT_EQ(a.Call("POST", "/api/workspace/sync", core::Json::array()).status, 400);
  core::Json no_secret = BodyFor("upload");
  no_secret.erase(GetParam() == Remote::kWebDAV ? "webdavPassword" : "s3SecretKey");
  EXPECT_EQ(a.Call("POST", "/api/workspace/sync", no_secret).status, 400);

  auto down = Sync(a, "download");
  EXPECT_EQ(down.status, 404) << down.body;
  EXPECT_NE(down.body.find("远端暂无同步数据"), std::string::npos) << down.body;

  core::Json settings = Settings(" ");
  settings["maxConcurrency"] = 99;
  auto both = a.Call("POST", "/api/workspace/sync", Body(settings));
  ASSERT_EQ(both.status, 200) << both.body;
  auto j = core::ParseJSON(both.body);
  EXPECT_EQ((*j)["direction"], "bidirectional");
  EXPECT_EQ((*j)["remoteExisted"], false);
  EXPECT_EQ((*j)["uploaded"], true);
  EXPECT_EQ((*j)["downloaded"], false);
  EXPECT_EQ((*j)["concurrency"], 16);
}

TEST_P(WorkspaceSyncE2ETest, ADamagedRemoteStopsABidirectionalSyncInsteadOfBeingOverwritten) {
  Machine a, b;
  ASSERT_TRUE(a.Serving() && b.Serving()) << a.Log() << b.Log();
  a.Create("Shared", "from A");
  SyncOK(a, "upload");
  auto manifest = downloadWorkspaceSyncManifest(core::Context::Background(), *Store());
  ASSERT_TRUE(manifest);
  std::string doc_path;
  for (const auto& o : manifest->Objects) {
    if (o.Kind == "document") doc_path = o.Path;
  }
  ASSERT_FALSE(doc_path.empty());
  ASSERT_TRUE(Store()->Delete(core::Context::Background(), doc_path));

  b.Create("Only on B", "b");
  auto r = Sync(b, "bidirectional");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.body.find("远端同步数据缺失"), std::string::npos) << r.body;
  auto after = downloadWorkspaceSyncManifest(core::Context::Background(), *Store());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->SourceWorkspaceID, manifest->SourceWorkspaceID) << "the damaged remote was overwritten";
}

TEST_P(WorkspaceSyncE2ETest, AnUploadDeletesOnTheRemoteOnlyWhatIsGoneLocally) {
  Machine a;
  ASSERT_TRUE(a.Serving()) << a.Log();
  const std::string gone = a.Create("Gone", "bye");
  const std::string kept = a.Create("Kept", "stay");
  SyncOK(a, "upload");
  ASSERT_TRUE(RemoteHas("data/documents/" + gone + ".json"));
  a.JSON("DELETE", "/api/documents/" + gone);
  const core::Json up = SyncOK(a, "upload");
  EXPECT_EQ(up.value("deletedFiles", 0), 1);
  EXPECT_EQ(up["uploaded"], true);
  EXPECT_FALSE(RemoteHas("data/documents/" + gone + ".json"));
  EXPECT_TRUE(RemoteHas("data/documents/" + kept + ".json"));

  // A document whose file cannot be read is left out of the upload, not gone: its remote
  // copy stays for the other devices.
  tarnwick::testing::WriteFile(a.Data() / "notebook-1" / (kept + ".json"), "{ not json");
  const core::Json unread = SyncOK(a, "upload");
  EXPECT_FALSE(unread.contains("deletedFiles")) << unread;
  EXPECT_TRUE(RemoteHas("data/documents/" + kept + ".json"));
}

INSTANTIATE_TEST_SUITE_P(Remotes, WorkspaceSyncE2ETest, ::testing::Values(Remote::kWebDAV, Remote::kS3),
                         [](const auto& info) { return info.param == Remote::kWebDAV ? "WebDAV" : "S3"; });

}  // namespace
}  // namespace tarnwick::sync
