/*
 * Checks the logger from the text of a single event up to its behaviour under threads and a
 * blocked standard output. The first tests call the encoders directly with a fixed time and
 * compare whole lines or parsed keys. The LoggerTest fixture then drives the process-wide logger
 * through Init, the level functions, Flush and Close, and compares what reached standard output
 * with what reached the day's file. Lines are written apart from the call that logs them, so a
 * test has to flush or close before it reads either destination. Descriptor 1 is shared by the
 * whole process, so the tests that replace it save it first and put it back.
 */
#include "observability/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <future>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "observability/log_test_util.h"
#include "support/temp_dir.h"

namespace tarnwick::observability {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testutil::FileNames;
using testutil::Lines;
using testutil::LocalTime;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;

// The time is local, so its text depends on the machine's time zone. Expected lines therefore get
// it from core::FormatRFC3339Nano instead of spelling it out.
const core::TimePoint kTs = LocalTime(2026, 6, 6, 9, 30, 15) + std::chrono::nanoseconds(120);

// Fixes everything the encoder tests don't vary: module, action, message and an empty version,
// which leaves the "version" key out of the line.
std::string Encode(std::string_view level, Fields fields, std::string_view stage = "",
                   const core::Context& ctx = core::Context::Background()) {
  return EncodeEvent(ctx, kTs, level, "docs", "doc.save", std::move(fields), stage, "saved",
                     "");
}

// Parses with the order-keeping parser, since the order of the keys is what the caller compares.
// EXPECT is used because ASSERT returns without a value and so can't stand in a function that
// returns one.
std::vector<std::string> Keys(const std::string& line) {
  auto parsed = core::ParseOrderedJSON(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  std::vector<std::string> keys;
  if (parsed) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

// A line that doesn't parse is reported here and comes back as a null value, so the caller has
// something to compare instead of an empty result to dereference.
Json Parse(const std::string& line) {
  auto parsed = core::ParseJSON(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  return parsed ? *parsed : Json();
}

// The kernel's id of the calling thread, which is the number the encoder writes under "goRoutine".
int64_t ThisThread() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

TEST(LoggerEncodeTest, FullLineInItsKeyOrder) {
  core::Context ctx = core::Context::Background().WithMeta(
      {"tr_1", "sess_1", "editor", "save-button"});
  // Some of these keys have a place of their own in the line and the rest go into "meta". "zeta"
  // stands before "alpha", and "b" before "a", to show that keys come out sorted inside "meta" and
  // in the objects nested there.
  Fields fields = {
      {"resourceType", Json("document")},
      {"resourceId", Json("d1")},
      {"durationMs", Json(42)},
      {"success", Json(true)},
      {"reason", Json("slow <&> path")},
      {"zeta", Json(1)},
      {"alpha", Json::object({{"b", 2}, {"a", 1}})},
      {"wait", std::chrono::nanoseconds(1500)},
  };
  // The level is trimmed and lower-cased on the way: " WARN " becomes "warn".
  const std::string line = EncodeEvent(ctx, kTs, " WARN ", "docs", "doc.save",
                                       std::move(fields), "write", "saved", "1.2.3");
  const std::string want = fmt::format(
      "{{\"ts\":\"{}\",\"level\":\"warn\",\"traceId\":\"tr_1\",\"sessionId\":\"sess_1\","
      "\"clientModule\":\"editor\",\"clientAction\":\"save-button\",\"module\":\"docs\","
      "\"action\":\"doc.save\",\"stage\":\"write\",\"resourceType\":\"document\","
      "\"resourceId\":\"d1\",\"durationMs\":42,\"success\":true,"
      "\"reason\":\"slow \\u003c\\u0026\\u003e path\",\"message\":\"saved\",\"pid\":{},"
      "\"goRoutine\":{},\"version\":\"1.2.3\","
      "\"meta\":{{\"alpha\":{{\"a\":1,\"b\":2}},\"wait\":1500,\"zeta\":1}}}}",
      core::FormatRFC3339Nano(kTs), ::getpid(), ThisThread());
  EXPECT_EQ(line, want);
}

TEST(LoggerEncodeTest, MinimalLineOmitsEmptyKeys) {
  // An empty stage, an empty version, a context without request data and no fields each leave
  // their keys out. "debug" also decides no success, so that key is missing too.
  const std::string line = Encode("debug", {});
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"ts", "level", "module", "action", "message",
                                                  "pid", "goRoutine"}));
  // The encoder returns the line without its newline, though the log file holds one after each
  // line.
  EXPECT_TRUE(line.find('\n') == std::string::npos);
}

TEST(LoggerEncodeTest, LiftsFieldsAndDecidesSuccess) {
  struct Case {
    std::string label;
    std::string level;
    Fields fields;
    Json want_line;  // the keys that must hold these values
    std::vector<std::string> absent;
  };
  // A "durationMs" is cut to whole milliseconds toward zero, and a result of 0 drops the key: 900
  // µs becomes 0 and disappears, while 2.9 gives 2 and -2.9 gives -2. A "resourceType" or
  // "durationMs" of the wrong kind is dropped altogether, but a "success" that isn't boolean moves
  // to "meta", and the level then decides the lifted one: true for info and warn, false for error
  // and fatal, none for debug. Under any other key a duration counts nanoseconds, so 2 s is
  // 2000000000.
  const std::vector<Case> cases = {
      {"resourceType not text", "info", {{"resourceType", Json(5)}}, {{"success", true}},
       {"resourceType", "meta"}},
      {"empty texts are dropped", "info",
       {{"resourceId", Json("")}, {"reason", Json("")}}, Json::object(),
       {"resourceId", "reason", "meta"}},
      {"duration", "info", {{"durationMs", std::chrono::milliseconds(1500)}},
       {{"durationMs", 1500}}, {"meta"}},
      {"sub-millisecond duration", "info", {{"durationMs", std::chrono::microseconds(900)}},
       Json::object(), {"durationMs", "meta"}},
      {"float truncated", "info", {{"durationMs", Json(2.9)}}, {{"durationMs", 2}}, {"meta"}},
      {"negative float toward zero", "info", {{"durationMs", Json(-2.9)}},
       {{"durationMs", -2}}, {"meta"}},
      {"text duration dropped", "info", {{"durationMs", Json("3")}}, Json::object(),
       {"durationMs", "meta"}},
      {"zero duration", "info", {{"durationMs", Json(0)}}, Json::object(),
       {"durationMs", "meta"}},
      {"upper-case level", "ERROR", {}, {{"level", "error"}, {"success", false}}, {}},
      {"fatal", "Fatal", {}, {{"level", "fatal"}, {"success", false}}, {}},
      {"warn", "warn", {}, {{"success", true}}, {}},
      {"other level", "debug", {}, {{"level", "debug"}}, {"success"}},
      {"boolean success wins", "error", {{"success", Json(true)}}, {{"success", true}},
       {"meta"}},
      {"boolean success on other level", "debug", {{"success", Json(false)}},
       {{"success", false}}, {"meta"}},
      {"non-boolean success stays in meta", "info", {{"success", Json("yes")}},
       {{"success", true}, {"meta", {{"success", "yes"}}}}, {}},
      {"duration in meta as nanoseconds", "info", {{"elapsed", std::chrono::seconds(2)}},
       {{"meta", {{"elapsed", 2000000000}}}}, {}},
  };
  for (const auto& c : cases) {
    const Json got = Parse(Encode(c.level, c.fields));
    for (const auto& [k, v] : c.want_line.items()) {
      // A missing key reads as null here, so it fails as a mismatch with the label and the whole
      // line in the message.
      EXPECT_EQ(got.value(k, Json()), v) << c.label << ": " << k << " in " << got.dump();
    }
    for (const auto& k : c.absent) {
      EXPECT_FALSE(got.contains(k)) << c.label << ": " << k << " in " << got.dump();
    }
  }
}

TEST(LoggerEncodeTest, KeysOfTheRightKindSurviveInMeta) {
  // A text "resourceType" next to another that is not lifted: only the first goes up.
  const Json got = Parse(Encode("info", {{"resourceType", Json("pdf")},
                                         {"resource", Json("x")},
                                         {"error", Json("boom")}}));
  EXPECT_EQ(got["resourceType"], "pdf");
  // A caller's own "error" field is ordinary data and doesn't change the level or the success. The
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(got["meta"], (Json{{"error", "boom"}, {"resource", "x"}}));
}

TEST(LoggerEncodeTest, UnencodableFieldsGiveTheFallbackLine) {
  const std::string line =
      Encode("info", {{"ratio", Json(std::numeric_limits<double>::quiet_NaN())}}, "stage");
  EXPECT_EQ(line, fmt::format("{{\"ts\":\"{}\",\"level\":\"error\",\"module\":\"runtime\","
                              "\"action\":\"logger.encode\","
                              "\"message\":\"failed to encode log event\","
                              "\"meta\":{{\"error\":\"json: unsupported value: NaN\"}}}}",
                              core::FormatRFC3339Nano(kTs)));
  EXPECT_TRUE(Parse(line).is_object());
}

// Fields given as views make the very line the equivalent Fields make: the request log
// writes its lines from views, and what reads the log expects them as they were.
TEST(LoggerEncodeTest, ViewsWriteTheLineOfTheEquivalentFields) {
  // The views below hold the addresses of these values, so they have to live as long as the table
  // does.
  const Json nested = Json::object({{"z", Json::array({1, "<b>"})}, {"a", nullptr}});
  const Json half = Json(0.5);
  // This is above the int64_t range, so the view passes it as a Json pointer and not as an
  // integer.
  const Json big = Json(std::numeric_limits<uint64_t>::max());
  const Json empty_list = Json::array();
  const Json text_three = Json("3");
  const Json nan = Json(std::numeric_limits<double>::quiet_NaN());
  const std::string odd = "q\"b\\s\n\t\x01 <&> \u2028 \u00e9 \xff end";
  struct Case {
    std::string label;
    std::string level;
    Fields fields;
    std::vector<FieldView> views;
    std::string want;  // TS, PID and TID stand for the time, process and thread
  };
  const std::vector<Case> cases = {
      {"text with escapes", "info", {{"note", Json(odd)}}, {{"note", std::string_view(odd)}},
       R"({"ts":"TS","level":"info","module":"docs","action":"doc.save","success":true,)"
       R"("message":"saved","pid":PID,"goRoutine":TID,)"
       R"("meta":{"note":"q\"b\\s\n\t\u0001 \u003c\u0026\u003e \u2028 é \ufffd end"}})"},
      {"integers and booleans", "debug",
       {{"count", Json(int64_t{-42})}, {"size", Json(std::numeric_limits<int64_t>::max())},
        {"zero", Json(0)}, {"flag", Json(false)}},
       {{"zero", int64_t{0}}, {"size", std::numeric_limits<int64_t>::max()},
        {"count", int64_t{-42}}, {"flag", false}},
       R"({"ts":"TS","level":"debug","module":"docs","action":"doc.save","message":"saved",)"
       R"("pid":PID,"goRoutine":TID,)"
       R"("meta":{"count":-42,"flag":false,"size":9223372036854775807,"zero":0}})"},
      {"values by pointer", "info",
       {{"nested", nested}, {"ratio", half}, {"big", big}, {"list", empty_list}},
       {{"nested", &nested}, {"ratio", &half}, {"big", &big}, {"list", &empty_list}},
       R"({"ts":"TS","level":"info","module":"docs","action":"doc.save","success":true,)"
       R"("message":"saved","pid":PID,"goRoutine":TID,)"
       R"("meta":{"big":18446744073709551615,"list":[],"nested":{"a":null,"z":[1,"\u003cb\u003e"]},"ratio":0.5}})"},
      {"lifted keys", " WARN ",
       {{"resourceType", Json("http")}, {"resourceId", Json("/api/x")},
        {"durationMs", std::chrono::nanoseconds(2'500'000)}, {"success", Json(false)},
        {"reason", Json("client_error")}, {"statusCode", Json(404)}},
       {{"statusCode", int64_t{404}}, {"reason", std::string_view("client_error")},
        {"success", false}, {"durationMs", std::chrono::nanoseconds(2'500'000)},
        {"resourceId", std::string_view("/api/x")}, {"resourceType", std::string_view("http")}},
       R"({"ts":"TS","level":"warn","module":"docs","action":"doc.save","resourceType":"http",)"
       R"("resourceId":"/api/x","durationMs":2,"success":false,"reason":"client_error",)"
       R"("message":"saved","pid":PID,"goRoutine":TID,"meta":{"statusCode":404}})"},
      {"lifted keys of the wrong kind", "error",
       {{"resourceType", Json(5)}, {"durationMs", text_three}, {"success", Json("yes")},
        {"resourceId", Json("")}},
       {{"resourceType", int64_t{5}}, {"durationMs", &text_three},
        {"success", std::string_view("yes")}, {"resourceId", std::string_view("")}},
       R"({"ts":"TS","level":"error","module":"docs","action":"doc.save","success":false,)"
       R"("message":"saved","pid":PID,"goRoutine":TID,"meta":{"success":"yes"}})"},
      {"integer duration, duration in meta", "info",
       {{"durationMs", Json(7)}, {"wait", std::chrono::nanoseconds(1500)}},
       {{"durationMs", int64_t{7}}, {"wait", std::chrono::nanoseconds(1500)}},
       R"({"ts":"TS","level":"info","module":"docs","action":"doc.save","durationMs":7,)"
       R"("success":true,"message":"saved","pid":PID,"goRoutine":TID,"meta":{"wait":1500}})"},
      {"the first of equal keys counts", "info",
       {{"b", Json(1)}, {"a", Json(2)}, {"b", Json(3)}},
       {{"b", int64_t{1}}, {"a", int64_t{2}}, {"b", int64_t{3}}},
       R"({"ts":"TS","level":"info","module":"docs","action":"doc.save","success":true,)"
       R"("message":"saved","pid":PID,"goRoutine":TID,"meta":{"a":2,"b":1}})"},
      {"unencodable", "info", {{"ratio", nan}, {"a", Json("x")}},
       {{"ratio", &nan}, {"a", std::string_view("x")}},
       R"({"ts":"TS","level":"error","module":"runtime","action":"logger.encode",)"
       R"("message":"failed to encode log event","meta":{"error":"json: unsupported value: NaN"}})"},
  };
  // Replaces the first match only, and std::string::replace throws if there is none. "TS" can't
  // hit the key before it, because the key is lower-case.
  auto replace = [](std::string s, std::string_view from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  for (const auto& c : cases) {
    std::string want = replace(c.want, "TS", core::FormatRFC3339Nano(kTs));
    // The fallback line has neither a process nor a thread id, so these two are filled in only
    // where the text asks for them.
    if (want.find("PID") != std::string::npos) {
      want = replace(replace(want, "PID", std::to_string(::getpid())), "TID",
                     std::to_string(ThisThread()));
    }
    // Both encoders are held against the same written-out text and not against each other, so a
    // mistake they shared would still show.
    EXPECT_EQ(Encode(c.level, c.fields), want) << c.label;
    EXPECT_EQ(EncodeEventViews(core::Context::Background(), kTs, c.level, "docs", "doc.save",
                               c.views, "", "saved", ""),
              want)
        << c.label;
  }
}

