#include "main/asr_launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

TEST(AsrLauncherTest, RecognisesTheLauncherNameInAnyCase) {
  struct Case {
    std::string argv0;
    bool want;
  };
  const std::vector<Case> cases = {
      {"asr-core", true},
      {"asr-core.exe", true},
      {"ASR-Core.EXE", true},
      {"/opt/tarnwick/Asr-Core", true},
      {"./bin/asr-core.exe", true},
      {"backend", false},
      {"asr-core2", false},
      {"asr-core.exe.bak", false},
      {"/opt/asr-core/backend", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSpeechRecogniserName(c.argv0), c.want) << c.argv0;
  }
}

TEST(AsrLauncherTest, ChoosesTheAudioPath) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--json", "--audio", "a.wav"}, "a.wav"},
      {{"--audio", "a.wav", "--json"}, "a.wav"},
      {{"a.wav"}, "a.wav"},
      {{"--json"}, ""},
      {{}, ""},
      // The option in last place gives nothing; the plain argument is taken.
      {{"b.wav", "--audio"}, "b.wav"},
      // An empty value after --audio falls back to the first plain argument.
      {{"--audio", "", "c.wav"}, ""},
      {{"--json", "--audio", "", "c.wav"}, ""},
      {{"--json", "d.wav", "--audio", "e.wav"}, "e.wav"},
      {{"-", "--json"}, "-"},
      // Only the first --audio counts.
      {{"--audio", "f.wav", "--audio", "g.wav"}, "f.wav"},
      // "--audio" is taken as the value of an earlier "--audio".
      {{"--audio", "--audio", "h.wav"}, "--audio"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(ChooseAudioPath(c.args), c.want) << joined;
  }
}

// The launcher under its real name, in a folder laid out as it is shipped, with a
// stand-in recogniser that reports what it received.
class AsrLauncherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    launcher_ = base_ / "ASR-Core.EXE";
    fs::copy_file(TARNWICK_ASR_CORE_HELPER, launcher_);
    fs::permissions(launcher_, fs::perms::owner_all);
    bin_dir_ = base_ / "runtime" / "bin";
  }

  void InstallRecogniser(const std::string& script) {
    const fs::path prog = bin_dir_ / "sherpa-onnx-offline";
    WriteFile(prog, script);
    fs::permissions(prog, fs::perms::owner_all);
  }

  core::ProcessResult Run(std::vector<std::string> args, std::string stdin_data = {}) {
    core::ProcessOptions opts;
    opts.argv = {launcher_.string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.output = core::ProcessOptions::Output::kSeparate;
    opts.stdin_data = std::move(stdin_data);
    opts.timeout = std::chrono::seconds(30);
    auto res = core::RunProcess(opts);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : core::ProcessResult{};
  }

  TempDir dir_;
  fs::path base_, launcher_, bin_dir_;
};

TEST_F(AsrLauncherRunTest, PassesArgumentsStreamsAndExitStatusThrough) {
  InstallRecogniser(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
      "printf 'path:%s\\n' \"${PATH%%:*}\"\n"
      "read -r line\n"
      "printf 'stdin:%s\\n' \"$line\"\n"
      "echo 'recogniser says' >&2\n"
      "exit 3\n");

  auto res = Run({"--json", "--audio", "my clip.wav", "--lang", "en"}, "from caller\n");

  const fs::path models = base_ / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
  const std::string want =
      "arg:--tokens=" + (models / "tokens.txt").string() + "\n" +
      "arg:--sense-voice-model=" + (models / "model.int8.onnx").string() + "\n" +
      "arg:--sense-voice-language=auto\n"
      "arg:--sense-voice-use-itn=1\n"
      "arg:--num-threads=2\n"
      "arg:--debug=0\n"
      "arg:my clip.wav\n"
      "path:" + bin_dir_.string() + "\n"
      "stdin:from caller\n";
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.output, want);
  EXPECT_EQ(res.error_output, "recogniser says\n");
}

TEST_F(AsrLauncherRunTest, ReportsUsageAndStartFailures) {
  // No recogniser installed.
  auto usage = Run({"--json"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.error_output, "usage: asr-core --audio <audio-path> --json\n");
  EXPECT_EQ(usage.output, "");

  auto missing = Run({"--audio", "a.wav"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.error_output.starts_with("run sherpa-onnx-offline: "))
      << missing.error_output;
  EXPECT_TRUE(missing.error_output.ends_with("\n"));
}

}  // namespace
}  // namespace tarnwick::main
