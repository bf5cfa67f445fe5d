// The storage routes over real HTTP: where the workspace lives, and the clean-up report
// and run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "api/shell/routes.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/storage_cleanup.h"
#include "filesys/storage_locations.h"
#include "observability/logger.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// Cleared before and after each test, since they belong to the process: a test may set one without
// undoing it, and a value from the developer's own shell cannot reach the routes.
constexpr const char* kEnvVars[] = {"TARNWICK_DATA_DIR", "TARNWICK_STORAGE_CONFIG_FILE", "TARNWICK_BACKUP_DIR"};

class StorageRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the environment is cleared before the data directory is set up, and the
  // logger opens inside that directory before the server can take a request. If the logger fails,
  // the assertion leaves the server unbuilt, the test body is skipped and TearDown still runs.
  void SetUp() override {
    for (const char* v : kEnvVars) ::unsetenv(v);
    filesys::SetDataDirForTest(tmp_.path() / "data");
    filesys::InitDataDir();
    // The logs lie inside the data directory, which puts the live log file within reach of the
    // clean-up route.
    ASSERT_TRUE(observability::Init({"backend", "test", data() / "logs", 0}));
    router_ = SetupRouter();
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  void TearDown() override {
    // The server goes first, while the logger and the data directory its handlers use are still in
    // place.
    server_.reset();
    (void)observability::Close();
    for (const char* v : kEnvVars) ::unsetenv(v);
    filesys::SetDataDirForTest({});
  }

  fs::path data() const { return tmp_.path() / "data"; }
  // Expected paths pass through the program's own normalization, so comparisons hold even where
  // the temporary path is spelled differently from its normalized form.
  std::string running() const { return filesys::normalizeStorageDirectory(data().string()); }

  // The reply's status and body, parsed.
  std::pair<int, core::Json> Call(std::string method, std::string target, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    // Tests r.body because body has already been moved from. A call without a body therefore sends
    // no content type either.
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    HttpResponse resp = testing::Send("127.0.0.1", server_->port(), r);
    // Error replies must be JSON too. A body that does not parse is recorded as a failure, and a
    // null value is returned in its place.
    auto j = core::ParseJSON(resp.body);
    EXPECT_TRUE(j) << resp.body;
    return {resp.status, j ? *j : core::Json()};
  }

  // The result points into storage, so the caller has to keep that value alive while using it.
  static const core::Json& Category(const core::Json& storage, std::string_view id) {
    for (const auto& c : storage["categories"]) {
      if (c["id"] == id) return c;
    }
    // Static because the function returns a reference; a plain local would be gone by the time the
    // caller read it.
    static core::Json none;
    ADD_FAILURE() << "no category " << id;
    return none;
  }

  // Declared first and so destroyed last, after the server and router that work inside the
  // directory.
  tarnwick::testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(StorageRoutesTest, LocationsCannotChangeWithoutAFile) {
  struct Case {
    const char* name;
    bool dataDirEnv;
    bool configuredByEnv;
    // The first text says the environment locks the directories, the second that saving the
    // configuration failed with permission denied. Both are compared exactly.
    const char* error;
  } cases[] = {
      {"locked by the environment", true, true, "当前运行环境由环境变量锁定，不能在页面修改目录"},
      {"nothing named", false, false, "目录配置保存失败：permission denied"},
  };
  for (const Case& tc : cases) {
    // The variable names the directory already in use, so the paths and restartRequired come out
    // the same in both rows and only configuredByEnv and the error differ.
    if (tc.dataDirEnv) ::setenv("TARNWICK_DATA_DIR", data().c_str(), 1);
    else ::unsetenv("TARNWICK_DATA_DIR");
    auto [status, body] = Call("GET", "/api/storage/locations");
    EXPECT_EQ(status, 200) << tc.name;
    EXPECT_EQ(body["ok"], true) << tc.name;
    const core::Json& loc = body["locations"];
    EXPECT_EQ(loc["configuredByEnv"], tc.configuredByEnv) << tc.name;
    EXPECT_EQ(loc["writable"], false) << tc.name;
    EXPECT_EQ(loc["noteDirectory"], running()) << tc.name;
    EXPECT_EQ(loc["runningBackupDirectory"], running() + "/storage/backups") << tc.name;
    EXPECT_EQ(loc["restartRequired"], false) << tc.name;

    auto [putStatus, putBody] = Call("PUT", "/api/storage/locations", R"({"noteDirectory":"/tmp/x"})");
    EXPECT_EQ(putStatus, 403) << tc.name;
    EXPECT_EQ(putBody, (core::Json{{"ok", false}, {"error", tc.error}})) << tc.name;
  }
}

TEST_F(StorageRoutesTest, LocationsAreWrittenToTheNamedFile) {
  // Nothing here creates the "shell" folder, so the PUT has to make it before it can write the
  // file.
  const fs::path config = tmp_.path() / "shell" / "storage.json";
  ::setenv("TARNWICK_STORAGE_CONFIG_FILE", config.c_str(), 1);
  auto [status, body] = Call("GET", "/api/storage/locations");
  // Naming the file is enough to make the locations writable; it does not exist yet at this point.
  EXPECT_EQ(body["locations"]["writable"], true);
  EXPECT_EQ(body["locations"]["configuredByEnv"], false);
  EXPECT_EQ(body["locations"]["effectiveBackupDirectory"], running() + "/storage/backups");

  const std::string notes = (tmp_.path() / "new-notes").string();
  std::tie(status, body) = Call("PUT", "/api/storage/locations",
                                core::EncodeJSON(core::Json{{"noteDirectory", notes}, {"backupDirectory", ""}}));
  ASSERT_EQ(status, 200) << body.dump();
  // This refers into body, which the next std::tie overwrites, so the later checks go through body
  // again.
  const core::Json& loc = body["locations"];
  EXPECT_EQ(loc["noteDirectory"], notes);
  // The empty choice is stored as it is, and the effective directory is derived from the new note
  // directory.
  EXPECT_EQ(loc["backupDirectory"], "");
  EXPECT_EQ(loc["effectiveBackupDirectory"], notes + "/storage/backups");
  // Saving does not move the running workspace. The configured and running directories now differ,
  // which is what asks for a restart.
  EXPECT_EQ(loc["runningNoteDirectory"], running());
  EXPECT_EQ(loc["restartRequired"], true);
  EXPECT_TRUE(fs::is_directory(notes));
  // The exact bytes count: two-space indent, the note directory first and no newline at the end.
  EXPECT_EQ(ReadFile(config), "{\n  \"noteDirectory\": \"" + notes + "\",\n  \"backupDirectory\": \"\"\n}");

  // An empty note directory keeps the configured one and changes only the backups.
  const std::string bk = (tmp_.path() / "bk").string();
  std::tie(status, body) = Call("PUT", "/api/storage/locations", core::EncodeJSON(core::Json{{"backupDirectory", bk}}));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["locations"]["noteDirectory"], notes);
  // A named backup directory is used as given, without "/storage/backups" appended.
  EXPECT_EQ(body["locations"]["effectiveBackupDirectory"], bk);
  EXPECT_TRUE(fs::is_directory(bk));

  // A chosen folder without markers whose "data" holds a workspace resolves to it.
  const fs::path parent = tmp_.path() / "parent";
  WriteFile(parent / "data" / "notes" / "n1", "");
  std::tie(status, body) = Call("PUT", "/api/storage/locations",
                                core::EncodeJSON(core::Json{{"noteDirectory", parent.string()}}));
  EXPECT_EQ(body["locations"]["noteDirectory"], (parent / "data").string());
  // Leaving backupDirectory out empties it, so the "bk" saved before is gone, whereas a missing
  // noteDirectory keeps its old value.
  EXPECT_EQ(body["locations"]["backupDirectory"], "");

  // With the environment naming another directory the file still wins the state.
  ::setenv("TARNWICK_DATA_DIR", data().c_str(), 1);
  std::tie(status, body) = Call("GET", "/api/storage/locations");
  EXPECT_EQ(body["locations"]["noteDirectory"], (parent / "data").string());
  EXPECT_EQ(body["locations"]["configuredByEnv"], false);
  EXPECT_EQ(body["locations"]["restartRequired"], true);

  // Failures.
  struct Bad {
    const char* body;
    int status;
    const char* prefix;
  } bad[] = {
      {"", 400, ""},
      {"{", 400, ""},
      {R"({"noteDirectory":5})", 400, ""},
  };
  // An empty body, cut-off JSON and a member of the wrong type are all the caller's mistake and
  // answer 400.
  for (const Bad& b : bad) {
    std::tie(status, body) = Call("PUT", "/api/storage/locations", b.body);
    EXPECT_EQ(status, b.status) << b.body;
    EXPECT_EQ(body["ok"], false) << b.body;
    EXPECT_TRUE(body["error"].is_string()) << b.body;
  }
  // A directory cannot be created beneath a regular file, so the request is well formed but the
  // creation fails, hence 500. Only the start of the message is compared, because the reason after
  // it can vary.
  WriteFile(tmp_.path() / "a-file", "");
  std::tie(status, body) = Call("PUT", "/api/storage/locations",
                                core::EncodeJSON(core::Json{{"noteDirectory", (tmp_.path() / "a-file" / "sub").string()}}));
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("笔记目录创建失败：")) << body.dump();
}

