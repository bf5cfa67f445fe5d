// The correction and formula routes over HTTP: the local speech and LaTeX rules, the
// online path through a fake endpoint, the formula engine and the OCR core as stand-in
// programs, the error replies, and no temporary folder left behind.
#include <gtest/gtest.h>

#include "api/ai/ai_media.h"
#include "ocr/ocr_plugins.h"
#include "core/base64.h"
#include "plugin_test_util.h"
#include "support/fake_endpoint.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::ReadFile;
using tarnwick::testing::ScopedEnv;
using testing::ScopedWorkingDir;
using testing::WriteScript;

// Two tests call the local text rules directly, and the others post to the routes of a running
// server. The "ai" object in a body decides the path: complete settings send the work to the
// remote endpoint, otherwise the local rules or a local program answer. For the formula route the
// mode then picks the program, the OCR core for tables and the configured command for formulas.
// Shell scripts play these programs and write their arguments and input to files that the tests
// read back. Remote failures answer 502, while local programs that fail or cannot be used answer
// 500 or 501.
TEST(SpeechRulesTest, NormalizeSpeechText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"你好 ， 世界 。", "你好，世界。"},
      {"  a \t\t b   c  ", "a b c"},
      {"one , two . three ? four !", "one, two. three? four!"},
      {"a, b", "a, b"},  // a blank after an ASCII comma stays
      {"好 ！ 是 ？ 对", "好！是？对"},
      {"line one \n  line two", "line one \n line two"},
      {"", ""},
  };
  // Full-width marks lose the blanks on both sides, ASCII marks just the one before: "one , two"
  // becomes "one, two". Runs of blanks shrink to one within a line, but the line break stays.
  for (const auto& c : cases) EXPECT_EQ(normalizeSpeechText(c.in), c.want) << c.in;
}

// Dollar signs go from both ends in any number and need not balance: "$$x" gives "x" and a lone
// "$" gives nothing. In "\$5" the text starts with the backslash, so the sign behind it is kept.
TEST(SpeechRulesTest, NormalizeLatex) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$$ x^2 + 1 $$", "x^2 + 1"}, {"$$$x$$$", "x"}, {"$", ""}, {"  $a$ ", "a"},
      {"x", "x"},                   {"$$x", "x"},     {"\\$5", "\\$5"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLatex(c.in), c.want) << c.in;
}

class AIMediaTest : public testing::WorkspaceTest {
 protected:
  std::vector<std::string> Leftovers() { return tmp_.Leftovers(); }
  // The base URL and model are filled in, so these settings count as configured even with the
  // default empty key. Tests can therefore reach the online path without one.
  core::Json Online(const FakeEndpoint& ep, std::string key = "") {
    return {{"provider", "openai"}, {"baseUrl", ep.URL()}, {"apiKey", key}, {"model", "m"}};
  }

  // The OCR core is looked up under the working directory, so each test gets a folder of its own
  // to put plug-ins in.
  ScopedWorkingDir cwd_;
  // Tests ask Leftovers() at the end whether the folder made for the image has been removed.
  testing::ScopedTempDir tmp_;
  // These four settings could come from the machine running the tests and change the engine or the
  // time limit. Members are built before gtest calls SetUp, so they already hold there.
  ScopedEnv ocr_engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  ScopedEnv latex_cmd_{"TARNWICK_RAPID_LATEX_OCR_CMD", std::nullopt};
  ScopedEnv ocr_timeout_{"TARNWICK_OCR_TIMEOUT", std::nullopt};
  ScopedEnv ocr_timeout_ms_{"TARNWICK_OCR_TIMEOUT_MS", std::nullopt};
};