TEST(LoggerContextTest, RequestMetaGoesIntoTheContext) {
  const core::Context root = core::Context::Background();
  const core::Context ctx = ContextWithRequestMeta(root, "tr_given", "sess_a", "", "click");
  EXPECT_EQ(TraceIDFromContext(ctx), "tr_given");
  EXPECT_EQ(SessionIDFromContext(ctx), "sess_a");
  EXPECT_EQ(ClientModuleFromContext(ctx), "");
  EXPECT_EQ(ClientActionFromContext(ctx), "click");

  // Empty values keep what the parent carried; an empty trace id gets a new one.
  const core::Context child = ContextWithRequestMeta(ctx, "", "", "editor", "");
  const std::string trace = TraceIDFromContext(child);
  // The prefix "tr_" has 3 characters and 16 lower-case hex digits follow it.
  ASSERT_EQ(trace.size(), 3u + 16u);
  EXPECT_TRUE(trace.starts_with("tr_"));
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef", 3), std::string::npos) << trace;
  // Two calls without a trace id must not come up with the same one.
  EXPECT_NE(trace, TraceIDFromContext(ContextWithRequestMeta(root, "", "", "", "")));
  EXPECT_EQ(SessionIDFromContext(child), "sess_a");
  EXPECT_EQ(ClientModuleFromContext(child), "editor");
  EXPECT_EQ(ClientActionFromContext(child), "click");

  // Deriving ctx and child has left the context they started from unchanged.
  EXPECT_EQ(TraceIDFromContext(root), "");
  const std::string sess = NewSessionID();
  EXPECT_TRUE(sess.starts_with("sess_"));
  EXPECT_EQ(sess.size(), 5u + 16u);
}

