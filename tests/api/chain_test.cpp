// The request chain end to end: trace ids, CORS and the Host check, recovery, the two
// not-found replies, the front-end files and the request log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <re2/re2.h>

#include "api/shell/perf_counters.h"
#include "api/shell/routes.h"
#include "core/json.h"
#include "core/time_format.h"
#include "observability/logger.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

// Each test sends real HTTP requests to a server running the full chain, then judges it from two
// sides: the response and the JSON log lines read back from a temporary directory. The trace id
// ties the two together, since RecordsOfTrace picks out the records of one request. A test that
// needs another environment sets it and calls Build again.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FRONTEND_DIST_DIR");
    ::unsetenv("TARNWICK_ALLOWED_ORIGINS");
    ::setenv("TARNWICK_ALLOWED_ORIGINS", " https://app.example , ", 1);
    // This is the directory LogRecords reads. A fatal failure here keeps the test body from
    // running.
    ASSERT_TRUE(observability::Init({"backend", "test", tmp_.path() / "logs", 0}));
    Build();
  }
  void TearDown() override {
    // The server goes first, while the logger its requests write to is still open.
    server_.reset();
    (void)observability::Close();
    ::unsetenv("TARNWICK_ALLOWED_ORIGINS");
    ::unsetenv("FRONTEND_DIST_DIR");
  }
  // May be called again inside a test. The old server is released before the router it was built
  // on is replaced, and Call asks for the port on each request, so a new port does no harm.
  void Build() {
    server_.reset();
    router_ = SetupRouter();
    auto api = router_->Group("/api");
    api.GET("/test/ok", [](http::Context& c) { c.JSON(200, http::ErrorBody("fine")); });
    // Throws from inside a handler, to reach the recovery step.
    api.GET("/test/panic", [](http::Context&) { throw std::runtime_error("boom"); });
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  HttpResponse Call(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string host = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.host = std::move(host);
    return testing::Send("127.0.0.1", server_->port(), r);
  }
  // The log records written so far.
  std::vector<core::Json> LogRecords() {
    // Records may still be buffered, so without the flush the counts below could come up short.
    observability::Flush();
    std::vector<core::Json> out;
    // Within one file the records keep the order they were written in, which the tests rely on
    // when they index them. The order of the files themselves is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path() / "logs")) {
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        // A line that does not parse is skipped, so it shows up as a wrong count in the caller.
        if (auto j = core::ParseJSON(line)) out.push_back(*j);
      }
    }
    return out;
  }
  std::vector<core::Json> RecordsOfTrace(const std::string& trace) {
    std::vector<core::Json> out;
    for (auto& r : LogRecords()) {
      // The action filter leaves out other records that share the trace id, so a normal request
      // gives exactly two.
      if (r.value("traceId", "") == trace && r.value("action", "") == "http.request") out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order: the server before its router, and the log directory
  // last.
  testing::TempDir tmp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(ChainTest, TraceIdIsGeneratedOrTrimmedAndLoggedTwice) {
  auto r = Call("GET", "/api/test/ok?token=secret123&q=1");
  ASSERT_EQ(r.status, 200);
  std::string trace = r.Header("X-Trace-Id");
  EXPECT_TRUE(RE2::FullMatch(trace, "tr_[0-9a-f]{16}")) << trace;
  auto records = RecordsOfTrace(trace);
  // Fatal, because the lines below index into the records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["stage"], "start");
  EXPECT_EQ(records[0]["message"], "HTTP 请求开始");
  EXPECT_EQ(records[0]["meta"]["route"], "/api/test/ok");
  // Secrets never reach the log.
  EXPECT_EQ(records[0]["meta"]["query"], "token=***&q=1");
  EXPECT_EQ(records[1]["stage"], "finish");
  EXPECT_EQ(records[1]["level"], "info");
  EXPECT_EQ(records[1]["message"], "GET /api/test/ok -> 200");
  EXPECT_EQ(records[1]["meta"]["statusCode"], 200);
  EXPECT_EQ(records[1]["success"], true);

  // The id comes back without its outer blanks, and the log files it under the trimmed form too.
  // The session header is looked for in the finish record.
  auto given = Call("GET", "/api/test/ok", {{"X-Trace-Id", "  my-trace  "}, {"X-Session-Id", "s1"}});
  EXPECT_EQ(given.Header("X-Trace-Id"), "my-trace");
  auto mine = RecordsOfTrace("my-trace");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1]["sessionId"], "s1");
}