TEST_F(StorageRoutesTest, CleanupReportAndRun) {
  const fs::path backups = data() / "storage" / "backups";
  // Seven files against a default of five to keep leave two to remove.
  for (int i = 0; i < 7; ++i) WriteFile(backups / ("workspace-settings-" + std::to_string(i) + ".json"), "{}");
  WriteFile(data() / "cache" / "pdfium" / "d" / "p.png", std::string(64, 'x'));
  WriteFile(data() / "cache" / "pdf" / "d" / "index.db", std::string(64, 'x'));

  // A missing or unreadable number falls back to 5, 3000 is cut to 1000, and 2 is taken as it is.
  // With seven files that makes 2, 2, 0 and 5 removable.
  struct Query {
    const char* query;
    int keep;
  } queries[] = {{"", 5}, {"?jsonBackupKeepLatest=abc", 5}, {"?jsonBackupKeepLatest=3000", 1000},
                 {"?jsonBackupKeepLatest=2", 2}};
  for (const Query& q : queries) {
    auto [status, body] = Call("GET", std::string("/api/storage/cleanup") + q.query);
    EXPECT_EQ(status, 200) << q.query;
    const core::Json& b = Category(body["storage"], "workspace-backups");
    EXPECT_EQ(b["keepLatest"], q.keep) << q.query;
    EXPECT_EQ(b["removableCount"], std::max(0, 7 - q.keep)) << q.query;
    // The GET only reports. It deletes nothing, so each following query still counts from seven
    // files.
    EXPECT_FALSE(body["storage"].contains("deletedCount")) << q.query;
  }

  auto [bad, badBody] = Call("POST", "/api/storage/cleanup", "{nope");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(badBody["ok"], false);

  // No body: every category but the protected ones.
  auto [status, body] = Call("POST", "/api/storage/cleanup");
  ASSERT_EQ(status, 200);
  const core::Json& storage = body["storage"];
  EXPECT_EQ(storage["deletedCount"], 3);  // two backups and the render cache
  // Counted after the run: seven less the two deleted.
  EXPECT_EQ(Category(storage, "workspace-backups")["itemCount"], 5);
  EXPECT_EQ(Category(storage, "pdf-text-cache")["protected"], true);
  // The index file still holds 64 bytes, but a protected category offers none of them for removal.
  EXPECT_EQ(Category(storage, "pdf-text-cache")["removableBytes"], 0);
  EXPECT_FALSE(fs::exists(data() / "cache" / "pdfium"));
  EXPECT_TRUE(fs::exists(data() / "cache" / "pdf" / "d" / "index.db"));

  // The flag lifts the protection for this run, and the reply then drops the "protected" key
  // instead of setting it to false.
  std::tie(status, body) = Call("POST", "/api/storage/cleanup", R"({"clearTextIndexCache":true})");
  EXPECT_FALSE(fs::exists(data() / "cache" / "pdf"));
  EXPECT_FALSE(Category(body["storage"], "pdf-text-cache").contains("protected"));
}