TEST(LoggerFieldsTest, CopiesAreIndependent) {
  Fields base = {{"a", Json(1)}};
  const core::Error err = core::MakeError("disk full");
  // The error's text is added under "error" in a copy, so base keeps its single entry. A null
  // error adds nothing, and cloning a null gives an empty set of fields.
  Fields with = FieldsWithError(base, err);
  EXPECT_EQ(base.size(), 1u);
  EXPECT_EQ(std::get<Json>(with.at("error")), Json("disk full"));
  EXPECT_EQ(FieldsWithError(base, nullptr), base);
  EXPECT_TRUE(CloneFields(nullptr).empty());
}

TEST(LoggerPrefixTest, SanitizesTheAppName) {
  struct Case {
    std::string in, want;
  };
  // Outer spaces are trimmed, letters are lowered, and a space, underscore or dot inside turns
  // into a dash. A name with nothing left becomes "app".
  const std::vector<Case> cases = {
      {"Note Taker_2.0", "note-taker-2-0"},
      {"  Backend  ", "backend"},
      {"backend", "backend"},
      {"", "app"},
      {"   ", "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLogPrefix(c.in), c.want) << c.in;
}

// Logger lifecycle tests: standard output is captured, the clock is fixed.
class LoggerTest : public ::testing::Test {
 protected:
  // The clock is set before a test can call Init, so the log file's name and the timestamps both
  // come from kTs.
  void SetUp() override {
    SetClockForTest([] { return kTs; });
    ::testing::internal::CaptureStdout();
  }
  // Close comes first, so that lines still waiting end up in the capture and in a folder that
  // still exists; dir_ goes away only after this. The real clock returns once the logger has
  // stopped.
  void TearDown() override {
    (void)Close();
    stdout_ = ::testing::internal::GetCapturedStdout();
    SetClockForTest(nullptr);
  }
  // Flushes first, since a line still queued would be missing from the text. Reading a capture
  // also ends it, so a new one is started for the rest of the test and for TearDown, which expects
  // one to be running.
  std::string StopCapture() {
    Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }
  // The name of the day's first file, which has no index. It's built from kTs, the same time the
  // fixed clock gives the logger.
  fs::path TodayFile(std::string_view prefix = "backend") const {
    return dir_.path() / fmt::format("{}-{}.log", prefix, core::FormatLocalDate(kTs));
  }
  // The file once every line logged so far is written.
  std::string TodayText() const {
    Flush();
    return ReadFile(TodayFile());
  }

  TempDir dir_;
  std::string stdout_;
};

TEST_F(LoggerTest, WritesEachLineToStdoutAndTheFileOnlyWhileOpen) {
  const core::Context ctx = core::Context::Background();
  // There is no output before Init, so this line is dropped and not kept for later.
  Info(ctx, "boot", "before.init", "", {}, "lost");

  ASSERT_TRUE(Init({"backend", "v9", dir_.path(), 0}).has_value());
  // Init itself opens the file, before a line is logged.
  EXPECT_TRUE(fs::exists(TodayFile()));
  Info(ctx, "boot", "process.start", "begin", {{"port", Json(4000)}}, "hello");
  Warn(ctx, "boot", "second", "", {}, "two");
  ASSERT_TRUE(Close().has_value());
  Error(ctx, "boot", "after.close", "", {}, "lost too");
  // Closing a logger that is already closed succeeds as well.
  EXPECT_TRUE(Close().has_value());

  const std::string out = StopCapture();
  const std::string file = TodayText();
  // Both destinations get the same bytes, including the newline at the end of each line.
  EXPECT_EQ(out, file);
  const auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_TRUE(file.ends_with("}\n"));
  const Json first = Parse(lines[0]);
  EXPECT_EQ(first["action"], "process.start");
  EXPECT_EQ(first["stage"], "begin");
  EXPECT_EQ(first["version"], "v9");
  EXPECT_EQ(first["meta"], (Json{{"port", 4000}}));
  EXPECT_EQ(Parse(lines[1])["level"], "warn");
}

// A batch holds its lines back until it ends, then writes them in their order; a nested
// batch ends nothing; a fatal line does not wait.
TEST_F(LoggerTest, ABatchWritesItsLinesTogetherWhenItEnds) {
  const core::Context ctx = core::Context::Background();
  ASSERT_TRUE(Init({"backend", "v9", dir_.path(), 0}).has_value());
  {
    LineBatch batch;
    Info(ctx, "api", "http.request", "start", {}, "one");
    {
      LineBatch inner;
      Warn(ctx, "api", "inner", "", {}, "two");
    }
    // Fatal only names the level: the process goes on. This line passes "one" and "two", which are
    // still held in the batch.
    Fatal(ctx, "api", "fatal.now", "", {}, "three");
    // TodayText flushes, so this also shows that Flush doesn't release the lines a batch is
    // holding.
    EXPECT_EQ(Lines(TodayText()).size(), 1u);  // only the fatal line so far
    Info(ctx, "api", "http.request", "finish", {}, "four");
  }
  const std::string out = StopCapture();
  const std::string file = TodayText();
  EXPECT_EQ(out, file);
  std::vector<std::string> actions;
  for (const auto& line : Lines(file)) actions.push_back(Parse(line)["action"]);
  // Lines of the inner batch take their place among those of the outer one: "one", "two" and
  // "four" follow the fatal line.
  EXPECT_EQ(actions, (std::vector<std::string>{"fatal.now", "http.request", "inner", "http.request"}));
}

TEST_F(LoggerTest, AppliesDefaultsAndNamesFilesAfterTheApp) {
  const fs::path old_cwd = fs::current_path();
  // The default folder is the relative path data/logs, so the working directory is moved to keep
  // the files inside the temporary folder.
  fs::current_path(dir_.path());
  auto st = Init({});
  // Goes back before the assertion, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const fs::path want = dir_.path() / "data" / "logs" /
                        fmt::format("tarnwick-backend-{}.log", core::FormatLocalDate(kTs));
  EXPECT_TRUE(fs::exists(want)) << want;

  // A second Init without a Close in between is accepted and opens a file under the new name. Both
  // missing folder levels are created.
  ASSERT_TRUE(Init({"Note Taker_2.0", "", dir_.path() / "a" / "b", 0}).has_value());
  EXPECT_TRUE(fs::exists(dir_.path() / "a" / "b" /
                         fmt::format("note-taker-2-0-{}.log", core::FormatLocalDate(kTs))));
}

TEST_F(LoggerTest, InitFailsWhenTheFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the path fails whatever
  // rights the user has.
  tarnwick::testing::WriteFile(dir_.path() / "blocker", "x");
  auto st = Init({"backend", "", dir_.path() / "blocker" / "logs", 0});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().text().empty());
  // Without an output nothing is written, and nothing fails.
  Info(core::Context::Background(), "m", "a", "", {}, "x");
  EXPECT_EQ(StopCapture(), "");
}

// A standard output that is gone (reader closed, or the descriptor closed) must not
// keep lines from the file nor end the process.
TEST_F(LoggerTest, AFailingStdoutDoesNotStopTheFile) {
  ASSERT_TRUE(Init({"backend", "", dir_.path(), 0}).has_value());
  (void)StopCapture();
  // Text still in stdio's buffer would otherwise be written later into whatever descriptor 1 has
  // become.
  std::fflush(stdout);

  for (const std::string kind : {"broken pipe", "closed"}) {
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // With the read end closed, a write fails with EPIPE and raises SIGPIPE, which by default ends
    // the process. With descriptor 1 closed, the write fails with EBADF.
    if (kind == "broken pipe") {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
      ::close(fds[1]);
    } else {
      ::close(STDOUT_FILENO);
    }
    Info(core::Context::Background(), "m", "stdout." + std::string(kind == "closed" ? "closed" : "pipe"),
         "", {}, kind);
    // The line has to be written while standard output is still broken. After the restore it would
    // go through normally and the failure wouldn't be tried.
    Flush();
    ASSERT_GE(::dup2(saved, STDOUT_FILENO), 0);
    ::close(saved);
  }

  const auto lines = Lines(TodayText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0])["action"], "stdout.pipe");
  EXPECT_EQ(Parse(lines[1])["action"], "stdout.closed");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  ASSERT_TRUE(Init({"backend", "", dir_.path(), 0}).has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Pads each line well past 300 bytes, so that pieces of two lines mixed together would be likely
  // to break the JSON or the count.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Info(core::Context::Background(), "m", "a", "", {{"t", Json(t)}, {"i", Json(i)}, {"p", Json(payload)}},
             "line");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Close writes out what is still queued, so the file is complete when it's read.
  ASSERT_TRUE(Close().has_value());

  const auto lines = Lines(TodayText());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Each thread's lines come out in the order it logged them.
  std::map<int64_t, int> per_thread;
  // Lines from different threads may come in any order, so they are sorted out by thread id. A new
  // map entry starts at 0, which makes n the index expected next from that thread.
  for (const auto& l : lines) {
    const Json j = Parse(l);
    ASSERT_TRUE(j.is_object()) << l;
    int& n = per_thread[j["goRoutine"].get<int64_t>()];
    ASSERT_EQ(j["meta"]["i"], n) << l.substr(0, 200);
    ++n;
  }
  EXPECT_EQ(per_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [tid, n] : per_thread) EXPECT_EQ(n, kLines) << tid;
}

