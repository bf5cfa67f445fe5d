/*
 * Checks how an external text engine is chosen, run under a time limit and read back as text,
 * transcript, formula and confidence. The parser tests pass strings straight in, while the run
 * tests launch small shell scripts written to a temporary directory. The resolve tests build a
 * plugins folder under a temporary working directory and check which command wins, and one of them
 * hands the resolved command to the runner. The environment variables that steer the choice belong
 * to the whole process, so the resolve fixture clears them for each test.
 */
#include "api/ai/text_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/ai/local_plugins.h"
#include "ocr/ocr_plugins.h"
#include "plugin_test_util.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::testing::ReadFile;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;
using testing::ScopedWorkingDir;
using testing::WaitPIDWritten;
using testing::WaitProcessGone;
using testing::WriteScript;

TEST(ParseTextCommandJSON, TakesTheFirstLineWithText) {
  struct Case {
    const char* name;
    std::string output;
    std::string text, transcript, latex;
    double confidence;
  };
  // After the output come the expected text, transcript, formula and confidence. In the first row
  // the object with confidence 0.5 is passed over because it has nothing to show, so the result is
  // 0.9 from the later line. A confidence that is not given reads as 0.
  const Case cases[] = {
      {"progress, an answer without text, then a formula",
       "loading model\n{\"confidence\": 0.5}\n{\"latex\": \"x^2\", \"confidence\": 0.9}\n", "", "", "x^2", 0.9},
      {"colour escapes before the line", "\x1b[32m{\"text\": \"hello\"}\x1b[0m\r\n", "hello", "", "", 0},
      {"a line of the wrong types is skipped", "{\"text\": 5}\n{\"transcript\": \"spoken\"}", "", "spoken", "", 0},
      {"a line with trailing garbage is skipped", "{\"text\": \"a\"} tail\n  {\"text\": \"b\"}  ", "b", "", "", 0},
      {"unknown keys and null members", "{\"text\": \"t\", \"extra\": [1], \"latex\": null}", "t", "", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseTextCommandJSON(c.output);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Text, c.text) << c.name;
    EXPECT_EQ(got->Transcript, c.transcript) << c.name;
    EXPECT_EQ(got->Latex, c.latex) << c.name;
    EXPECT_EQ(got->Confidence, c.confidence) << c.name;
  }
  // None of these has a usable line: nothing at all, plain words, a confidence alone, an empty
  // text, and an array instead of an object. They share one error.
  for (std::string none : {"", "plain words\n", "{\"confidence\": 1}", "{\"text\": \"\"}", "[\"text\"]"}) {
    auto got = parseTextCommandJSON(none);
    ASSERT_FALSE(got) << none;
    EXPECT_EQ(got.error().text(), "failed to parse engine JSON output");
  }
}

TEST(ParseTextCommandJSON, ReadsSegmentsAndWritesThemWithTheirOmissions) {
  auto got = parseTextCommandJSON(
      R"({"text": "a b", "segments": [{"start": 0, "end": 1.5, "text": "a", "confidence": 0.25},)"
      R"( {"id": "s2", "start": 1.5, "end": 2, "speaker": "A", "text": "b"}]})");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Segments.size(), 2u);
  // A missing id, speaker or confidence is left out when written, but a start of 0 is a real time
  // and stays.
  EXPECT_EQ(core::EncodeJSON(transcriptSegmentToJSON(got->Segments[0])),
            R"({"start":0,"end":1.5,"text":"a","confidence":0.25})");
  EXPECT_EQ(core::EncodeJSON(transcriptSegmentToJSON(got->Segments[1])),
            R"({"id":"s2","start":1.5,"end":2,"speaker":"A","text":"b"})");
  // A segment of the wrong shape fails the whole line.
  EXPECT_FALSE(parseTextCommandJSON(R"({"text": "a", "segments": [{"start": "0"}]})"));
}