TEST_F(StorageRoutesTest, TheOpenLogFileIsTruncatedAndKeepsWorking) {
  ASSERT_EQ(Call("GET", "/api/storage/cleanup").first, 200);  // the log file exists now
  // Flushed so that the lines logged so far are in the file before it is looked up and padded.
  observability::Flush();
  fs::path log;
  for (const auto& e : fs::directory_iterator(data() / "logs")) log = e.path();
  ASSERT_FALSE(log.empty());
  {
    // The inner scope closes the stream, so the padding has reached the file before the clean-up
    // measures it.
    std::ofstream pad(log, std::ios::app);
    pad << std::string(filesys::kLogCleanupMinBytes, ' ') << "\n";
  }
  auto [status, body] = Call("POST", "/api/storage/cleanup", R"({"targets":["logs"]})");
  ASSERT_EQ(status, 200);
  // Emptying the file in place counts as one deletion, although the file itself stays.
  EXPECT_EQ(body["storage"]["deletedCount"], 1);
  ASSERT_TRUE(fs::exists(log));
  // Not compared with zero, because the logger may already have written new lines after the
  // truncation.
  EXPECT_LT(fs::file_size(log), 65536u);

  // The logger goes on appending whole lines from the start of the file.
  ASSERT_EQ(Call("GET", "/api/storage/cleanup").first, 200);
  observability::Flush();
  const std::string text = ReadFile(log);
  ASSERT_FALSE(text.empty());
  // A logger that kept writing at its old offset would leave a gap of zero bytes at the front, and
  // the first character would not be a brace.
  EXPECT_EQ(text.front(), '{');
  std::size_t pos = 0;
  // Each line must end in a newline and parse by itself, so a half-written line or leftover
  // padding fails. For "{}\n{}\n" pos goes 0, 3, 6 and stops.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(core::ParseJSON(std::string_view(text).substr(pos, nl - pos))) << text.substr(pos, nl - pos);
    pos = nl + 1;
  }
}

}  // namespace
}  // namespace tarnwick::api