// Standard output that takes nothing for a while (a pipe nobody reads) holds up no logger
// while the backlog stays within its bound, which is well past a few megabytes; once it
// is read again every line comes out, in order, to both destinations.
TEST_F(LoggerTest, AStalledStdoutHoldsUpNoLoggerAndLosesNoLine) {
  ASSERT_TRUE(Init({"backend", "", dir_.path(), 0}).has_value());
  (void)StopCapture();
  // As in the test above, buffered stdio text must not get into the pipe, where it would count as
  // log lines.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Descriptor 1 is now the pipe's write end, and the spare copy is closed next. That leaves one
  // writer, so that restoring standard output later gives the reader its end of file.
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);

  // 16384 lines with 1000 bytes of payload each are far more than a pipe holds, so writing to it
  // stalls early and the rest has to wait in the logger.
  constexpr int kLines = 16 * 1024;  // about 17 MiB
  const std::string payload(1000, 'x');
  // Logging runs on a thread of its own so that the wait below can time out; a logger that blocked
  // here would otherwise hang the test.
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      Info(core::Context::Background(), "m", "a", "", {{"i", Json(i)}, {"p", Json(payload)}}, "line");
    }
  });
  // Taken before the reader starts, while nothing has drained the pipe. It's checked only after
  // the cleanup, so a failure still restores standard output and joins the reader.
  const bool returned = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Read from here on in any case, so that the writer gets through.
  std::string piped;
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) piped.append(buf, static_cast<std::size_t>(n));
  });
  logged.wait();
  // Flushing before the restore makes sure the whole backlog goes into the pipe and none of it
  // into the restored output.
  Flush();
  ASSERT_GE(::dup2(saved, STDOUT_FILENO), 0);  // the pipe's last writer goes: the reader ends
  ::close(saved);
  // The reader appends to piped without a lock, so the text may be looked at only after the join.
  reader.join();
  ::close(fds[0]);

  EXPECT_TRUE(returned) << "a logger waited for standard output";
  const auto lines = Lines(piped);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  // One thread logged them all, so line i must carry the index i: a lost, doubled or swapped line
  // shows up at its place.
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(Parse(lines[i])["meta"]["i"], i);
  EXPECT_EQ(piped, TodayText());
}

}  // namespace
}  // namespace tarnwick::observability
