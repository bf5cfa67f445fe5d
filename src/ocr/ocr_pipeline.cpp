/*
 * Chooses an OCR engine, runs it on one image and, when a page reading comes back weak, reads
 * contrast copies of the image as well. runPDFOCRRegionPipeline sends the original and then each
 * copy through runLightweightOCRPipeline with the same options, and merges what comes back.
 * Provider objects hold just an id and a version and are made anew for each run. Item lists pass
 * through normalizeOCRItems before they are counted or merged, and the folder of copies must
 * outlive the last reading.
 */
#include "ocr/ocr_pipeline.h"

#include <cstdlib>

#include "core/scratch_dir.h"
#include "core/unicode.h"
#include "filesys/workspace_settings.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_plugins.h"
#include "ocr/ocr_text.h"

namespace tarnwick::ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPaddleID = "paddleocr-ncnn";
constexpr std::string_view kVisionID = "apple-vision";

// An engine reached through the OCR core of its own plug-in folder.
class coreProvider : public OCRProvider {
 public:
  coreProvider(std::string id, std::string version) : id_(std::move(id)), version_(std::move(version)) {}
  std::string ID() const override { return id_; }
  std::string Version() const override { return version_; }
  core::Result<ocrPipelineResult> Recognize(const core::Context& ctx, const fs::path& image,
                                            const ocrPipelineOptions& options) const override {
    std::string lang(core::TrimSpace(options.Lang));
    if (lang.empty()) lang = "ch";
    auto items = runOCRCoreWithProvider(ctx, id_, image, lang);
    if (!items) return core::Fail(items.error());
    ocrPipelineResult r;
    r.Engine = id_;
    r.Version = version_;
    // Fixed text, the same after each successful run; nothing here is read from the core's answer.
    r.Steps = {"text-detection", "orientation-classification", "text-recognition", "layout-restore",
               "coordinate-mapping"};
    // The cleaning must come before the move into Raw below; swapped, it would read a moved-from
    // list.
    r.Items = normalizeOCRItems(*items);
    r.Raw = std::move(*items);
    return r;
  }

 private:
  std::string id_, version_;
};

