/*
 * Runs requests through the trace and request-log middleware without a network and checks the
 * lines that reach the log file. The fixture starts the logger in a temporary directory with a
 * fixed clock; Serve builds the handler chain, runs it against an in-memory reply, flushes the log
 * and returns the lines added by that request. Values that vary between runs are replaced or cut
 * out first, so a whole line can be compared with a literal.
 */
#include "observability/http_middleware.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "observability/log_test_util.h"
#include "observability/logger.h"
#include "support/temp_dir.h"

namespace tarnwick::observability {
namespace {

namespace fs = std::filesystem;
using testutil::Lines;
using testutil::LocalTime;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;

// Built from local time because the log file's name uses the local date. The 890 nanoseconds give
// the timestamp a fractional part.
const core::TimePoint kTs = LocalTime(2026, 3, 4, 5, 6, 7) + std::chrono::nanoseconds(890);

// Keeps the reply in memory.
class MemoryWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  // Sending a status counts as starting the reply, so the size goes from -1 to 0 and Written()
  // becomes true even with no body.
  void WriteHeader(int status) override {
    status_ = status;
    if (size_ < 0) size_ = 0;
  }
  bool Write(std::string_view data) override {
    // A body may come without an earlier WriteHeader. The -1 must be cleared before adding, or
    // five bytes would count as four.
    if (size_ < 0) size_ = 0;
    size_ += static_cast<int64_t>(data.size());
    return true;
  }
  bool Flush() override { return true; }
  // Both file overloads report failure, as this writer handles bytes in memory only.
  bool SendFile(const fs::path&, uint64_t, uint64_t) override { return false; }
  bool SendFile(std::shared_ptr<const http::OpenFile>, uint64_t, uint64_t) override { return false; }
  int Status() const override { return status_; }
  bool Written() const override { return size_ >= 0; }
  int64_t Size() const override { return size_; }

 private:
  http::Headers headers_;
  int status_ = 200;
  // -1 means nothing has been sent yet, which keeps an untouched reply apart from one with an
  // empty body.
  int64_t size_ = -1;
};

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Init, so the logger sees the fixed time from its start and its file name can be
    // worked out from kTs.
    SetClockForTest([] { return kTs; });
    ::testing::internal::CaptureStdout();
    // "backend" reappears as the start of the log file's name and "v1" as the version in the
    // lines. If this fails, gtest skips the test body.
    ASSERT_TRUE(Init({"backend", "v1", dir_.path(), 0}).has_value());
  }
  void TearDown() override {
    (void)Close();
    (void)::testing::internal::GetCapturedStdout();
    // The clock setting is global and would otherwise outlive this fixture.
    SetClockForTest(nullptr);
  }

  // The request-log lines of one request through the trace and request-log steps, with
  // the time, process and thread replaced by TS, PID and TID, and the duration dropped
  // (a loaded machine may take a millisecond).
  std::vector<std::string> Serve(http::Request req, const http::Handler& handler) {
    // Order matters: the trace step runs first so that the log step finds the trace id, and the
    // handler comes last so that its reply is known when the finish line is written.
    const http::HandlerChain chain = {TraceMiddleware, RequestLoggingMiddleware, handler};
    MemoryWriter w;
    http::Context c(req, w, core::Context::Background());
    // The context gets a pointer to the chain, so the chain must stay alive until Next() has
    // returned.
    c.SetChain(&chain);
    c.Next();
    // Pushes out pending lines; without it the file could be read before they are there.
    Flush();
    std::string text = ReadFile(dir_.path() / fmt::format("backend-{}.log", core::FormatLocalDate(kTs)));
    // Requests in one test share a log file. If earlier ones left 900 bytes, reading resumes at
    // offset 900 and yields just the new lines.
    text = text.substr(seen_);
    // At this point text holds only the new part, so its size is added to the offset and does not
    // replace it.
    seen_ += text.size();
    std::vector<std::string> out;
    for (std::string line : Lines(text)) {
      Replace(line, "\"" + core::FormatRFC3339Nano(kTs) + "\"", "\"TS\"");
      Replace(line, fmt::format("\"pid\":{},", ::getpid()), "\"pid\":PID,");
      // Matches the thread that runs this code, which is also the one that ran the handlers. A
      // line bearing another thread's id would stay as it is and fail the comparison.
      Replace(line, fmt::format("\"goRoutine\":{},", ::syscall(SYS_gettid)), "\"goRoutine\":TID,");
      if (auto at = line.find("\"durationMs\":"); at != std::string::npos) {
        // Cuts from the key through the comma after its value, so "durationMs":3,"method" becomes
        // "method" and the JSON stays well formed.
        line.erase(at, line.find(',', at) + 1 - at);
      }
      out.push_back(line);
    }
    return out;
  }
  // Replaces the first match only and leaves the text alone if there is none, so an unexpected
  // value shows up in the comparison.
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  }

  TempDir dir_;
  std::size_t seen_ = 0;
};

// An empty route stands for a request that matched none. The fixed X-Trace-Id header makes the
// traceId in the log predictable.
http::Request MakeRequest(std::string method, std::string path, std::string route,
                          std::string query, bool runs_inline) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.route = std::move(route);
  req.raw_query = std::move(query);
  req.remote_addr = "127.0.0.1";
  req.runs_inline = runs_inline;
  req.headers.Add("X-Trace-Id", "tr_fixed");
  return req;
}

