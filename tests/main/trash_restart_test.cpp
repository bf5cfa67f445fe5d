// The real executable killed (SIGKILL) in the middle of a restore from the trash, at each
// step where it can stop: the next start finishes the pending record, and the note, the
// tag and the resource with its bytes are all back, the trash empty.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::FreePort;

// Sends requests to a port and holds no connection or process, so the caller must keep a backend
// running there.
struct Server {
  uint16_t port;
  // Returns whatever came back, with status 0 if the connection broke. The restore that gets
  // killed therefore goes through here and not through JSON(), which expects 200.
  testing::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                             const std::string& type = "application/json") {
    testing::HttpRequest r;
    r.method = method;
    r.target = target;
    if (!body.empty()) r.headers.push_back({"Content-Type", type});
    r.body = body;
    return testing::Send("127.0.0.1", port, r, 10s);
  }
  core::Json JSON(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    auto j = core::ParseJSON(r.body);
    return j ? *j : core::Json();
  }
};

// An empty `kill_at` leaves the variable out altogether, so the second start runs without a
// stopping point.
std::vector<std::string> Env(const testing::TempDir& data, uint16_t port, const std::string& kill_at) {
  std::vector<std::string> env{"TARNWICK_DATA_DIR=" + data.path().string(), "BACKEND_PORT=" + std::to_string(port),
                               "CLIPPER_PORT=" + std::to_string(FreePort()), "DISABLE_PDF=1"};
  if (!kill_at.empty()) env.push_back("TARNWICK_TRASH_KILL_AT=" + kill_at);
  return env;
}

TEST(TrashRestartTest, ARestoreKilledAtAnyStepIsFinishedAtTheNextStart) {
  // Each stopping point gets its own data folder, so the trash and the record count at the end
  // belong to one round only. The port and the ids are declared outside the inner block because
  // the restarted backend is checked against them.
  for (const char* point : {"restore-begun", "restore-entry", "resource-file-moved", "restore-removed"}) {
    SCOPED_TRACE(point);
    testing::TempDir data;
    const uint16_t port = FreePort();
    std::string doc_id, tag_id, res_id;
    {
      BackendProcess b(Env(data, port, point));
      ASSERT_EQ(b.WaitUntilServing(port), 200) << b.Stderr();
      Server s{port};
      doc_id = s.JSON("POST", "/api/documents", R"({"title":"Kept note"})")["doc"].value("id", "");
      tag_id = s.JSON("POST", "/api/tags", R"({"name":"Kept tag"})")["tag"].value("id", "");
      const std::string boundary = "----trashRestartBoundary";
      // In the body each boundary carries two leading dashes, and the last one two trailing dashes
      // as well. The line break before a boundary belongs to the boundary, so the file is exactly
      // "%PDF-1.4 kept bytes", as compared after the restart.
      const std::string form = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n"
                               "%PDF-1.4 kept bytes\r\n--" + boundary + "--\r\n";
      auto up = s.Call("POST", "/api/resources/upload", form, "multipart/form-data; boundary=" + boundary);
      ASSERT_EQ(up.status, 200) << up.body;
      res_id = core::ParseJSON(up.body)->at("resource").value("id", "");
      // An empty id would weaken the later checks: searching the tag list for an empty string
      // always succeeds.
      ASSERT_FALSE(doc_id.empty() || tag_id.empty() || res_id.empty());
      s.JSON("DELETE", "/api/documents/" + doc_id);
      s.JSON("DELETE", "/api/tags/" + tag_id);
      s.JSON("DELETE", "/api/resources/" + res_id);
      core::Json ids = core::Json::array();
      const core::Json listed = s.JSON("GET", "/api/trash");
      // The restore is asked for by the ids of the trash entries, taken from the listing, and not
      // by the ids of the note, tag and resource.
      for (const core::Json& item : listed["items"]) ids.push_back(item["id"]);
      ASSERT_EQ(ids.size(), 3u) << listed;
      auto r = s.Call("POST", "/api/trash/restore", core::Json{{"ids", ids}}.dump());
      EXPECT_EQ(r.status, 0) << "the server is gone before it answers: " << r.body;
      // The test sends no signal here: the backend dies at the point named in its environment.
      // Waiting for that end also ensures that the first process is gone before the second one
      // opens the same folder and port.
      EXPECT_EQ(b.Wait(), 128 + SIGKILL) << b.Stderr();
    }
    BackendProcess b(Env(data, port, ""));
    ASSERT_EQ(b.WaitUntilServing(port), 200) << b.Stderr();
    Server s{port};
    EXPECT_EQ(s.JSON("GET", "/api/trash")["total"], 0);
    EXPECT_EQ(s.Call("GET", "/api/documents/" + doc_id).status, 200);
    EXPECT_NE(s.Call("GET", "/api/tags").body.find(tag_id), std::string::npos);
    // Compares the downloaded bytes and not just the status, so a resource whose entry came back
    // without its file fails.
    EXPECT_EQ(s.Call("GET", "/api/resources/" + res_id + "/file").body, "%PDF-1.4 kept bytes");
    int records = 0;
    // This form of the iterator throws if the folder is missing, so absent records fail the test
    // instead of counting as zero.
    for (const auto& f : std::filesystem::directory_iterator(data.path() / "trash" / "ops")) {
      auto op = core::ParseJSON(testing::ReadFile(f.path()));
      ASSERT_TRUE(op);
      EXPECT_EQ(op->value("status", ""), "committed") << op->dump();
      ++records;
    }
    // Three deletions and one restore make 4. A restart that began a second restore instead of
    // finishing the pending one would leave an extra record.
    EXPECT_EQ(records, 4) << "three moves into the trash and the restore";
    b.Signal(SIGTERM);
    EXPECT_EQ(b.Wait(), 0);
  }
}

}  // namespace
}  // namespace tarnwick::main