TEST_F(AIMediaTest, CorrectionsLocally) {
  auto speech = Call("POST", "/api/ai/correct-speech", {{"text", " 你好 ， 世界 。 "}});
  ASSERT_EQ(speech.status, 200) << speech.body;
  // The whole body is compared, so an added field fails too. The result appears under two names,
  // the plain one and the "corrected" one.
  EXPECT_EQ(speech.body, (core::Json{{"ok", true}, {"text", "你好，世界。"}, {"correctedText", "你好，世界。"},
                                     {"engine", "local-correction"}}));
  // A half setting (no model) is not configured: the local rules answer.
  auto latex = Call("POST", "/api/ai/correct-latex",
                    {{"latex", "$$ \\frac{a}{b} $$"}, {"ai", {{"baseUrl", "http://127.0.0.1:1"}, {"model", " "}}}});
  ASSERT_EQ(latex.status, 200) << latex.body;
  EXPECT_EQ(latex.body, (core::Json{{"ok", true}, {"latex", "\\frac{a}{b}"}, {"correctedLatex", "\\frac{a}{b}"},
                                    {"engine", "local-correction"}}));
  EXPECT_EQ(Call("POST", "/api/ai/correct-speech", core::Json{{"text", ""}}).body["text"], "");
  // A wrong JSON type is a bad request, not a missing value: a number as text, a string as the
  // settings, an array as the whole body. An empty text, in contrast, is valid and comes back
  // empty.
  EXPECT_EQ(Call("POST", "/api/ai/correct-speech", core::Json{{"text", 1}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/ai/correct-latex", core::Json{{"latex", "x"}, {"ai", "x"}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/ocr/formula", core::Json::array()).status, 400);
}

TEST_F(AIMediaTest, CorrectionsOnline) {
  // The handler captures this by reference, so setting it to 401 further down changes the later
  // replies.
  int status = 200;
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    c.Reply(status, "application/json", status == 200 ? R"({"choices":[{"message":{"content":"```\n你好，世界。\n```"}}]})"
                                                      : R"({"error":"unauthorized"})");
  });
  auto r = Call("POST", "/api/ai/correct-speech", {{"text", "你好 ， 世界"}, {"context", " 问候 "}, {"ai", Online(ep)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The remote answer arrived inside a fence, which is stripped before it reaches the reply.
  EXPECT_EQ(r.body["text"], "你好，世界。");
  EXPECT_EQ(r.body["engine"], "ai-correction");
  const core::Json sent = core::ParseJSON(ep.Requests().at(0).body).value();
  EXPECT_EQ(sent["temperature"], 0);
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("你是中文语音转文字纠错器。"));
  // The local rules run before the text is sent: the blanks around the comma are already gone. The
  // context is trimmed too.
  EXPECT_EQ(sent["messages"][1]["content"], "上下文：\n问候\n\n原始 ASR 文本：\n你好，世界");

  status = 401;
  struct Case {
    const char* route;
    const char* key;
    const char* want;
  } cases[] = {{"/api/ai/correct-speech", "", "没有 K"}, {"/api/ai/correct-latex", "k", "无效"}};
  for (const auto& c : cases) {
    // The body carries both "text" and "latex", so one body fits either route and the rows differ
    // only in route and key.
    auto fail = Call("POST", c.route, {{"text", "x"}, {"latex", "x"}, {"ai", Online(ep, c.key)}});
    EXPECT_EQ(fail.status, 502) << c.route;
    // The caller gets the short message; the remote's own error body is not passed on.
    EXPECT_EQ(fail.body, (core::Json{{"ok", false}, {"error", c.want}, {"engine", "ai-correction"}})) << c.route;
  }
}

TEST_F(AIMediaTest, FormulaOnline) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) {
    c.Reply(200, "application/json", R"({"choices":[{"message":{"content":"| a | b |\n|---|---|\n| 1 | 2 |"}}]})");
  });
  const std::string image = "data:image/jpeg;base64," + core::Base64Encode("jpeg");
  // " TABLE" checks that the mode is trimmed and compared without regard to case.
  auto r = Call("POST", "/api/ocr/formula", {{"image", image}, {"mode", " TABLE"}, {"ai", Online(ep)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The table is Markdown, yet it comes back under "latex" like any other result of this route.
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "ai-formula-ocr"}, {"latex", "| a | b |\n|---|---|\n| 1 | 2 |"}}));
  const core::Json sent = core::ParseJSON(ep.Requests().at(0).body).value();
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("你是表格 OCR 引擎。"));
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"], image);

  // The route treats "text" as a formula request, although the recognition function has a prompt
  // of its own for that mode.
  Call("POST", "/api/ocr/formula", {{"image", image}, {"mode", "text"}, {"ai", Online(ep)}});
  EXPECT_TRUE(core::ParseJSON(ep.Requests().at(1).body).value()["messages"][0]["content"].get<std::string>().starts_with(
      "你是数学公式 OCR 引擎。"));

  // A missing image: online it is a failed recognition, locally a bad request.
  auto online = Call("POST", "/api/ocr/formula", {{"image", ""}, {"ai", Online(ep, "k")}});
  EXPECT_EQ(online.status, 502);
  // This is the general message, since the error is about the image and names neither a key nor
  // the network.
  EXPECT_EQ(online.body, (core::Json{{"ok", false}, {"error", "联网失败"}, {"engine", "ai-formula-ocr"}}));
  auto local = Call("POST", "/api/ocr/formula", {{"image", ""}});
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.body, (core::Json{{"ok", false}, {"error", "image is required"}}));
  // Still the two requests from above: the missing image was noticed before anything was sent.
  EXPECT_EQ(ep.Requests().size(), 2u);
}