TEST(TrimCommandOutput, CleansAndCutsAtACharacterBoundary) {
  EXPECT_EQ(ocr::trimCommandOutput("  \x1b[1;31merror\x1b[0m: boom \n"), "error: boom");
  // The limit of 1200 bytes falls between the two bytes of the accented letter, which occupies
  // bytes 1200 and 1201. The cut moves back to 1199 so that no half character remains, and the
  // dots are added after it.
  const std::string long_text = std::string(1199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(ocr::trimCommandOutput(long_text), std::string(1199, 'a') + "...");
  // Exactly 1200 bytes still fit and get no dots.
  EXPECT_EQ(ocr::trimCommandOutput(std::string(1200, 'b')), std::string(1200, 'b'));
}

class TextEngineRunTest : public ::testing::Test {
 protected:
  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    WriteScript(p, body);
    return p;
  }
  // The arguments are the same for each script. "a b.wav" has a blank in it to show that arguments
  // are not split again on the way to the program.
  core::Result<textCommandJSON> Run(const fs::path& program, std::chrono::milliseconds limit = kTextEngineTimeLimit) {
    return runTextEngineCommand(core::Context::Background(), {program.string()}, {"--audio", "a b.wav", "--json"},
                                limit);
  }
  TempDir dir_;
};

TEST_F(TextEngineRunTest, ReadsTheAnswerOrThePlainText) {
  // The progress line goes to standard error and must not end up in the answer.
  auto answer = Run(Script("json", "echo progress >&2\necho '{\"transcript\":\"hi\",\"confidence\":0.75}'\n"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Transcript, "hi");
  EXPECT_EQ(answer->Confidence, 0.75);

  // Output without any JSON is not an error when the program exits with 0: the cleaned words
  // become the text, with confidence 0.
  auto plain = Run(Script("plain", "printf '\\033[33m  just words \\033[0m\\n'\n"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->Text, "just words");
  EXPECT_EQ(plain->Confidence, 0);

  // The caller's arguments arrive after the program, one word each.
  auto args = Run(Script("args", "printf '%s|' \"$@\"\n"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->Text, "--audio|a b.wav|--json|");
}

TEST_F(TextEngineRunTest, AFailedExitReportsTheMergedOutputInWriteOrder) {
  // The exit status outranks the output, so the valid JSON line is only quoted in the error. The
  // lines alternate between standard output and standard error, and their order would not be
  // certain if the two were collected separately.
  auto got = Run(Script("fail",
                        "echo one\necho two >&2\necho three\necho '{\"text\":\"ignored\"}' >&2\nexit 1\n"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "engine failed: exit status 1: one\ntwo\nthree\n{\"text\":\"ignored\"}");

  // $$ is the script's own process id, so the script kills itself. The message then names the
  // signal in place of an exit status and still ends with the output.
  auto killed = Run(Script("selfkill", "echo dying\nkill -KILL $$\n"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "engine failed: signal: killed: dying");

  auto missing = Run(dir_ / "no-such-engine");
  ASSERT_FALSE(missing);
  // Only the prefix is fixed, because the reason for a failed start can be worded differently.
  EXPECT_TRUE(missing.error().text().starts_with("engine failed: ")) << missing.error().text();

  auto empty = runTextEngineCommand(core::Context::Background(), {}, {"--json"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty engine command");
}

TEST_F(TextEngineRunTest, TheDeadlineKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir_ / "child.pid";
  // The script leaves a sleep in the background, records its id through $! and waits for it.
  // Killing the shell alone would leave that sleep running.
  const fs::path engine = Script("slow", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho started\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto got = Run(engine, 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "engine timed out");
  // Far below the 30 seconds of the sleep, so passing shows that the run did not wait for the
  // child to finish, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(WaitProcessGone(pid_file)) << "the engine's own child outlived the deadline";
}

TEST_F(TextEngineRunTest, TheCallerLeavingKillsTheEngine) {
  const fs::path pid_file = dir_ / "child.pid";
  const fs::path engine = Script("slow", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  core::Context ctx = core::Context::Background().WithCancel();
  // Waits for the pid file before cancelling, so that the engine's child exists by then and the
  // later check has a process to look for.
  std::thread leaver([&] {
    (void)WaitPIDWritten(pid_file);
    ctx.Cancel();
  });
  auto got = runTextEngineCommand(ctx, {engine.string()}, {});
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the whole process.
  leaver.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("engine failed: context canceled")) << got.error().text();
  EXPECT_TRUE(WaitProcessGone(pid_file));

  // A caller's own deadline that passes first counts as the time limit.
  auto short_deadline = runTextEngineCommand(core::Context::Background().WithTimeout(200ms), {engine.string()}, {});
  ASSERT_FALSE(short_deadline);
  EXPECT_EQ(short_deadline.error().text(), "engine timed out");
}

class TextEngineResolveTest : public ::testing::Test {
 protected:
  fs::path Plugins() const { return cwd_.path() / "plugins"; }
  // The mode lets a test place a program with permissions that the search must refuse.
  fs::path Place(const fs::path& rel, mode_t mode = 0755) {
    const fs::path p = Plugins() / rel;
    WriteScript(p, "echo '{\"text\":\"x\"}'\n", mode);
    return p;
  }
  ScopedWorkingDir cwd_;
  // Cleared for each test so that a setting on the developer's machine cannot decide the result.
  // Tests put their own values on top, and those locals are destroyed before these members.
  ScopedEnv asr_{"TARNWICK_SHERPA_ASR_CMD", std::nullopt};
  ScopedEnv latex_{"TARNWICK_RAPID_LATEX_OCR_CMD", std::nullopt};
  ScopedEnv ocr_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  // Part of each plug-in path, so the tests build the folder that matches the platform they run
  // on.
  const std::string platform_ = ocr::ocrPlatformName();
};

TEST_F(TextEngineResolveTest, TheEnvironmentSplitsIntoProgramAndLeadingArguments) {
  // Runs of blanks and tabs separate the words and the outer ones are dropped. The path is not
  // kept together: "/opt/latex ocr.py" becomes two arguments.
  ScopedEnv env("TARNWICK_RAPID_LATEX_OCR_CMD", "  python3\t /opt/latex ocr.py  ");
  auto got = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"python3", "/opt/latex", "ocr.py"}));

  // The leading arguments come before the caller's.
  ScopedEnv sh("TARNWICK_SHERPA_ASR_CMD", "sh " + (cwd_.path() / "engine.sh").string());
  // Mode 0644 leaves the script without execute permission. It still runs, because sh is the
  // program and the script is merely its first argument.
  WriteScript(cwd_.path() / "engine.sh", "printf '%s|' \"$@\"\n", 0644);
  auto cmd = resolveTextEngineCommand(kSpeechEngineID);
  ASSERT_TRUE(cmd);
  auto run = runTextEngineCommand(core::Context::Background(), *cmd, {"--image", "f.png", "--json"});
  ASSERT_TRUE(run) << run.error().text();
  // The script's path does not show up, since sh takes it as the name of the script and passes on
  // just what follows.
  EXPECT_EQ(run->Text, "--image|f.png|--json|");
}

TEST_F(TextEngineResolveTest, FindsEnginesInThePluginDirectoryOnly) {
  // A variable holding nothing but blanks counts as not set, so the search goes on to the plugins
  // folder, which is empty here.
  ScopedEnv blank("TARNWICK_RAPID_LATEX_OCR_CMD", "   ");
  auto none = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "rapid-latex-ocr command is not configured");

  // A program planted in an ancestor of the working directory is never taken.
  WriteScript(cwd_.parent() / "plugins" / "rapid-latex-ocr" / platform_ / "latex-ocr", "echo planted\n");
  WriteScript(cwd_.parent() / "plugins" / "ocr" / "rapid-latex-ocr" / platform_ / "latex-ocr", "echo planted\n");
  EXPECT_FALSE(resolveTextEngineCommand(kFormulaEngineID));

  // This place is found only because the nearer ones are still empty.
  const fs::path third = Place(fs::path("rapid-latex-ocr") / platform_ / "latex-ocr");
  auto got = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{third.string()});

  // Nearer candidates win; the path is one word even with blanks in it.
  const fs::path first = Place(fs::path("ocr") / "rapid-latex-ocr" / platform_ / "latex-ocr");
  got = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{first.string()});
}

TEST_F(TextEngineResolveTest, TheOCRProviderDecidesTheCandidates) {
  const fs::path third = Place(fs::path("rapid-latex-ocr") / platform_ / "latex-ocr");
  ScopedEnv vision("TARNWICK_PDF_OCR_ENGINE", "Apple Vision OCR");
  EXPECT_FALSE(resolveTextEngineCommand(kFormulaEngineID)) << "only the PaddleOCR layout has the third folder";
  // Sets the same variable again over the value above. "ppocr" brings the third folder back among
  // the candidates, as leaving the variable unset does in the test before.
  ScopedEnv paddle("TARNWICK_PDF_OCR_ENGINE", "ppocr");
  auto got = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{third.string()});
}

TEST_F(TextEngineResolveTest, RefusesProgramsOthersCanChange) {
  // 0775 lets the group write and 0757 lets everyone else write, and either is enough to be
  // refused. With a folder in the third place, every candidate exists and none is taken.
  Place(fs::path("ocr") / "rapid-latex-ocr" / platform_ / "latex-ocr", 0775);
  Place(fs::path("ocr") / "providers" / "rapid-latex-ocr" / platform_ / "latex-ocr", 0757);
  fs::create_directories(Plugins() / "rapid-latex-ocr" / platform_ / "latex-ocr");  // a folder
  EXPECT_FALSE(resolveTextEngineCommand(kFormulaEngineID));

  // The second candidate is now writable by its owner alone. The first is still 0775, so a refused
  // program is skipped and does not end the search.
  const fs::path ok = Place(fs::path("ocr") / "providers" / "rapid-latex-ocr" / platform_ / "latex-ocr", 0700);
  auto got = resolveTextEngineCommand(kFormulaEngineID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{ok.string()});
}

TEST_F(TextEngineResolveTest, FindsTheInstalledSpeechPluginsLauncher) {
  auto none = resolveTextEngineCommand(kSpeechEngineID);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sherpa-onnx command is not configured");
  auto plugin = resolveLocalPluginCommand(kSpeechEngineID);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().text(), "sherpa-onnx-native plugin is not installed");

  const fs::path root = Plugins() / "sherpa-onnx" / platform_;
  const fs::path launcher = Place(fs::path("sherpa-onnx") / platform_ / "asr-core");
  // The launcher and the model are in place, but the plug-in counts as installed only once
  // tokens.txt is there too.
  tarnwick::testing::WriteFile(root / "models" / kSherpaModelFolder / "model.int8.onnx", "m");
  EXPECT_FALSE(resolveLocalPluginCommand(kSpeechEngineID)) << "without tokens the plug-in is not installed";
  tarnwick::testing::WriteFile(root / "models" / kSherpaModelFolder / "tokens.txt", "t");
  auto installed = resolveLocalPluginCommand(kSpeechEngineID);
  ASSERT_TRUE(installed);
  // This call gives the bare path; resolveTextEngineCommand below finds the same launcher and
  // returns it as a command of one word.
  EXPECT_EQ(*installed, launcher);
  auto got = resolveTextEngineCommand(kSpeechEngineID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{launcher.string()});

  auto latex = resolveLocalPluginCommand(kFormulaEngineID);
  ASSERT_FALSE(latex);
  // The formula engine reports the same "not configured" text here as from
  // resolveTextEngineCommand, while the speech engine has a message of its own for each of the two
  // calls.
  EXPECT_EQ(latex.error().text(), "rapid-latex-ocr command is not configured");
}

}  // namespace
}  // namespace tarnwick::api
