// POST /api/ocr/recognize over HTTP: the local path through a stand-in OCR core and
// through the core this build makes, the vision path through a fake chat endpoint, the
// error replies, and no temporary folder left behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base64.h"
#include "ocr/ocr_plugins.h"
#include "plugin_test_util.h"
#include "support/fake_endpoint.h"
#include "support/scoped_env.h"
#include "text_image.h"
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

// Posts images to the recognize route from a temporary working directory, where the route looks
// for the local OCR core under plugins/ocr. FakeCore puts a shell script in that place, and a
// later call replaces it, so one test can go through several behaviours. A request with full "ai"
// settings goes to a fake chat endpoint instead. After local runs and refused requests, Leftovers
// shows whether the temporary folders are gone.
class OCRRecognizeTest : public testing::WorkspaceTest {
 protected:
  std::vector<std::string> Leftovers() { return tmp_.Leftovers(); }
  fs::path CoreDir() { return cwd_.path() / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName(); }
  // A stand-in core that notes its arguments and prints `output`.
  void FakeCore(const std::string& output) {
    fs::create_directories(CoreDir());
    // Each argument gets its own line, and the file is overwritten on each run, so it describes
    // the latest call. `output` is appended as shell code, which is why callers pass echo, sleep
    // or touch commands.
    WriteScript(CoreDir() / "ocr-core", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                            (cwd_.path() / "args").string() + "'\n" + output);
  }
  Reply Recognize(const core::Json& body) { return Call("POST", "/api/ocr/recognize", body); }

  ScopedWorkingDir cwd_;
  testing::ScopedTempDir tmp_;
  // Clears the settings for the length of a test, so that values from the surrounding environment
  // cannot change the engine or the timeout.
  ScopedEnv ocr_engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  ScopedEnv ocr_timeout_{"TARNWICK_OCR_TIMEOUT", std::nullopt};
  ScopedEnv ocr_timeout_ms_{"TARNWICK_OCR_TIMEOUT_MS", std::nullopt};
};