// The lines are compared whole: log readers take them as they are.
TEST_F(RequestLogTest, WritesTheStartAndFinishLines) {
  struct Case {
    std::string label;
    http::Request req;
    http::Handler handler;
    std::vector<std::string> want;
  };
  // The query carries a token, which must be logged as ***, while q keeps its percent-encoding.
  // The route pattern, not the actual path, becomes the resourceId.
  http::Request with_headers =
      MakeRequest("GET", "/api/items/7", "/api/items/:id", "token=abc&q=%3C1%3E", false);
  with_headers.headers.Add("User-Agent", "probe/1 \"quoted\" <&>");
  // The first address in this list is logged as remoteAddr, in place of the connection's
  // 127.0.0.1.
  with_headers.headers.Add("X-Forwarded-For", "10.0.0.1, 10.0.0.2");
  with_headers.headers.Add("X-Session-Id", "sess_9");
  // The same request apart from the inline flag, and it must produce the same two lines.
  http::Request inline_req = with_headers;
  inline_req.runs_inline = true;
  const auto ok = [](http::Context& c) { c.String(200, "text/plain", "hello"); };
  const std::vector<std::string> ok_lines = {
      R"({"ts":"TS","level":"info","traceId":"tr_fixed","sessionId":"sess_9","module":"api","action":"http.request","stage":"start","resourceType":"http","resourceId":"/api/items/:id","success":true,"message":"HTTP 请求开始","pid":PID,"goRoutine":TID,"version":"v1","meta":{"method":"GET","path":"/api/items/7","query":"token=***\u0026q=%3C1%3E","remoteAddr":"10.0.0.1","route":"/api/items/:id","userAgent":"probe/1 \"quoted\" \u003c\u0026\u003e"}})",
      R"({"ts":"TS","level":"info","traceId":"tr_fixed","sessionId":"sess_9","module":"api","action":"http.request","stage":"finish","resourceType":"http","resourceId":"/api/items/:id","success":true,"message":"GET /api/items/:id -\u003e 200","pid":PID,"goRoutine":TID,"version":"v1","meta":{"method":"GET","path":"/api/items/7","responseSize":5,"route":"/api/items/:id","statusCode":200}})"};
  // The status decides the finish line: 200 gives level info and success, 404 gives warn with the
  // reason client_error, 503 gives error. Without a route, the path fills both resourceId and
  // route.
  const std::vector<Case> cases = {
      {"success", with_headers, ok, ok_lines},
      {"inline, in one batch", inline_req, ok, ok_lines},
      {"no route, client error", MakeRequest("POST", "/nowhere", "", "", false),
       [](http::Context& c) { c.Status(404); },
       {R"({"ts":"TS","level":"info","traceId":"tr_fixed","module":"api","action":"http.request","stage":"start","resourceType":"http","resourceId":"/nowhere","success":true,"message":"HTTP 请求开始","pid":PID,"goRoutine":TID,"version":"v1","meta":{"method":"POST","path":"/nowhere","query":"","remoteAddr":"127.0.0.1","route":"/nowhere","userAgent":""}})",
        R"({"ts":"TS","level":"warn","traceId":"tr_fixed","module":"api","action":"http.request","stage":"finish","resourceType":"http","resourceId":"/nowhere","success":false,"reason":"client_error","message":"POST /nowhere -\u003e 404","pid":PID,"goRoutine":TID,"version":"v1","meta":{"method":"POST","path":"/nowhere","responseSize":0,"route":"/nowhere","statusCode":404}})"}},
      {"server error with its errors", MakeRequest("PUT", "/api/fail", "/api/fail", "a=1", true),
       [](http::Context& c) {
         // Both errors must appear in the finish line, numbered in the order added, under error as
         // well as errors.
         c.AddError("first");
         c.AddError("second \"two\"");
         c.String(503, "text/plain", "down");
       },
       {R"({"ts":"TS","level":"info","traceId":"tr_fixed","module":"api","action":"http.request","stage":"start","resourceType":"http","resourceId":"/api/fail","success":true,"message":"HTTP 请求开始","pid":PID,"goRoutine":TID,"version":"v1","meta":{"method":"PUT","path":"/api/fail","query":"a=1","remoteAddr":"127.0.0.1","route":"/api/fail","userAgent":""}})",
        R"({"ts":"TS","level":"error","traceId":"tr_fixed","module":"api","action":"http.request","stage":"finish","resourceType":"http","resourceId":"/api/fail","success":false,"message":"PUT /api/fail -\u003e 503","pid":PID,"goRoutine":TID,"version":"v1","meta":{"error":"Error #01: first\nError #02: second \"two\"\n","errors":"Error #01: first\nError #02: second \"two\"\n","method":"PUT","path":"/api/fail","responseSize":4,"route":"/api/fail","statusCode":503}})"}},
  };
  for (const auto& c : cases) {
    const auto lines = Serve(c.req, c.handler);
    // Fatal on a wrong count, since the loop below indexes both lists by the same position.
    ASSERT_EQ(lines.size(), c.want.size()) << c.label;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], c.want[i]) << c.label << " line " << i;
    }
  }
}

}  // namespace
}  // namespace tarnwick::observability
