/*
 * Checks how recordings are decoded from base64, uploaded as assets and turned into text by an
 * external speech engine. The decoder is called directly, while the routes are driven by requests
 * from a fixture. In place of the real engine a shell script is named in TARNWICK_SHERPA_ASR_CMD;
 * it writes its arguments and the audio it was given into the working directory, and the tests
 * read them back once the reply has come. A test that needs an engine must install the script
 * before its request, and each run overwrites what the last one recorded.
 */
#include "api/ai/speech.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "filesys/assets/asset_store.h"
#include "plugin_test_util.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::testing::ReadFile;
using tarnwick::testing::ScopedEnv;
using testing::ScopedWorkingDir;
using testing::WaitPIDWritten;
using testing::WaitProcessGone;
using testing::WriteScript;

TEST(DecodeBase64Payload, DataURLsLimitsAndErrors) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // "aGVsbG8=" is "hello". Outer spaces are ignored, and a data URL with nothing after its comma
  // counts as missing audio, not as bad base64.
  const Case cases[] = {
      {"  aGVsbG8=  ", "hello", true},
      {"data:audio/webm;base64,aGVsbG8=", "hello", true},
      {"data:audio/webm,aGVsbG8=", "invalid base64 audio", false},  // header without base64
      {"   ", "audio is required", false},
      {"data:;base64,", "audio is required", false},
      {"not base64!", "invalid base64 audio", false},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64Payload(c.text, 100, "audio");
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // want is read by the value of ok; the ASSERT above it keeps *got and got.error() from being
    // used on the wrong kind of result.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.text;
  }
  // The limit is inclusive and counts decoded bytes: the 8 characters hold 5 bytes, so a limit of
  // 5 passes and 4 fails.
  EXPECT_TRUE(decodeBase64Payload("aGVsbG8=", 5, "audio"));
  auto big = decodeBase64Payload("aGVsbG8=", 4, "audio");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "audio is too large: 5 bytes");
}

// 80 * 1024 * 1024 is 83886080, so one more byte gives the 83886081 in the message.
TEST(DecodeBase64Payload, AcceptsExactlyEightyMebibytes) {
  std::string bytes(kMaxAudioBytes, 'a');
  EXPECT_TRUE(decodeBase64Payload(core::Base64Encode(bytes), kMaxAudioBytes, "audio"));
  bytes.push_back('a');
  auto over = decodeBase64Payload(core::Base64Encode(bytes), kMaxAudioBytes, "audio");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "audio is too large: 83886081 bytes");
}

class SpeechRouteTest : public testing::WorkspaceTest {
 protected:
  // A stand-in engine that records its arguments and the audio it got, then answers.
  void InstallEngine(const std::string& answer_lines, int status = 0) {
    engine_ = cwd_.path() / "fake-asr";
    // The engine is run with --audio, the file and --json, so "$2" is the audio file. It is copied
    // before answering because uploaded base64 audio is deleted by the time the reply arrives.
    // Arguments go one per line, which keeps a name with spaces whole. The exit line is appended
    // directly, so answer_lines must end with a newline.
    WriteScript(engine_,
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (cwd_.path() / "args").string() + "'\n"
                "cat \"$2\" > '" + (cwd_.path() / "audio").string() + "'\n" +
                answer_lines + "exit " + std::to_string(status) + "\n");
    env_.emplace("TARNWICK_SHERPA_ASR_CMD", "sh " + engine_.string());
  }
  std::vector<std::string> EngineArgs() {
    std::vector<std::string> out;
    std::string all = ReadFile(cwd_.path() / "args");
    // Each argument ends at its newline; text after the last newline would be dropped.
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(all.substr(pos, nl - pos));
    }
    return out;
  }
  std::string UploadAudio(const std::string& bytes, const std::string& name) {
    auto r = Call("POST", "/api/audio/upload", {{"data", core::Base64Encode(bytes)}, {"name", name}});
    // EXPECT rather than ASSERT, since ASSERT returns no value and can't be used in a function
    // that returns a string.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("audioId", "");
  }

  ScopedWorkingDir cwd_;
  // Clears any engine command set on the machine running the tests, so a test that installs none
  // gets the missing-engine answer. Declared before env_, it is destroyed after it, which undoes
  // the two settings in reverse order.
  ScopedEnv no_env_{"TARNWICK_SHERPA_ASR_CMD", std::nullopt};
  std::optional<ScopedEnv> env_;
  fs::path engine_;
};

