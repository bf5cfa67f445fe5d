// The external layout model: found only in the fixed plug-in folders with its readiness
// marker and as a trusted program, run under its time limit, its text regions padded,
// merged and numbered; without it the pixel rules answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

#include "api/plugin_test_util.h"
#include "core/process.h"
#include "ocr/layout/layout_test_util.h"
#include "ocr/layout/page_layout.h"
#include "ocr/layout/paddle_layout.h"
#include "ocr/ocr_plugins.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::ocr {
namespace {

namespace fs = std::filesystem;
using tarnwick::api::testing::ScopedWorkingDir;
using tarnwick::api::testing::WaitPIDWritten;
using tarnwick::api::testing::WaitProcessGone;
using tarnwick::api::testing::WriteScript;
using tarnwick::testing::ReadFile;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::WriteFile;

using testing::Describe;
using testing::Record;

// What the fake program prints after its log line.
constexpr const char* kAnswer =
    R"({"engine":"paddle","model":"PP-DocLayout-M","regions":[)"
    R"({"label":"text","score":0.95,"bbox":[100,100,500,140]},)"
    R"({"label":"figure","score":0.99,"bbox":[600,100,900,400]},)"
    R"({"label":"text","score":0.9,"bbox":[100,154,500,194]},)"
    R"({"label":"text","score":0.2,"bbox":[600,600,900,700]},)"
    R"({"label":"Paragraph Title","score":0.9,"bbox":[100,20,500,60]},)"
    R"({"label":"footer","bbox":[100,1300,500,1330,7]}]})";

// Gives the tests a working directory to install a fake program in, and clears the layout settings
// so that values from the caller's environment cannot change a result. Tests set their own values
// with further ScopedEnv objects on top.
class PaddleLayoutTest : public ::testing::Test {
 protected:
  fs::path PluginDir(const fs::path& base) { return base / "plugins" / "paddle-layout"; }
  // The program lives in this platform folder, while the readiness marker lies one level up in the
  // plug-in folder.
  fs::path PlatformDir(const fs::path& base) { return PluginDir(base) / ocrPlatformName(); }
  // Installs a program with this body; `ready` writes the marker too.
  void Install(const fs::path& base, const std::string& body, bool ready = true, mode_t mode = 0755) {
    fs::create_directories(PlatformDir(base));
    WriteScript(PlatformDir(base) / "paddle-layout", body, mode);
    // The marker is an empty file, as only its presence counts. Passing false merely skips the
    // writing and leaves an earlier marker in place, so a test that installs more than once has to
    // clear the folder itself.
    if (ready) WriteFile(PluginDir(base) / ".layout-ready", "");
  }
  // The script notes its working folder and arguments, one per line, in a file beside itself. It
  // then prints a coloured JSON log line, which the reader has to pass over, and the answer. The
  // answer sits in single quotes for the shell, so it must not contain one.
  std::string FakeBody() {
    return std::string("printf '%s\\n' \"$PWD\" \"$@\" > args.txt\n") +
           "echo '\x1b[32m{\"level\":\"info\",\"msg\":\"model loaded\"}\x1b[0m'\n" + "echo '" + kAnswer + "'\n";
  }

