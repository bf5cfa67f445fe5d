// The OCR providers and engine choice, the search for the core, the core's end at its
// deadline, the re-encoding of uploads, and the contrast retry with a stand-in core whose
// answer depends on the picture it is given.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include "api/plugin_test_util.h"
#include "core/process.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_pipeline.h"
#include "ocr/ocr_plugins.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::ocr {
namespace {

namespace fs = std::filesystem;
using tarnwick::api::testing::ScopedWorkingDir;
using tarnwick::api::testing::WriteScript;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;

// A grey PNG of w × h pixels, all of value `grey`.
std::string GreyPNG(int w, int h, int grey) {
  Pix* pix = pixCreate(w, h, 8);
  pixSetAllArbitrary(pix, grey);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemPng(&data, &size, pix, 0);
  pixDestroy(&pix);
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

class OCRPipelineTest : public ::testing::Test {
 protected:
  fs::path CoreDir(const fs::path& plugins, std::string_view provider = "paddleocr-ncnn") {
    return plugins / "ocr" / std::string(provider) / ocrPlatformName();
  }
  void Core(const fs::path& dir, const std::string& body) {
    fs::create_directories(dir);
    WriteScript(dir / "ocr-core", body);
  }
  std::vector<std::string> TempLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  ScopedWorkingDir cwd_;
  TempDir tmp_root_;
  fs::path tmp_ = [this] {
    fs::create_directories(tmp_root_.path() / "tmp");
    return tmp_root_.path() / "tmp";
  }();
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  ScopedEnv engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  ScopedEnv data_{"TARNWICK_DATA_DIR", (tmp_root_.path() / "data").string()};
  ScopedEnv timeout_{"TARNWICK_OCR_TIMEOUT", std::nullopt};
  ScopedEnv timeout_ms_{"TARNWICK_OCR_TIMEOUT_MS", std::nullopt};
};

TEST_F(OCRPipelineTest, EngineChoice) {
  struct Case {
    const char* engine;
    const char* env;  // nullptr: unset
    bool cloud;
    const char* id;
  } cases[] = {
      {"", nullptr, false, "paddleocr-ncnn"},
      {"", "Apple Vision OCR", false, "apple-vision"},
      {"vision", nullptr, false, "apple-vision"},
      {"paddle", "vision", false, "apple-vision"},  // "paddle" is no engine wish
      {" PPOCR ", "vision", false, "paddleocr-ncnn"},
      {"tesseract", nullptr, true, "tesseract"},
      {"", "tesseract", false, "tesseract"},
      {"cloud", nullptr, false, "paddleocr-ncnn"},
      {"cloud-ocr", nullptr, true, "cloud-ocr"},
      {"whatever", "vision", false, "apple-vision"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARNWICK_PDF_OCR_ENGINE", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto p = resolveOCRPipelineProvider({.Engine = c.engine, .AllowCloud = c.cloud});
    EXPECT_EQ(p->ID(), c.id) << c.engine << " / " << (c.env ? c.env : "-");
  }
  EXPECT_EQ(normalizeOCRProviderID(" System "), "auto");
  EXPECT_EQ(normalizeOCRProviderID("paddle"), "paddleocr-ncnn");
  EXPECT_EQ(normalizeOCRProviderID("tesseract"), "");
  EXPECT_EQ(resolveOCRPipelineProvider({})->Version(), "ocr-pipeline-v9:paddleocr-ncnn:pp-ocrv5-mobile");

  // The reserved ids fail, even with this platform's core installed for the default provider.
  Core(CoreDir(cwd_.path() / "plugins"), "echo '{\"blocks\":[{\"text\":\"x\"}]}'\n");
  auto reserved = runLightweightOCRPipeline(core::Context::Background(), "a.png", {.Engine = "tesseract"});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "OCR engine adapter is reserved but not configured: tesseract");
  auto vision = runLightweightOCRPipeline(core::Context::Background(), "a.png", {.Engine = "vision"});
  ASSERT_FALSE(vision);
  EXPECT_EQ(vision.error().text(), "apple-vision OCR runtime not found; expected plugins/ocr/apple-vision/" +
                                       ocrPlatformName() + "/ocr-core");
  auto ok = runLightweightOCRPipeline(core::Context::Background(), "a.png", {.Lang = "  "});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Engine, "paddleocr-ncnn");
  EXPECT_EQ(ok->Steps.size(), 5u);
}

TEST_F(OCRPipelineTest, CoreSearchRoots) {
  // Planted in an ancestor of the working directory: never taken.
  Core(CoreDir(cwd_.parent() / "plugins"), "echo '{\"blocks\":[{\"text\":\"planted\"}]}'\n");
  EXPECT_FALSE(resolveOCRCoreForProvider(""));

  // Beside the running program: found after the working directory's plug-ins.
  const fs::path beside = core::ExecutablePath().value().parent_path() / "plugins";
  ASSERT_FALSE(fs::exists(beside)) << beside;
  struct removeAfter {
    fs::path p;
    ~removeAfter() { fs::remove_all(p); }
  } cleanup{beside};
  Core(CoreDir(beside), "echo '{\"blocks\":[{\"text\":\"beside\"}]}'\n");
  auto got = resolveOCRCoreForProvider("");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Dir, CoreDir(beside));

  Core(CoreDir(cwd_.path() / "plugins"), "echo '{\"blocks\":[]}'\n");
  got = resolveOCRCoreForProvider("");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Dir, CoreDir(cwd_.path() / "plugins"));
  // A core others may rewrite is passed over.
  ::chmod((CoreDir(cwd_.path() / "plugins") / "ocr-core").c_str(), 0777);
  got = resolveOCRCoreForProvider("");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Dir, CoreDir(beside));
}