TEST_F(AIMediaTest, FormulaThroughTheLocalEngine) {
  const fs::path engine = cwd_.path() / "latex-ocr.sh";
  const fs::path seen = cwd_.path() / "seen";
  // Both fields are present to show that "latex" wins over "text". Its dollar signs are stripped
  // and the confidence is passed through.
  std::string answer = R"({"latex":"$$x^2$$","text":"ignored","confidence":0.93})";
  auto install = [&](const std::string& line) {
    // The script lists its arguments, copies the file named by the second one, then prints a line
    // of noise before the answer. The answer stands in single quotes so that the shell does not
    // replace "$$" with its process number; it must hold no single quote itself.
    WriteScript(engine, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (cwd_.path() / "args").string() +
                            "'\ncat \"$2\" > '" + seen.string() + "'\necho 'warming up'\necho '" + line + "'\n");
  };
  install(answer);
  // The setting holds a program and its argument, so it has to be split into words before it is
  // run.
  ScopedEnv cmd("TARNWICK_RAPID_LATEX_OCR_CMD", "sh " + engine.string());
  // A JPEG is handed over under the one file name the engines expect.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg body";
  auto r = Call("POST", "/api/ocr/formula", {{"image", "data:image/jpeg;base64," + core::Base64Encode(jpeg)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "rapid-latex-ocr"}, {"latex", "x^2"}, {"confidence", 0.93}}));
  EXPECT_EQ(ReadFile(seen), jpeg);
  const std::string args = ReadFile(cwd_.path() / "args");
  // The folder name ends in a part that changes, so the start and the end of the argument list are
  // checked separately.
  EXPECT_TRUE(args.starts_with("--image\n" + tmp_.path().string() + "/tarnwick-formula-ocr-")) << args;
  EXPECT_TRUE(args.ends_with("/formula.png\n--json\n")) << args;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // Without "latex" the "text" field is used, and with no confidence in the answer the reply
  // leaves that field out.
  install(R"({"text":"$y$"})");
  r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "formula"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "rapid-latex-ocr"}, {"latex", "y"}}));

  WriteScript(engine, "echo 'model missing' >&2\nexit 3\n");
  r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}});
  EXPECT_EQ(r.status, 500);
  // The message joins the exit status with what the program wrote to standard error.
  EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", "engine failed: exit status 3: model missing"},
                                {"engine", "rapid-latex-ocr"}}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// No command is set here, which answers 501; a command that runs and fails answers 500.