  ScopedWorkingDir cwd_;
  ScopedEnv engine_{"TARNWICK_PDF_LAYOUT_ENGINE", std::nullopt};
  ScopedEnv model_{"TARNWICK_PDF_LAYOUT_MODEL", std::nullopt};
  ScopedEnv timeout_{"TARNWICK_PDF_LAYOUT_TIMEOUT_MS", std::nullopt};
  // Page and picture have different proportions, 612 by 792 against 1000 by 1400, so swapped axes
  // would show in the mapped boxes.
  pdfindex::PageStatus status_ = [] {
    pdfindex::PageStatus s;
    s.Width = 612;
    s.Height = 792;
    return s;
  }();
  pdfrender::CachedPageImage record_ = Record(1000, 1400);
};

TEST_F(PaddleLayoutTest, FakeProgramGivesTextRegionsAndTheVersionTag) {
  Install(cwd_.path(), FakeBody());
  ScopedEnv model("TARNWICK_PDF_LAYOUT_MODEL", "  PP-DocLayout-L ");
  auto got = analyzePaddlePDFOCRLayout(core::Context::Background(), "page.png", status_, record_);
  ASSERT_TRUE(got);
  const pdfindex::LayoutAnalysis& a = got->Analysis;
  EXPECT_EQ(a.Strategy, "paddle-doclayout");
  EXPECT_EQ(a.SchemaVersion, 1);
  EXPECT_EQ(a.ImageWidth, 1000);
  EXPECT_EQ(a.PageHeight, 792);
  // The boxes grow by 6 px on each side. The two text boxes then end at 146 and start at 148, so
  // they merge into 94,94 to 506,200, and the merged box grows by 2 more to 92,92 to 508,202,
  // which is 416 by 110. The figure and the text scored 0.2 are dropped. The title comes first
  // because numbering goes from the top and not by the order of the answer. The footer passes
  // without a score, and its fifth number is ignored.
  const std::vector<std::string> want = {"region-1|column-1|layout-paragraph_title|94,14,412,52|0.9",
                                         "region-2|column-2|layout-text|92,92,416,110|0.9",
                                         "region-3|column-3|layout-footer|94,1294,412,42|0.9"};
  EXPECT_EQ(Describe(a.Regions), want);
  EXPECT_EQ(Describe(a.TextBlocks), want);
  EXPECT_TRUE(a.Columns.empty() && a.Tables.empty() && a.VerticalSeparators.empty());
  ASSERT_EQ(got->Regions.size(), 3u);
  // The page box is computed from the merged and padded rectangle, not from one of the boxes the
  // program gave.
  EXPECT_EQ(got->Regions[1].PageRect, pdfOCRImageRectToPageRect({92, 92, 508, 202}, 612, 792, 1000, 1400));

  // Run in its own folder with the image made absolute.
  const std::string args = ReadFile(PlatformDir(cwd_.path()) / "args.txt");
  // A relative image name would be looked up in the program's folder instead of the caller's,
  // hence the absolute path. The model name arrives without its blanks.
  EXPECT_EQ(args, fs::canonical(PlatformDir(cwd_.path())).string() + "\n--image\n" + (cwd_.path() / "page.png").string() +
                      "\n--model\nPP-DocLayout-L\n--json\n");

  // No extra folders are passed, so the tag comes from the program installed under the working
  // directory.
  EXPECT_EQ(activePDFLayoutEngineVersionFromRoots({}), "layout=paddle-doclayout:PP-DocLayout-L");
  // A blank setting counts as unset and brings back the default model.
  ScopedEnv default_model("TARNWICK_PDF_LAYOUT_MODEL", " ");
  const std::string tagged = pdfOCRVersionWithLayoutFromRoots(" ocr-pipeline-v9 ", {});
  EXPECT_EQ(tagged, "ocr-pipeline-v9+layout=paddle-doclayout:PP-DocLayout-M");
  // Tagging must be repeatable, or a version passed through twice would no longer equal itself.
  EXPECT_EQ(pdfOCRVersionWithLayoutFromRoots(tagged, {}), tagged);  // already tagged
  // An empty version stays empty and does not become a bare tag.
  EXPECT_EQ(pdfOCRVersionWithLayoutFromRoots("  ", {}), "");

  // A time limit too long for the clock is still a long one, not an instant time-out.
  {
    ScopedEnv huge("TARNWICK_PDF_LAYOUT_TIMEOUT_MS", "999999999999999");
    EXPECT_TRUE(analyzePaddlePDFOCRLayout(core::Context::Background(), "page.png", status_, record_));
  }

  // The page OCR job's entry point takes the model's answer first.
  EXPECT_EQ(findPDFOCRPageLayout(core::Context::Background(), "page.png", nullptr, status_, record_).Strategy,
            "paddle-doclayout");

  // Switched off: no analysis and no tag, the pixel rules answer.
  ScopedEnv off("TARNWICK_PDF_LAYOUT_ENGINE", " Disabled ");
  // The program is still installed and ready here, so the switch alone turns it off; its value is
  // read without regard to blanks or case.
  EXPECT_FALSE(analyzePaddlePDFOCRLayout(core::Context::Background(), "page.png", status_, record_));
  EXPECT_EQ(activePDFLayoutEngineVersionFromRoots({}), "");
  EXPECT_EQ(pdfOCRVersionWithLayoutFromRoots("v1", {}), "v1");
  // No picture is passed, so the pixel rules have nothing to measure and give the whole page.
  EXPECT_EQ(findPDFOCRPageLayout(core::Context::Background(), "page.png", nullptr, status_, record_).Strategy,
            "full-page");
}

TEST_F(PaddleLayoutTest, OnlyReadyTrustedProgramsInFixedFoldersAreFound) {
  struct Case {
    const char* name;
    bool ready;
    mode_t mode;
  } cases[] = {
      {"no readiness marker", false, 0755},
      {"writable by others", true, 0757},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(cwd_.path(), FakeBody(), c.ready, c.mode);
    // Either condition alone is enough to refuse the program: the first case has proper file
    // rights but no marker, the second has the marker but lets others write to the file.
    EXPECT_FALSE(resolvePaddleLayoutCore());
    EXPECT_FALSE(analyzePaddlePDFOCRLayout(core::Context::Background(), "page.png", status_, record_));
    // Clears the marker along with the program; one left behind would spoil the check after the
    // loop that no tag is given.
    fs::remove_all(cwd_.path() / "plugins");
  }
  EXPECT_EQ(activePDFLayoutEngineVersionFromRoots({}), "");

  // Planted in an ancestor of the working directory: never taken.
  Install(cwd_.parent(), FakeBody());
  // A search that climbed from the working directory to its parents would find this complete and
  // ready copy.
  EXPECT_FALSE(resolvePaddleLayoutCore());

  // Readiness of explicit folders: the plug-in folder or its platform folder.
  EXPECT_TRUE(paddleLayoutAnyRootReady({PluginDir(cwd_.parent())}));
  // The trailing dot checks that the path is tidied before its parent is searched for the marker.
  EXPECT_TRUE(paddleLayoutAnyRootReady({PlatformDir(cwd_.parent()) / "."}));
  // The explicit folder is enough for a tag, although the lookup in the fixed folders has just
  // found nothing.
  EXPECT_EQ(activePDFLayoutEngineVersionFromRoots({PluginDir(cwd_.parent())}),
            "layout=paddle-doclayout:PP-DocLayout-M");
  // The program itself stays in place, so the marker alone decides about readiness.
  fs::remove(PluginDir(cwd_.parent()) / ".layout-ready");
  EXPECT_FALSE(paddleLayoutAnyRootReady({PluginDir(cwd_.parent()), PlatformDir(cwd_.parent())}));
  fs::create_directories(PluginDir(cwd_.parent()) / ".layout-ready");  // a folder is no marker
  EXPECT_FALSE(paddleLayoutAnyRootReady({PluginDir(cwd_.parent())}));
}

TEST_F(PaddleLayoutTest, FailuresLeaveTheAnswerToThePixelRules) {
  struct Case {
    const char* name;
    std::string body;
    // An empty text means the run itself succeeds. The analysis still comes back empty in those
    // cases, because no text region is left to use.
    const char* error;  // from the runner
  } cases[] = {
      {"only a log line", "echo '{\"level\":\"info\"}'\n", "failed to parse Paddle layout JSON"},
      {"error exit", "echo 'no model' >&2\nexit 3\n", "Paddle layout failed: exit status 3: no model"},
      {"no text region",
       "echo '{\"regions\":[{\"label\":\"image\",\"score\":0.9,\"bbox\":[1,1,50,50]}]}'\n", ""},
      {"regions not a list, then an answer",
       "echo '{\"regions\":7}'\necho '{\"regions\":[]}'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the script of the previous case; the marker can stay, as these cases all need the
    // program to be found.
    Install(cwd_.path(), c.body);
    auto core_path = resolvePaddleLayoutCore();
    ASSERT_TRUE(core_path);
    auto run = runPaddleLayoutCore(core::Context::Background(), core_path->Executable, core_path->Dir, "p.png", "m");
    if (*c.error) {
      ASSERT_FALSE(run);
      // The message carries the exit status and what the program wrote to its error output.
      EXPECT_EQ(run.error().text(), c.error);
    } else {
      EXPECT_TRUE(run) << run.error().text();
    }
    // A failed run and a run without text regions look the same from here on: no analysis, so the
    // page layout falls back.
    EXPECT_FALSE(analyzePaddlePDFOCRLayout(core::Context::Background(), "p.png", status_, record_));
    EXPECT_EQ(findPDFOCRPageLayout(core::Context::Background(), "p.png", nullptr, status_, record_).Strategy,
              "full-page");
  }
}

TEST_F(PaddleLayoutTest, HungProgramIsEndedAtItsTimeLimit) {
  const fs::path pid = cwd_.path() / "pid";
  // With exec the sleep takes over the shell's process, so the id written before it belongs to the
  // very process that hangs.
  Install(cwd_.path(), "echo $$ > '" + pid.string() + "'\nexec sleep 60\n");
  ScopedEnv limit("TARNWICK_PDF_LAYOUT_TIMEOUT_MS", "300");
  const auto core_path = resolvePaddleLayoutCore();
  ASSERT_TRUE(core_path);
  const auto start = std::chrono::steady_clock::now();
  auto run = runPaddleLayoutCore(core::Context::Background(), core_path->Executable, core_path->Dir, "p.png", "m");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "Paddle layout timed out after 300ms");
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and far below the 60 s
  // sleep, so it cannot hold if the program is simply waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The id must be there before the next check, which would otherwise have no process to look for.
  ASSERT_TRUE(WaitPIDWritten(pid));
  EXPECT_TRUE(WaitProcessGone(pid));

  // Through the page's layout, the program's own time limit hands the answer to the pixel rules.
  fs::remove(pid);
  const auto found_at = std::chrono::steady_clock::now();
  EXPECT_EQ(findPDFOCRPageLayout(core::Context::Background(), "p.png", nullptr, status_, record_).Strategy,
            "full-page");
  EXPECT_LT(std::chrono::steady_clock::now() - found_at, std::chrono::seconds(10));
  ASSERT_TRUE(WaitPIDWritten(pid));
  EXPECT_TRUE(WaitProcessGone(pid));

  // The caller's own deadline ends it too; the pixel rules then answer.
  ScopedEnv long_limit("TARNWICK_PDF_LAYOUT_TIMEOUT_MS", "60000");
  const core::Context ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  const auto layout = findPDFOCRPageLayout(ctx, "p.png", nullptr, status_, record_);
  EXPECT_EQ(layout.Strategy, "full-page");
  // Counted from the start of the test and so covering all three runs, hence the wider bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(PaddleLayoutRules, SettingsLabelsPaddingAndMerging) {
  struct Timeout {
    const char* value;  // nullptr: unset
    long long ms;
  } timeouts[] = {{nullptr, 8000}, {"0", 8000}, {"abc", 8000}, {"-5", 8000}, {" 250 ", 250}, {"600000", 600000},
                        {"999999999999999", 1'000'000'000'000}};
  // Blanks are trimmed, while zero, negative and unreadable values give the default of 8000. The
  // cap of 1e12 ms is 1e18 ns and fits a signed 64-bit count, which ends near 9.2e18; the 1e15 ms
  // asked for would be 1e21 ns and overflow it.
  for (const auto& t : timeouts) {
    ScopedEnv env("TARNWICK_PDF_LAYOUT_TIMEOUT_MS", t.value ? std::optional<std::string>(t.value) : std::nullopt);
    EXPECT_EQ(configuredPaddleLayoutTimeout().count(), t.ms) << (t.value ? t.value : "unset");
  }

  // Both the kind and the score must fit: a figure is refused even at 0.9, and text at 0.2 is too
  // weak while 0.28 passes. A score of 0 counts as not given and passes, as the footer without a
  // score does in the fake answer.
  struct Label {
    const char* label;
    double score;
    bool text;
  } labels[] = {
      {"Paragraph Title", 0.9, true}, {"text", 0.2, false}, {"text", 0, true},     {"text", 0.28, true},
      {"doc-title", 0.5, true},       {"figure", 0.9, false}, {"table", 0.9, false}, {" Page Number ", 1, true},
  };
  for (const auto& l : labels) {
    EXPECT_EQ(paddleLayoutRegionIsOCRText({.Label = l.label, .Score = l.score}), l.text) << l.label << " " << l.score;
  }
  // This is the form that region kinds carry after their "layout-" prefix.
  EXPECT_EQ(sanitizeLayoutLabel(" Paragraph Title "), "paragraph_title");

  // Padding is 6 px a side with the result kept inside the picture: 3 - 6 is cut to 0, and 990.9
  // is rounded down to 990 and gives 984. The huge values must be caught as doubles, since
  // converting them to int is undefined.
  struct Pad {
    std::array<double, 4> box;
    imageRect want;
  } pads[] = {
      {{3, 4, 100, 50}, {0, 0, 106, 56}},
      {{990.9, 1390.2, 2000, 2000}, {984, 1384, 1000, 1400}},
      {{500, 500, 400, 600}, {}},        // reversed
      {{1e300, 0, -1e300, 10}, {}},      // absurd numbers
  };
  for (const auto& p : pads) {
    EXPECT_EQ(paddleLayoutRegionImageRect(1000, 1400, {.Label = "", .Score = 0, .BBox = p.box}), p.want) << p.box[0];
  }

  // Boxes merge when they follow each other down the page with a small gap and share most of their
  // width, whichever comes first. A gap of 0 or 8 px passes and 50 does not, and neither does an
  // overlap of 10. The side by side pair is also 8 px apart but shares only 20 of 400 px across,
  // or 0.05.
  struct Merge {
    const char* name;
    imageRect a, b;
    bool want;
  } merges[] = {
      {"8 px apart", {100, 100, 500, 140}, {100, 148, 500, 188}, true},
      {"50 px apart", {100, 100, 500, 140}, {100, 190, 500, 230}, false},
      {"overlapping", {100, 100, 500, 140}, {100, 130, 500, 170}, false},
      {"above, 8 px apart", {100, 148, 500, 188}, {100, 100, 500, 140}, true},
      {"side by side columns", {100, 100, 500, 140}, {480, 148, 900, 188}, false},
      {"touching", {100, 100, 500, 140}, {100, 140, 500, 180}, true},
      {"empty", {100, 100, 500, 140}, {}, false},
  };
  for (const auto& m : merges) EXPECT_EQ(paddleLayoutRegionsShouldMerge(m.a, m.b), m.want) << m.name;

  // Different kinds never merge, however close.
  std::vector<pdfOCRRegion> regions(2);
  regions[0].ImageRect = {100, 100, 500, 140};
  regions[0].Kind = "layout-text";
  regions[1].ImageRect = {100, 140, 500, 180};
  regions[1].Kind = "layout-footer";
  EXPECT_EQ(mergePaddleLayoutOCRRegions(regions, 1000, 1400, 612, 792).size(), 2u);
  // Only the kind changes, so the merge that follows shows that the kind alone kept the two apart
  // before.
  regions[1].Kind = "layout-text";
  const auto merged = mergePaddleLayoutOCRRegions(regions, 1000, 1400, 612, 792);
  ASSERT_EQ(merged.size(), 1u);
  // The union is 100,100 to 500,180 and grows by 2 px on each side. The crop is made anew from it,
  // with a height of 182 - 98 = 84.
  EXPECT_EQ(merged[0].ImageRect, (imageRect{98, 98, 502, 182}));
  EXPECT_EQ(merged[0].CropOffset.Height, 84);

  // The first line holding "regions" is the answer; log lines and broken lines are not.
  auto parsed = parsePaddleLayoutJSONOutput(
      "loading\n{\"level\":\"warn\",\"msg\":\"slow\"}\n{\"regions\":[{\"label\":1}]}\n"
      "  {\"engine\":\"e\",\"regions\":[{\"label\":\"text\",\"bbox\":[1,2,null]}]}  \n{\"regions\":[]}\n");
  ASSERT_TRUE(parsed);
  // The engine name shows which line was taken: the one before it has a number as its label and is
  // skipped as broken, and the empty list after it comes too late.
  EXPECT_EQ(parsed->Engine, "e");
  ASSERT_EQ(parsed->Regions.size(), 1u);
  // A null coordinate reads as 0 and a missing fourth one stays 0, so a short box does not spoil
  // the whole answer.
  EXPECT_EQ(parsed->Regions[0].BBox, (std::array<double, 4>{1, 2, 0, 0}));
  // Valid JSON without "regions" is no answer, which is how log lines are told apart.
  EXPECT_FALSE(parsePaddleLayoutJSONOutput("{\"engine\":\"e\"}\n"));
}

}  // namespace
}  // namespace tarnwick::ocr