TEST_F(ChainTest, OriginRule) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:8080", true},
      {"chrome-extension://abc", true},
      {"https://app.example", true},
      {"http://192.168.1.2", false},
      {"chrome-extension://", false},
      {"file://", false},
      {"https://evil.example", false},
      // The host a browser would use is exactly the authority's host: a loopback address
      // that only begins it is someone else's name.
      {"http://127.0.0.1.evil.example", false},
      {"http://[::1].evil", false},
      {"http://127.0.0.1:80.evil", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example@127.0.0.1", false},
      // Malformed origins: no path, query, fragment or bad port ever appears in one.
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1?x", false},
      {"http://127.0.0.1#x", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:", false},
      {"http:127.0.0.1", false},
      {"http://[::1", false},
      {"http://127.0.0.1:80", true},
      {"https://LOCALHOST:5173", true},
  };
  for (const auto& tc : cases) {
    auto r = Call("GET", "/api/test/ok", {{"Origin", tc.origin}});
    // The origin is echoed in the spelling it was sent in: LOCALHOST matches regardless of case
    // but comes back in capitals. A refusal has an empty body yet still a trace id, so the id must
    // be set before the origin is judged.
    if (tc.allowed) {
      EXPECT_EQ(r.status, 200) << tc.origin;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), tc.origin);
      EXPECT_EQ(r.Header("Vary"), "Origin");
    } else {
      EXPECT_EQ(r.status, 403) << tc.origin;
      EXPECT_EQ(r.body, "") << tc.origin;
      EXPECT_FALSE(r.Header("X-Trace-Id").empty());
    }
  }
  // A refused request is logged like any other, with a start and a finish record; the 403 makes
  // the finish a warning.
  auto refused = Call("GET", "/api/test/ok", {{"Origin", "http://192.168.1.2"}, {"X-Trace-Id", "refused"}});
  auto records = RecordsOfTrace("refused");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["level"], "warn");
  EXPECT_EQ(records[1]["reason"], "client_error");
}