TEST_F(AIMediaTest, FormulaWithoutAnEngine) {
  auto r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", "rapid-latex-ocr command is not configured"},
                                {"engine", "rapid-latex-ocr"}}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(AIMediaTest, TableThroughTheOCRCore) {
  auto r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "table"}});
  // Nothing is installed yet. A missing core answers 500, unlike the missing formula command, and
  // the message names the expected path.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (core::Json{{"ok", false},
                                {"error", "paddleocr-ncnn OCR runtime not found; expected plugins/ocr/paddleocr-ncnn/" +
                                              ocr::ocrPlatformName() + "/ocr-core"},
                                {"engine", "local-ocr-table"}}));

  const fs::path core_dir = cwd_.path() / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName();
  fs::create_directories(core_dir);
  // The blocks come out of order on purpose. "b" starts at x 60 and "a" at x 0 on the same height,
  // so they read "a b"; "c" at y 40 starts a new line. The second "a" lies inside the first with
  // confidence 0.3 and must not appear, nor must the blank block. A missing score, as on "c", does
  // not drop a block.
  const std::string items =
      R"({"blocks":[{"text":"b","box":[[60,0],[90,0],[90,20],[60,20]],"score":0.8},)"
      R"({"text":"  a ","box":[[0,0],[40,0],[40,20],[0,20]],"confidence":0.9},)"
      R"({"text":"a","box":[[1,1],[39,1],[39,19],[1,19]],"confidence":0.3},)"
      R"({"text":"c","box":[[0,40],[40,40],[40,60],[0,60]]},{"text":"  "}]})";
  WriteScript(core_dir / "ocr-core", "pwd > '" + (cwd_.path() / "cwd").string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                         (cwd_.path() / "args").string() + "'\necho 'loading'\necho '" + items + "'\n");
  r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "table"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "local-ocr-table"}, {"latex", "a b\nc"}}));
  // The core runs in its own folder. canonical resolves any links in the temporary path so that it
  // can match what pwd printed.
  EXPECT_EQ(ReadFile(cwd_.path() / "cwd"), fs::canonical(core_dir).string() + "\n");
  const std::string args = ReadFile(cwd_.path() / "args");
  // The image path is absolute, as it must be for a program started in another folder.
  EXPECT_TRUE(args.starts_with("--image\n/")) << args;
  EXPECT_TRUE(args.ends_with("/formula.png\n--lang\nch\n--json\n")) << args;

  // A core that anyone may rewrite is not run.
  ::chmod((core_dir / "ocr-core").c_str(), 0777);
  EXPECT_EQ(Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "table"}}).status, 500);
  ::chmod((core_dir / "ocr-core").c_str(), 0755);

  WriteScript(core_dir / "ocr-core", "head -c 5000 /dev/zero | tr '\\0' x\nexit 1\n");
  r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "table"}});
  EXPECT_EQ(r.status, 500);
  // The script writes 5000 letters to standard output and nothing to standard error, so the
  // message falls back to the output and is cut to 1200 characters plus dots.
  EXPECT_EQ(r.body["error"], "OCR failed: exit status 1: " + std::string(1200, 'x') + "...");

  ScopedEnv limit("TARNWICK_OCR_TIMEOUT_MS", "2000");
  // exec makes sleep the started process itself, so stopping it leaves no child that keeps the
  // output open.
  WriteScript(core_dir / "ocr-core", "exec sleep 10\n");
  r = Call("POST", "/api/ocr/formula", {{"image", core::Base64Encode("png")}, {"mode", "table"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "OCR timed out after 2s");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(AIMediaTest, DeeplyNestedBodiesAnswer400) {
  std::string deep;
  // The 100000 levels are never closed, so the text would be a syntax error anyway. That is why
  // the message is checked as well as the status: the depth limit has to stop the parser first.
  for (int i = 0; i < 100000; ++i) deep += R"({"ai":)";
  for (const char* route : {"/api/ai/correct-speech", "/api/ai/correct-latex", "/api/ocr/formula", "/api/translate"}) {
    tarnwick::testing::HttpRequest r;
    r.method = "POST";
    r.target = route;
    r.body = deep;
    r.headers.push_back({"Content-Type", "application/json"});
    auto res = tarnwick::testing::Send("127.0.0.1", server_->port(), r);
    EXPECT_EQ(res.status, 400) << route << ": " << res.body;
    EXPECT_NE(res.body.find("nesting deeper than"), std::string::npos) << route << ": " << res.body;
  }
}

}  // namespace
}  // namespace tarnwick::api