// Lets a reserved id be resolved like a working one: the error appears when Recognize is called,
// so the caller is told about the id instead of silently getting another engine.
class placeholderOCRPipelineEngine : public OCRProvider {
 public:
  explicit placeholderOCRPipelineEngine(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::string Version() const override { return "ocr-pipeline-v9:" + id_ + ":adapter-reserved"; }
  core::Result<ocrPipelineResult> Recognize(const core::Context&, const fs::path&,
                                            const ocrPipelineOptions&) const override {
    return core::Fail("OCR engine adapter is reserved but not configured: " + id_, std::string(core::kInvalid));
  }

 private:
  std::string id_;
};

// An id other than "apple-vision" gets the PaddleOCR core, so the result is never null.
std::unique_ptr<OCRProvider> providerFor(std::string_view id) {
  if (id == kVisionID) return std::make_unique<coreProvider>(std::string(kVisionID), "ocr-pipeline-v9:apple-vision");
  return std::make_unique<coreProvider>(std::string(kPaddleID), "ocr-pipeline-v9:paddleocr-ncnn:pp-ocrv5-mobile");
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

std::string normalizeOCRProviderID(std::string_view id) {
  const std::string v = core::TrimLower(id);
  if (oneOf(v, {"auto", "local", "system", "ocr-core"})) return "auto";
  std::string known = filesys::NormalizeOCRSettings(v);
  // The names that really mean automatic have returned above, so an "auto" from the settings
  // normaliser can only stand for a name it does not know.
  return known == "auto" ? std::string() : known;
}

// The environment is read here only when the option is blank. A wish that matches no branch, such
// as "cloud" without AllowCloud, is dropped, and selectedOCRProviderID then decides from the
// environment and the workspace settings.
std::unique_ptr<OCRProvider> resolveOCRPipelineProvider(const ocrPipelineOptions& options) {
  std::string wish(core::TrimSpace(options.Engine));
  if (wish.empty()) {
    if (const char* env = std::getenv("TARNWICK_PDF_OCR_ENGINE")) wish = std::string(core::TrimSpace(env));
  }
  wish = core::TrimLower(wish);
  if (oneOf(wish, {"cloud", "cloud-ocr"}) && options.AllowCloud) {
    return std::make_unique<placeholderOCRPipelineEngine>("cloud-ocr");
  }
  if (wish == "tesseract") return std::make_unique<placeholderOCRPipelineEngine>("tesseract");
  if (oneOf(wish, {"ppocr", "pp-ocr", "paddleocr", "paddleocr-ncnn"})) return providerFor(kPaddleID);
  if (oneOf(wish, {"vision", "apple-vision", "apple vision ocr", "apple-vision-ocr"})) return providerFor(kVisionID);
  return providerFor(selectedOCRProviderID());
}

core::Result<ocrPipelineResult> runLightweightOCRPipeline(const core::Context& ctx, const fs::path& image,
                                                          const ocrPipelineOptions& options) {
  return resolveOCRPipelineProvider(options)->Recognize(ctx, image, options);
}

// Both limits apply to cleaned items, and text is counted in characters, not bytes. Two long lines
// are weak whatever their length; three items of 10 characters are weak too (30 < 32), while three
// of 11 pass with 33.
bool shouldRetryPDFOCRRegionWithContrast(const std::vector<ocrResultItem>& items) {
  const auto clean = normalizeOCRItems(items);
  if (clean.size() < 3) return true;
  std::size_t runes = 0;
  for (const auto& item : clean) runes += core::RuneCount(core::TrimSpace(item.Text));
  return runes < 32;
}

core::Result<contrastVariants> writePDFOCRContrastVariants(const fs::path& image, bool weak) {
  auto decoded = decodePDFOCRSourceImage(image);
  if (!decoded) return core::Fail(decoded.error());
  auto dir = core::ScratchDir::Make("tarnwick-pdf-ocr-contrast-");
  if (!dir) return core::Fail(dir.error());
  // Shared ownership lets the caller hold the folder as a plain shared_ptr<void>. The paths in the
  // result are usable only while that pointer lives; an early return below drops the last owner
  // and with it the folder.
  auto folder = std::make_shared<core::ScratchDir>(std::move(*dir));
  contrastVariants out;
  std::vector<std::pair<std::string_view, bool>> variants;
  if (weak) variants.emplace_back("contrast.png", false);
  variants.emplace_back("contrast-inverted.png", true);
  for (const auto& [name, inverted] : variants) {
    const fs::path path = folder->path() / name;
    if (auto st = writePDFOCRContrastImage(decoded->get(), path, inverted); !st) return core::Fail(st.error());
    out.Paths.push_back(path);
  }
  out.Folder = std::move(folder);
  return out;
}

core::Result<ocrPipelineResult> runPDFOCRRegionPipeline(const core::Context& ctx, const fs::path& image,
                                                        const ocrPipelineOptions& options) {
  auto first = runLightweightOCRPipeline(ctx, image, options);
  if (!first) return first;
  const bool weak = shouldRetryPDFOCRRegionWithContrast(first->Items);
  if (!weak && !options.ForceContrastFallback) return first;
  auto variants = writePDFOCRContrastVariants(image, weak);
  // The copies are an extra, so failing to write them still gives the caller the first reading.
  if (!variants) return first;

  ocrPipelineResult result = std::move(*first);
  // The original's items go in first, because filterOverlappingItems keeps the earlier of two
  // equally strong items.
  std::vector<ocrResultItem> merged = normalizeOCRItems(result.Items);
  for (const fs::path& path : variants->Paths) {
    auto run = runLightweightOCRPipeline(ctx, path, options);
    if (!run) continue;
    auto pick = [](const std::string& a, const std::string& b) {
      const std::string_view ta = core::TrimSpace(a);
      return std::string(ta.empty() ? core::TrimSpace(b) : ta);
    };
    result.Engine = pick(result.Engine, run->Engine);
    result.Version = pick(result.Version, run->Version);
    for (auto& item : normalizeOCRItems(run->Items)) merged.push_back(std::move(item));
  }
  // Above 0.5 overlap the stronger reading of a spot stays. Raw is then replaced as well, so after
  // a retry it holds the merged items and no longer the core's own list.
  result.Items = filterOverlappingItems(merged, 0.5);
  result.Raw = result.Items;
  result.Steps.push_back(weak ? "contrast-fallback" : "mixed-contrast-fallback");
  return result;
}

}  // namespace tarnwick::ocr