TEST_F(SpeechRouteTest, UploadStoresTheRecordingAsAnAsset) {
  auto r = Call("POST", "/api/audio/upload",
                {{"data", "data:audio/webm;base64," + core::Base64Encode("RIFFdata")},
                 {"name", "  "}, {"docId", "doc-1"}, {"duration", 2.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body["audioId"];
  EXPECT_EQ(r.body["url"], "/api/assets/" + id);
  // The blank name gives way to recording.webm, which the id carries after a prefix and a dash.
  EXPECT_TRUE(id.ends_with("-recording.webm")) << id;
  EXPECT_EQ(r.body["duration"], 2.5);
  EXPECT_EQ(ReadFile(filesys::AssetsDir() / id), "RIFFdata");
  // The whole manifest is searched as text, so this shows that the document id was stored but not
  // in which field.
  EXPECT_NE(core::EncodeJSON(filesys::AssetManifestToJSON(filesys::LoadManifest())).find("doc-1"), std::string::npos);

  auto no_duration = Call("POST", "/api/audio/upload", {{"data", core::Base64Encode("x")}, {"name", "a.ogg"}});
  ASSERT_EQ(no_duration.status, 200);
  EXPECT_EQ(no_duration.body["duration"], 0);

  // "eA==" is valid base64 for "x", so in the last case only the type of duration can be at fault.
  for (const auto& [body, error] : std::vector<std::pair<core::Json, std::string>>{
           {{{"data", "  "}}, "audio is required"},
           {{{"data", "%%%"}}, "invalid base64 audio"},
           {{{"data", 5}}, "data must be a string"},
           {{{"data", "eA=="}, {"duration", "long"}}, "duration must be a number"},
       }) {
    auto bad = Call("POST", "/api/audio/upload", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body["error"], error) << body;
  }
}

TEST_F(SpeechRouteTest, TranscribesBase64AudioThroughTheEngineAndRemovesIt) {
  // The log line before the JSON must be skipped, and "transcript" is accepted for the text and
  // trimmed.
  InstallEngine("echo 'loading'\necho '{\"transcript\":\"  hello world \",\"confidence\":0.8,"
                "\"segments\":[{\"start\":0,\"end\":1,\"text\":\"hello\"}]}'\n");
  // Only the part after the last backslash may become the file name, on every platform; its space
  // must survive too.
  auto r = Call("POST", "/api/asr/transcribe",
                {{"data", core::Base64Encode("voice")}, {"name", "C:\\Users\\me\\clip one.wav"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(core::EncodeJSON(r.body), core::EncodeJSON(core::Json{
      {"ok", true}, {"engine", "sherpa-onnx"}, {"text", "hello world"}, {"confidence", 0.8}, {"offline", true},
      {"segments", {{{"start", 0}, {"end", 1}, {"text", "hello"}}}}}));
  auto args = EngineArgs();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--audio");
  EXPECT_EQ(fs::path(args[1]).filename(), "clip one.wav");
  EXPECT_TRUE(fs::path(args[1]).parent_path().filename().string().starts_with("tarnwick-asr-"));
  EXPECT_EQ(args[2], "--json");
  EXPECT_EQ(ReadFile(cwd_.path() / "audio"), "voice");
  // The temporary folder must go along with the file in it.
  EXPECT_FALSE(fs::exists(fs::path(args[1]).parent_path())) << "the temporary folder stayed";

  // A name that is no file name falls back to the default.
  for (const char* name : {"..", "dir/..", "", " . "}) {
    auto again = Call("POST", "/api/asr/transcribe", {{"data", core::Base64Encode("v")}, {"name", name}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(fs::path(EngineArgs()[1]).filename(), "recording.webm") << name;
  }
}

TEST_F(SpeechRouteTest, TranscribesStoredAssetsByURLOrID) {
  InstallEngine("echo plain words only\n");
  const std::string first = UploadAudio("first", "a.webm");
  const std::string second = UploadAudio("second", "b.webm");
  // Both references are valid and hold different audio, so the recorded bytes show that url wins
  // over audioId.
  auto by_url = Call("POST", "/api/asr/transcribe", {{"url", "/api/assets/" + first}, {"audioId", second}});
  ASSERT_EQ(by_url.status, 200) << by_url.body;
  // Output that isn't JSON is taken as the transcript itself, with no confidence reported.
  EXPECT_EQ(by_url.body["text"], "plain words only");
  EXPECT_FALSE(by_url.body.contains("confidence"));
  EXPECT_EQ(ReadFile(cwd_.path() / "audio"), "first");
  // A stored asset is passed to the engine by its own path, not as a temporary copy, so the
  // clean-up for uploaded audio must not touch it.
  EXPECT_EQ(EngineArgs()[1], (filesys::AssetsDir() / first).string());
  EXPECT_TRUE(fs::exists(filesys::AssetsDir() / first)) << "an asset stays after its transcription";

  // A blank url counts as absent, and an id may still carry the route's prefix.
  auto by_id = Call("POST", "/api/asr/transcribe", {{"url", "  "}, {"audioId", "api/assets/" + second}});
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(ReadFile(cwd_.path() / "audio"), "second");

  // A reference that is empty after its prefix counts as none given. Other hosts and path
  // separators, percent-encoded ones included, are refused before the file look-up, while "." gets
  // as far as the look-up and fails there. The last case shows that data, even blank, is chosen
  // over a valid audioId.
  for (const auto& [body, error] : std::vector<std::pair<core::Json, std::string>>{
           {core::Json::object(), "audioId, url, data, or text is required"},
           {{{"url", "/api/assets/"}}, "audioId, url, data, or text is required"},
           {{{"url", "https://example.invalid/api/assets/" + first}}, "invalid audio reference"},
           {{{"audioId", "..%2fsecret"}}, "invalid audio reference"},
           {{{"audioId", "a\\b.webm"}}, "invalid audio reference"},
           {{{"audioId", "../" + first}}, "invalid audio reference"},
           {{{"audioId", "missing.webm"}}, "audio file not found"},
           {{{"audioId", "."}}, "audio file not found"},
           {{{"data", " "}, {"audioId", first}}, "audio is required"},
       }) {
    auto bad = Call("POST", "/api/asr/transcribe", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body["error"], error) << body;
  }
}

TEST_F(SpeechRouteTest, ManualTextMissingEngineAndEngineFailure) {
  // The data is invalid and no engine is installed, so success here proves that typed text is
  // answered before either is looked at.
  auto manual = Call("POST", "/api/asr/transcribe", {{"text", " typed "}, {"data", "%%%"}});
  ASSERT_EQ(manual.status, 200);
  EXPECT_EQ(core::EncodeJSON(manual.body), R"({"confidence":1,"engine":"manual","offline":true,"ok":true,"text":"typed"})");

  auto missing = Call("POST", "/api/asr/transcribe", {{"data", core::Base64Encode("v")}});
  ASSERT_EQ(missing.status, 501);
  EXPECT_EQ(missing.body["error"], "离线语音识别插件未安装，请到设置里下载 Sherpa ONNX 离线语音识别插件");
  EXPECT_EQ(missing.body["engine"], "sherpa-onnx");
  EXPECT_EQ(missing.body["pluginId"], "sherpa-onnx-native");

  // The output is a usable answer, yet exit status 3 must make it a failure. The error then joins
  // standard output and standard error, in that order, without the final newline.
  InstallEngine("echo '{\"text\":\"unused\"}'\necho 'model failed' >&2\n", 3);
  auto failed = Call("POST", "/api/asr/transcribe", {{"data", core::Base64Encode("v")}});
  ASSERT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "engine failed: exit status 3: {\"text\":\"unused\"}\nmodel failed");
  EXPECT_EQ(failed.body["engine"], "sherpa-onnx");
}

// The recorded process is the sleep started by the script, not the shell itself, so the test
// passes only if the engine's children are ended too.
TEST_F(SpeechRouteTest, AClientThatLeavesEndsTheEngine) {
  const fs::path pid_file = cwd_.path() / "engine.pid";
  InstallEngine("sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  {
    // A raw connection can be dropped before the reply; leaving this block closes it. The wait for
    // the pid comes first so that the engine is surely running when the client goes.
    tarnwick::testing::RawConnection conn("127.0.0.1", server_->port());
    const std::string body = core::EncodeJSON(core::Json{{"data", core::Base64Encode("v")}});
    conn.SendText("POST /api/asr/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(WaitPIDWritten(pid_file));
  }
  // Ten seconds is well short of the 60-second sleep, so the process can't pass by ending on its
  // own.
  EXPECT_TRUE(WaitProcessGone(pid_file, 10s));
}

}  // namespace
}  // namespace tarnwick::api