TEST_F(OCRRecognizeTest, LocalCoreAnswersTextAndItems) {
  const std::string png = tarnwick::testing::TextPNG({"x"}, 60, 20);
  // No core has been installed yet, so the error names the place where it was expected.
  auto missing = Recognize({{"image", core::Base64Encode(png)}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, (core::Json{{"ok", false},
                                      {"error", "paddleocr-ncnn OCR runtime not found; expected plugins/ocr/paddleocr-ncnn/" +
                                                    ocr::ocrPlatformName() + "/ocr-core"}}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // The JSON sits between ordinary log lines, which the route has to skip. The blocks cover padded
  // text, "score" in one and "confidence" in the other, and a blank text that must be dropped.
  FakeCore("echo 'loading models'\necho '{\"blocks\":[{\"text\":\" world \",\"box\":[[60,0],[100,0],[100,20],[60,20]],"
           "\"score\":0.8},{\"text\":\"hello\",\"box\":[[0,0],[50,0],[50,20],[0,20]],\"confidence\":0.9},"
           "{\"text\":\"  \"}]}'\necho 'done'\n");
  auto r = Recognize({{"image", "data:image/png;base64," + core::Base64Encode(png)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Items keep the core's order, and the one confidence given fills both fields. x and y are the
  // centre of the box: (60 + 100) / 2 = 80 for "world", 25 for "hello", both at height 10. The
  // joined text goes by position instead, hence "hello world".
  const core::Json items = core::Json::array(
      {{{"text", "world"}, {"confidence", 0.8}, {"score", 0.8}, {"box", {{60, 0}, {100, 0}, {100, 20}, {60, 20}}},
        {"x", 80}, {"y", 10}},
       {{"text", "hello"}, {"confidence", 0.9}, {"score", 0.9}, {"box", {{0, 0}, {50, 0}, {50, 20}, {0, 20}}},
        {"x", 25}, {"y", 10}}});
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "paddleocr-ncnn"}, {"text", "hello world"},
                                {"blocks", items}, {"items", items}}));
  // A PNG goes to the core re-encoded as JPEG; what the reader does not know goes as it came.
  const std::string args = ReadFile(cwd_.path() / "args");
  EXPECT_TRUE(args.starts_with("--image\n" + tmp_.path().string() + "/tarnwick-ocr-")) << args;
  EXPECT_TRUE(args.ends_with("/selection.jpg\n--lang\nch\n--json\n")) << args;
  ASSERT_EQ(Recognize({{"image", core::Base64Encode("RIFF....WEBPVP8 ")}}).status, 200);
  EXPECT_TRUE(ReadFile(cwd_.path() / "args").ends_with("/selection.png\n--lang\nch\n--json\n"));

  FakeCore("echo '{\"blocks\":[]}'\n");
  // An "ai" object with nothing but a base URL does not select the vision path, so the local core
  // still answers. Finding no blocks is a success with empty text.
  r = Recognize({{"image", core::Base64Encode("x")}, {"ai", {{"baseUrl", "http://127.0.0.1:1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "paddleocr-ncnn"}, {"text", ""},
                                {"blocks", core::Json::array()}, {"items", core::Json::array()}}));

  // Overrides the cleared variable for the rest of the test; 2000 ms shows up as "2s" in the
  // error.
  ScopedEnv limit("TARNWICK_OCR_TIMEOUT_MS", "2000");
  // exec makes the sleep take over the script's process, so ending the core on timeout ends the
  // sleep too.
  FakeCore("exec sleep 10\n");
  r = Recognize({{"image", core::Base64Encode("x")}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", "OCR timed out after 2s"}}));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OCRRecognizeTest, BadRequestsAnswer400) {
  // The second case lacks ";base64", the third has padding in the middle, and the last is one byte
  // over 20 MiB.
  struct Case {
    core::Json body;
    std::string error;
  } cases[] = {
      {{{"image", ""}}, "image is required"},
      {{{"image", "data:image/png,aGVsbG8="}}, "invalid base64 image"},
      {{{"image", "a=b"}}, "invalid base64 image"},
      {{{"image", core::Base64Encode(std::string((20u << 20) + 1, 'a'))}}, "image is too large: 20971521 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Recognize(c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", c.error}})) << c.error;
  }
  // A body that is not an object and an image that is not a string are bad requests too, not
  // server errors.
  EXPECT_EQ(Recognize(core::Json::array()).status, 400);
  EXPECT_EQ(Recognize({{"image", 1}}).status, 400);
  // Exactly 20 MiB is taken (and fails further on only for want of a core).
  EXPECT_EQ(Recognize({{"image", core::Base64Encode(std::string(20u << 20, 'a'))}}).status, 500);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(OCRRecognizeTest, VisionModelPath) {
  // The endpoint's handler captures this by reference, so changing it later turns the same
  // endpoint from working to failing.
  int status = 200;
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    c.Reply(status, "application/json",
            status == 200 ? R"({"choices":[{"message":{"content":"  line one  \r\n\r\n\r\n\r\n  line two\t"}}]})"
                          : R"({"error":"down"})");
  });
  // This core would work if started, and leaves the file "ran" behind as a trace, so the last
  // check can tell that it never was.
  FakeCore("touch '" + (cwd_.path() / "ran").string() + "'\necho '{\"blocks\":[]}'\n");
  const core::Json ai = {{"provider", "openai"}, {"baseUrl", ep.URL()}, {"model", "m"}};
  const std::string image = "data:image/png;base64," + core::Base64Encode("png");
  auto r = Recognize({{"image", image}, {"ai", ai}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The model's answer is tidied: line ends become "\n", each line loses its outer blanks, and the
  // run of four line breaks shrinks to a single empty line.
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"engine", "ai-ocr"}, {"text", "line one\n\nline two"},
                                {"blocks", core::Json::array()}, {"items", core::Json::array()}}));
  // The image reaches the model as the same data URL that the client sent.
  EXPECT_NE(ep.Requests().at(0).body.find(image), std::string::npos);

  status = 500;
  // A failing model answers 502 and still names the engine, rather than falling back to the local
  // core.
  r = Recognize({{"image", image}, {"ai", ai}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["engine"], "ai-ocr");
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(cwd_.path() / "ran")) << "the local core must not be tried";
}

TEST_F(OCRRecognizeTest, TheBuiltCoreReadsEnglishAndChinese) {
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  // Without the build directory the test fails instead of being skipped.
  ASSERT_NE(build, nullptr);
  const fs::path built = fs::path(build) / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName() / "ocr-core";
  ASSERT_TRUE(fs::exists(built)) << built;
  fs::create_directories(CoreDir());
  // The real core is copied to where the route searches, in the temporary working directory.
  fs::copy_file(built, CoreDir() / "ocr-core");

  const std::string png = tarnwick::testing::TextPNG({"Quiet harbour lights", "中文识别测试"}, 900);
  auto r = Recognize({{"image", core::Base64Encode(png)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["engine"], "paddleocr-ncnn");
  // Text on separate lines is joined with a newline, where blocks side by side were joined with a
  // space; each line makes one item.
  EXPECT_EQ(r.body["text"], "Quiet harbour lights\n中文识别测试");
  EXPECT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::api
