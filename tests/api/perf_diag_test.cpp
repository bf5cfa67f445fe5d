// GET /api/perf/diag and the encoding guard.
#include <gtest/gtest.h>

#include <thread>

#include "api/shell/mojibake_guard.h"
#include "api/shell/perf_diag.h"
#include "api/shell/routes.h"
#include "core/json.h"
#include "support/http_client.h"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

// Runs the application's router behind a real HTTP server, with one extra route so that the guard
// can be tested without a workspace write.
class PerfDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = SetupRouter();
    // A title route guarded as the write routes are.
    router_->Group("/api").POST("/test/titled", [](http::Context& c) {
      // A body that isn't a JSON object, or has no title, leaves the title empty; empty text
      // doesn't count as garbled, so the route answers 200.
      auto body = c.BindJSON();
      std::string title = body && body->is_object() ? body->value("title", "") : "";
      // On true the guard has already written the 400, so the handler must return without
      // answering again. The harmless first text shows that later ones are checked too.
      if (rejectLikelyPowerShellMojibake(c, {"fine", title})) return;
      c.JSON(200, core::Json{{"ok", true}});
    });
    server_ = std::make_unique<testing::TestServer>(*router_);
  }
  core::Json Diag() {
    auto r = testing::Get(server_->port(), "/api/perf/diag");
    EXPECT_EQ(r.status, 200);
    auto j = core::ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    // On unparsable text the helper returns null JSON, so the optional is never dereferenced
    // empty.
    return j ? *j : core::Json();
  }
  // Declared before the server, which is built on a reference to it, so that it is destroyed after
  // the server.
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(PerfDiagTest, AnswersEveryKeyAndCountsRequestsBetweenReads) {
  // The first read of this process (this test binary reads the route nowhere else).
  core::Json first = Diag();
  // With no earlier read there is no interval to measure, so it is 0.
  EXPECT_EQ(first["api"]["intervalMs"], 0);

  EXPECT_EQ(first["ok"], true);
  EXPECT_TRUE(first["at"].is_string());
  EXPECT_TRUE(first["flags"].is_object());
  EXPECT_TRUE(first["flags"].contains("DISABLE_PDF"));
  EXPECT_EQ(first["watcher"], (core::Json{{"eventsLast5s", 0}, {"totalEvents", 0}}));
  EXPECT_EQ(first["queues"]["transactionCapacity"], 100);
  EXPECT_EQ(first["queues"]["transactionDepth"], 0);
  EXPECT_EQ(first["queues"]["pdfIndexDepth"], 0);
  // The request being answered counts itself as active.
  EXPECT_GE(first["api"]["activeRequests"].get<int64_t>(), 1);
  EXPECT_GE(first["runtime"]["goroutines"].get<int64_t>(), 2);
  EXPECT_GT(first["runtime"]["heapAlloc"].get<int64_t>(), 0);
  EXPECT_GT(first["runtime"]["heapObjects"].get<int64_t>(), 0);

  // The pause gives the interval a lower bound that can be checked.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) testing::Get(server_->port(), "/api/workspace/events/version");
  core::Json second = Diag();
  EXPECT_GE(second["api"]["intervalMs"].get<int64_t>(), 300);
  EXPECT_LT(second["api"]["intervalMs"].get<int64_t>(), 10000);
  // The count starts at the previous read, whatever the key says: the first read was well under
  // five seconds ago and would make it 5.
  EXPECT_EQ(second["api"]["requestsLast5s"], 4);  // the three plus itself
  EXPECT_GE(second["api"]["totalRequests"].get<int64_t>(),
            first["api"]["totalRequests"].get<int64_t>() + 4);
}

TEST(RuntimeFigures, FollowLiveAllocations) {
  const RuntimeFigures before = ReadRuntimeFigures();
  std::vector<std::unique_ptr<int>> objects;
  for (int i = 0; i < 1000; ++i) objects.push_back(std::make_unique<int>(i));
  const RuntimeFigures during = ReadRuntimeFigures();
  // Growing the vector frees each old buffer, so the net gain is the 1000 integers plus at most
  // one buffer.
  EXPECT_GE(during.heap_objects - before.heap_objects, 1000);
  EXPECT_GE(during.heap_bytes - before.heap_bytes, 1000 * static_cast<int64_t>(sizeof(int)));
  objects.clear();
  // clear() keeps the vector's buffer, and the margin of 100 leaves room for that and for
  // unrelated allocations.
  EXPECT_LT(ReadRuntimeFigures().heap_objects, during.heap_objects - 900);
}

