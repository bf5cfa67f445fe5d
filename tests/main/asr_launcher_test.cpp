/*
 * Checks the speech launcher in two ways. The name test and the argument choice are called
 * directly over tables of cases, while the rest runs a copy of the helper program as a real
 * process through core::RunProcess. The run tests share a fixture that lays out a temporary folder
 * and writes a shell script where the launcher looks for its recogniser; each script reports
 * through output, exit status or files what happened to it. A test that needs the recogniser must
 * install it before the run, since the fixture leaves its folder absent.
 */
#include "main/asr_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;
using namespace std::chrono_literals;

TEST(AsrLauncherTest, RecognisesTheLauncherNameInAnyCase) {
  struct Case {
    std::string argv0;
    bool want;
  };
  // Only the last path component counts, so "/opt/asr-core/backend" is refused although a folder
  // carries the name. One ".exe" ending is allowed, and the rest must match whole: "asr-core2" and
  // "asr-core.exe.bak" fail.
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
  // A usable --audio value wins even over an earlier plain argument: "d.wav" comes first below,
  // yet "e.wav" is wanted. A lone "-" counts as plain, not as an option.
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
    // Brackets keep empty arguments visible in a failure message: "--audio", "", "c.wav" prints as
    // [--audio][][c.wav].
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(ChooseAudioPath(c.args), c.want) << joined;
  }
}

// The launcher under its real name, in a folder laid out as it is shipped, with a
// stand-in recogniser that reports what it received.
class AsrLauncherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are later compared as text with what the script prints, so symbolic links in the
    // temporary folder's path are resolved first.
    base_ = fs::canonical(dir_.path());
    // The helper ends with 99 under any other name, so the copy needs a name the launcher accepts;
    // mixed case is accepted too.
    launcher_ = base_ / "ASR-Core.EXE";
    fs::copy_file(TARNWICK_ASR_CORE_HELPER, launcher_);
    fs::permissions(launcher_, fs::perms::owner_all);
    bin_dir_ = base_ / "runtime" / "bin";
  }

  void InstallRecogniser(const std::string& script) {
    const fs::path prog = bin_dir_ / "sherpa-onnx-offline";
    WriteFile(prog, script);
    // Sets the mode to exactly 0700: the script can be executed, and nobody but the owner can
    // write to it, which the trust check requires.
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
    // A non-fatal check, because ASSERT_ macros cannot be used in a function that returns a value.
    // After a failed run the caller gets a default result and carries on.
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
  // The launcher's own arguments, "--lang" and "en" included, are not handed on: the script sees
  // six fixed options and then the chosen audio path. "my clip.wav" on a single line shows that
  // the space did not split it. The "path:" line is the first PATH entry, which must be the
  // recogniser's folder.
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
  // Exit status 2 although no recogniser is installed either: the missing audio path is reported
  // before any start is tried.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.error_output, "usage: asr-core --audio <audio-path> --json\n");
  EXPECT_EQ(usage.output, "");

  auto missing = Run({"--audio", "a.wav"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.error_output.starts_with("run sherpa-onnx-offline: "))
      << missing.error_output;
  EXPECT_TRUE(missing.error_output.ends_with("\n"));
}

// The backend ends a transcription by killing the launcher's process group (a cancelled
// request, the engine time-out): the recogniser and whatever it started go with it.
TEST_F(AsrLauncherRunTest, EndingTheLauncherEndsTheRecogniserAndItsChildren) {
  const fs::path pids = base_ / "pids";
  // The script records its own process id ($$) and that of its background sleep ($!). Both sleeps
  // outlast the 30 second timeout, so neither process can end by itself in time.
  InstallRecogniser("#!/bin/sh\nsleep 60 &\necho \"$$ $!\" > '" + pids.string() + "'\nsleep 60\n");

  const core::Context ctx = core::Context::Background().WithCancel();
  std::thread cancel([&] {
    // Waits at most about 10 seconds (1000 times 10 ms) and then cancels anyway, so a recogniser
    // that never started still lets the run end.
    for (int i = 0; i < 1000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the file is written whole
    ctx.Cancel();
  });
  core::ProcessOptions opts;
  opts.argv = {launcher_.string(), "--audio", "a.wav", "--json"};
  opts.context = &ctx;
  opts.timeout = 30s;
  auto res = core::RunProcess(opts);
  // Joined before the first ASSERT: an early return with the thread still joinable would terminate
  // the whole test program.
  cancel.join();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->cancelled);

  std::istringstream in(ReadFile(pids));
  pid_t recogniser = 0, child = 0;
  ASSERT_TRUE(in >> recogniser >> child) << ReadFile(pids);
  const bool recogniser_gone = tarnwick::testing::ProcessGone(recogniser, 2s);
  const bool child_gone = tarnwick::testing::ProcessGone(child, 2s);
  EXPECT_TRUE(recogniser_gone) << "the recogniser " << recogniser << " still runs";
  EXPECT_TRUE(child_gone) << "the recogniser's child " << child << " still runs";
  // Both results were taken before this, so a failed expectation still cleans up and leaves no
  // sleeping process behind.
  if (!recogniser_gone) ::kill(recogniser, SIGKILL);
  if (!child_gone) ::kill(child, SIGKILL);
}

// The recogniser is held to the trust check of every plug-in program, from the launcher's
// folder down: nothing another user can change runs.
TEST_F(AsrLauncherRunTest, RefusesARecogniserOtherUsersCanChange) {
  const fs::path ran = base_ / "ran";
  // In the chown calls below, -1 as the group leaves the group unchanged, so only the owner
  // differs.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<int(const fs::path& program)> change;  // 0 when set up
    const char* reason;
  } cases[] = {
      {"writable by everyone", [](const fs::path& p) { return ::chmod(p.c_str(), 0757); }, "writable by other users"},
      {"in a folder writable by everyone",
       [this](const fs::path&) { return ::chmod((base_ / "runtime").c_str(), 0777); }, "writable by other users"},
      {"owned by another user", [](const fs::path& p) { return ::chown(p.c_str(), kOther, -1); },
       "not owned by the current user"},
      {"in a folder of another user",
       [this](const fs::path&) { return ::chown(bin_dir_.c_str(), kOther, -1); }, "not owned by the current user"},
  };
  for (const auto& c : cases) {
    InstallRecogniser("#!/bin/sh\ntouch '" + ran.string() + "'\n");
    const fs::path program = bin_dir_ / "sherpa-onnx-offline";
    // A change that cannot be made fails the test instead of skipping the case silently. The
    // failed call altered nothing, so the next case can start without the clean-up below.
    if (c.change(program) != 0) {
      ADD_FAILURE() << c.name << ": cannot be set up here (needs root)";
      continue;
    }
    auto res = Run({"--audio", "a.wav"});
    EXPECT_EQ(res.exit_code, 1) << c.name;
    EXPECT_TRUE(res.error_output.starts_with("run sherpa-onnx-offline: ")) << c.name << ": " << res.error_output;
    EXPECT_NE(res.error_output.find(c.reason), std::string::npos) << c.name << ": " << res.error_output;
    // The marker file would exist had the script run at all, so its absence shows the refusal came
    // before the start, not after.
    EXPECT_FALSE(fs::exists(ran)) << c.name << ": the recogniser ran";
    // Back to a layout that passes, for the next case.
    fs::remove_all(base_ / "runtime");
    // Without this, a marker left by one failing case would make every later case fail too.
    // Removing a file that does not exist is no error.
    fs::remove(ran);
  }
}

}  // namespace
}  // namespace tarnwick::main