// A loopback origin on another port gets the allow header, as OriginRule shows. Its absence here
// is what proves the same-origin case is told apart, so the port must be the live one.
TEST_F(ChainTest, SameOriginPassesUntouched) {
  uint16_t port = server_->port();
  auto r = Call("GET", "/api/test/ok", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(ChainTest, PreflightIsAnsweredWithoutAHandler) {
  // No such route exists, so the 204 has to come from the chain itself.
  auto r = Call("OPTIONS", "/no/such/route",
                {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,Authorization,X-Clipper-Key,X-Tarnwick-Plugin-Install");
  // In seconds: 43200 / 3600 = 12 hours.
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.Headers("Vary").size(), 3u);
}

TEST_F(ChainTest, ForeignHostHeaderIsRefused) {
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"localhost:4000", 200}, {"LOCALHOST", 200},     {"127.0.0.1:4000", 200}, {"127.8.9.1", 200},
      {"[::1]:4000", 200},     {"app.example", 200},   {"evil.example", 403},   {"evil.example:4000", 403},
      {"192.168.1.2:4000", 403}, {"localhost.evil.example", 403},
  };
  for (const auto& tc : cases) {
    auto r = Call("GET", "/api/test/ok", {}, tc.host);
    EXPECT_EQ(r.status, tc.status) << tc.host;
    if (tc.status == 403) EXPECT_EQ(r.body, "") << tc.host;
  }
}

TEST_F(ChainTest, HandlerFailureAnswers500WithTraceId) {
  // The gauge must return to this value, which fails if the exception path skips the decrement.
  int64_t active_before = Counters().active.load();
  auto r = Call("GET", "/api/test/panic", {{"X-Trace-Id", "panic-trace"}});
  EXPECT_EQ(r.status, 500);
  auto body = core::ParseJSON(r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["ok"], false);
  EXPECT_EQ((*body)["error"], "internal server error");
  EXPECT_EQ((*body)["traceId"], "panic-trace");
  auto records = RecordsOfTrace("panic-trace");
  // Start, panic, finish. The exception text "boom" goes to the log, while the client sees the
  // general message.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["stage"], "panic");
  EXPECT_EQ(records[1]["meta"]["panic"], "boom");
  EXPECT_EQ(records[2]["level"], "error");
  EXPECT_EQ(records[2]["meta"]["statusCode"], 500);
  EXPECT_EQ(Counters().active.load(), active_before);
}

TEST_F(ChainTest, WithoutFrontEndEveryUnmatchedPathIsPlain404) {
  // Even the /api path gets plain text here; the JSON form appears in the test with a front end.
  for (const char* p : {"/api/nothing-here", "/anything", "/"}) {
    auto r = Call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found") << p;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << p;
    EXPECT_FALSE(r.Header("X-Trace-Id").empty()) << p;
  }
}

TEST_F(ChainTest, FrontEndFilesAndFallback) {
  testing::TempDir dist;
  testing::WriteFile(dist / "index.html", "<html>index</html>");
  testing::WriteFile(dist / "assets" / "app.js", "console.log(1)");
  testing::WriteFile(dist / "assets" / "data.json", "0123456789");
  std::filesystem::create_directories(dist / "sub");
  ::setenv("FRONTEND_DIST_DIR", dist.path().c_str(), 1);
  // The router has to be built again after the variable is set.
  Build();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"GET", "/", 200, "<html>index</html>"},
      {"GET", "/assets/app.js", 200, "console.log(1)"},
      {"GET", "/notes/123", 200, "<html>index</html>"},
      {"GET", "/api", 200, "<html>index</html>"},
      {"GET", "/API/x", 200, "<html>index</html>"},
      {"GET", "/sub", 200, "<html>index</html>"},
      {"GET", "/api/nothing-here", 404, R"({"ok":false,"error":"not found"})"},
      {"DELETE", "/api/perf/diag", 404, R"({"ok":false,"error":"not found"})"},
      {"GET", "/../secret.txt", 400, "invalid URL path\n"},
      {"GET", "/index.html", 301, nullptr},
  };
  // "/api" and "/API/x" fall outside the API prefix and get the index, as does "/sub", a directory
  // with no index of its own.
  for (const auto& tc : cases) {
    auto r = Call(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    if (tc.body) EXPECT_EQ(r.body, tc.body) << tc.target;
  }
  EXPECT_EQ(Call("GET", "/index.html").Header("Location"), "./");
  auto js = Call("GET", "/assets/app.js");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  ASSERT_FALSE(js.Header("Last-Modified").empty());
  EXPECT_EQ(Call("GET", "/assets/app.js", {{"If-Modified-Since", js.Header("Last-Modified")}}).status, 304);
  // Both ends of a range are inclusive, so bytes 2 to 4 of the ten digits are "234".
  auto range = Call("GET", "/assets/data.json", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 2-4/10");
  // Starts at 20, past the end of a 10-byte file.
  EXPECT_EQ(Call("GET", "/assets/data.json", {{"Range", "bytes=20-"}}).status, 416);
}

// A directory without index.html counts as no front end at all.
TEST_F(ChainTest, FrontEndDirWithoutIndexIsSkipped) {
  testing::TempDir empty;
  ::setenv("FRONTEND_DIST_DIR", empty.path().c_str(), 1);
  Build();
  EXPECT_EQ(Call("GET", "/anything").body, "404 page not found");
}

}  // namespace
}  // namespace tarnwick::api