TEST_F(OCRPipelineTest, ACoreThatAnsweredBeforeItsDeadlineSucceeds) {
  // The core prints its answer and exits at once; a helper it started keeps the output
  // open past the deadline.
  ScopedEnv limit("TARNWICK_OCR_TIMEOUT_MS", "2000");
  Core(CoreDir(cwd_.path() / "plugins"), "echo '{\"blocks\":[{\"text\":\"done\"}]}'\nsleep 4 &\nexit 0\n");
  auto items = runOCRCoreWithProvider(core::Context::Background(), "", "a.png", "");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Text, "done");
}

TEST_F(OCRPipelineTest, UploadsAreReencodedUnlessHuge) {
  auto [small, ext] = normalizeOCRRuntimeImage(GreyPNG(30, 20, 200));
  EXPECT_EQ(ext, ".jpg");
  EXPECT_TRUE(small.starts_with("\xff\xd8"));
  EXPECT_EQ(normalizeOCRRuntimeImage("not a picture"), std::make_pair(std::string("not a picture"), std::string(".png")));
  // 52 million pixels compress to a few kilobytes; such a picture goes on as it came.
  const std::string huge = GreyPNG(8000, 6500, 255);
  ASSERT_LT(huge.size(), 1u << 20);
  auto [kept, kept_ext] = normalizeOCRRuntimeImage(huge);
  EXPECT_EQ(kept_ext, ".png");
  EXPECT_TRUE(kept == huge) << "re-encoded to " << kept.size() << " bytes";
}

TEST_F(OCRPipelineTest, ContrastGrey) {
  const std::pair<int, int> cases[] = {{128, 128}, {200, 247}, {60, 16}, {204, 253}, {205, 255},
                                       {255, 255}, {51, 1},    {50, 0},  {0, 0}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(pdfOCRContrastGray(in, false), want) << in;
    EXPECT_EQ(pdfOCRContrastGray(in, true), 255 - want) << in;
  }
}

TEST_F(OCRPipelineTest, ContrastRetry) {
  // The core answers by the picture's name, and keeps a copy of each variant it read.
  const std::string weak = R"({"blocks":[{"text":"faint","box":[[0,0],[50,0],[50,20],[0,20]],"confidence":0.6}]})";
  const std::string stretched =
      R"({"blocks":[{"text":"faint","box":[[1,0],[50,0],[50,20],[1,20]],"confidence":0.95},)"
      R"({"text":"second","box":[[0,40],[50,40],[50,60],[0,60]],"confidence":0.9}]})";
  const std::string inverted =
      R"({"blocks":[{"text":"panel","box":[[0,80],[50,80],[50,100],[0,100]],"confidence":0.7}]})";
  const std::string strong =
      R"({"blocks":[{"text":"a long enough first line","confidence":0.9},{"text":"and a second one","confidence":0.9},)"
      R"({"text":"third","confidence":0.9}]})";
  const fs::path seen = cwd_.path() / "seen";
  fs::create_directories(seen);
  Core(CoreDir(cwd_.path() / "plugins"),
       "img=$2\nname=$(basename \"$img\")\ncp \"$img\" '" + seen.string() + "'/\"$name\"\ncase \"$name\" in\n"
       "  contrast.png) echo '" + stretched + "' ;;\n  contrast-inverted.png) echo '" + inverted + "' ;;\n"
       "  strong.png) echo '" + strong + "' ;;\n  *) echo '" + weak + "' ;;\nesac\n");
  const fs::path page = cwd_.path() / "page.png";
  tarnwick::testing::WriteFile(page, GreyPNG(60, 110, 200));

  auto r = runPDFOCRRegionPipeline(core::Context::Background(), page, {});
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& item : r->Items) got.emplace_back(item.Text, item.Confidence);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"faint", 0.95}, {"second", 0.9}, {"panel", 0.7}}));
  EXPECT_EQ(r->Raw.size(), 3u);
  EXPECT_EQ(r->Steps.back(), "contrast-fallback");
  // The variants are stretched grey: 200 becomes 247, inverted 8.
  for (const auto& [name, want] : {std::pair{"contrast.png", 247}, std::pair{"contrast-inverted.png", 8}}) {
    Pix* pix = pixRead((seen / name).string().c_str());
    ASSERT_NE(pix, nullptr) << name;
    EXPECT_EQ(pixGetDepth(pix), 8) << name;
    l_uint32 v = 0;
    pixGetPixel(pix, 10, 10, &v);
    EXPECT_EQ(static_cast<int>(v), want) << name;
    pixDestroy(&pix);
  }
  EXPECT_EQ(TempLeft(), std::vector<std::string>{});

  // A strong result goes back untouched, unless a mixed page asks for the inverted copy.
  fs::remove_all(seen);
  fs::create_directories(seen);
  const fs::path strong_page = cwd_.path() / "strong.png";
  tarnwick::testing::WriteFile(strong_page, GreyPNG(60, 110, 200));
  r = runPDFOCRRegionPipeline(core::Context::Background(), strong_page, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Steps.size(), 5u);
  EXPECT_EQ(r->Items.size(), 3u);
  r = runPDFOCRRegionPipeline(core::Context::Background(), strong_page, {.ForceContrastFallback = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Steps.back(), "mixed-contrast-fallback");
  EXPECT_EQ(r->Items.size(), 4u);
  EXPECT_FALSE(fs::exists(seen / "contrast.png"));
  EXPECT_TRUE(fs::exists(seen / "contrast-inverted.png"));

  // A weak result from a file that cannot be decoded comes back as it was.
  const fs::path broken = cwd_.path() / "broken.png";
  tarnwick::testing::WriteFile(broken, "not a picture");
  r = runPDFOCRRegionPipeline(core::Context::Background(), broken, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Steps.size(), 5u);
  EXPECT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(TempLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::ocr