// Each thread counts on its own: objects made on a thread that ended and freed on
// another, or the other way round, still balance out.
TEST(RuntimeFigures, CountObjectsAcrossThreadsThatEnd) {
  const int64_t before = ReadRuntimeFigures().heap_objects;
  std::vector<std::unique_ptr<int>> objects;
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) objects.push_back(std::make_unique<int>(i));
  }).join();
  // The thread has been joined, so its count must survive its end to be seen here.
  const int64_t made = ReadRuntimeFigures().heap_objects;
  EXPECT_GE(made - before, 1000);
  objects.clear();  // freed on this thread
  EXPECT_LT(ReadRuntimeFigures().heap_objects, made - 900);

  // The vector kept its capacity, so this round allocates just the integers, now on the main
  // thread.
  for (int i = 0; i < 1000; ++i) objects.push_back(std::make_unique<int>(i));
  const int64_t remade = ReadRuntimeFigures().heap_objects;
  std::thread([&] { objects.clear(); }).join();  // freed on a thread that ends
  EXPECT_LT(ReadRuntimeFigures().heap_objects, remade - 900);
}

TEST(MojibakeGuard, GarbledTextTest) {
  struct Case {
    const char* text;
    bool garbled;
  };
  for (const Case& c : {Case{"???", true}, Case{"??", false}, Case{"abc???x", false},
                        Case{"a?b?c?", true}, Case{"  ? ? ?  ", true}, Case{"", false},
                        Case{"   ", false}, Case{"标题???", true}, Case{"标题题???", true}, Case{"标题题题???", false},
                        Case{"Why? How? What?", false}, Case{"????????", true}}) {
    EXPECT_EQ(looksLikeQuestionMarkMojibake(c.text), c.garbled) << '"' << c.text << '"';
  }
}

TEST(MojibakeGuard, RequestTest) {
  struct Case {
    const char* agent;
    const char* type;  // nullptr: no Content-Type header
    bool suspect;
  };
  const char* ps = "Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1.19041";
  // Agent and media type match in any letter case. A missing Content-Type is suspect like JSON
  // without a charset, while a UTF-8 charset or a form body clears the request.
  for (const Case& c : {Case{ps, "application/json", true}, Case{ps, nullptr, true},
                        Case{ps, "text/plain", true}, Case{ps, "Application/JSON", true},
                        Case{ps, "application/json; charset=utf-8", false},
                        Case{ps, "application/json; charset=UTF-8", false},
                        Case{ps, "application/x-www-form-urlencoded", false},
                        Case{"curl/8.0", "application/json", false},
                        Case{"PowerShell/7.4 WINDOWSPOWERSHELL", "application/json", true}}) {
    http::Request req;
    req.headers.Set("User-Agent", c.agent);
    // For nullptr the header is left out altogether, which differs from sending it empty.
    if (c.type) req.headers.Set("Content-Type", c.type);
    EXPECT_EQ(isWindowsPowerShellJSONWithoutUTF8(req), c.suspect)
        << c.agent << " / " << (c.type ? c.type : "(none)");
  }
}

TEST_F(PerfDiagTest, TheGuardRefusesGarbledTitlesFromPowerShell) {
  auto send = [&](const char* agent, const char* type, const char* body) {
    testing::HttpRequest r;
    r.method = "POST";
    r.target = "/api/test/titled";
    r.headers = {{"User-Agent", agent}, {"Content-Type", type}};
    r.body = body;
    return testing::Send("127.0.0.1", server_->port(), r);
  };
  const char* ps = "WindowsPowerShell/5.1";
  auto refused = send(ps, "application/json", R"({"title":"???"})");
  EXPECT_EQ(refused.status, 400);
  // The body is compared as raw text, so key order and spacing are part of the check.
  EXPECT_EQ(refused.body,
            R"({"ok":false,"error":"request text looks garbled. In Windows PowerShell 5.1, )"
            R"(send JSON as UTF-8 with Content-Type: application/json; charset=utf-8."})");
  // Refusal needs three things together: the PowerShell agent, no UTF-8 charset and a garbled
  // title. Each of these calls changes one of them and passes.
  EXPECT_EQ(send(ps, "application/json; charset=utf-8", R"({"title":"???"})").status, 200);
  EXPECT_EQ(send("curl/8.0", "application/json", R"({"title":"???"})").status, 200);
  EXPECT_EQ(send(ps, "application/json", R"({"title":"Notes"})").status, 200);
}

}  // namespace
}  // namespace tarnwick::api
