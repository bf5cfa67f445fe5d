// The external document-layout model: the "paddle-layout" plug-in program, run on a page
// image when it is installed and not switched off, its text regions turned into the
// page's LayoutAnalysis ("paddle-doclayout"). Also the layout tag joined to the OCR
// version text, so that stored OCR results go stale when the layout engine changes.
//
// Settings, read on every call: TARNWICK_PDF_LAYOUT_ENGINE ("off", "none", "disabled"
// switch the plug-in off), TARNWICK_PDF_LAYOUT_MODEL (default "PP-DocLayout-M"),
// TARNWICK_PDF_LAYOUT_TIMEOUT_MS (a positive integer; default 8000).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ocr/layout/ocr_regions.h"

namespace tarnwick::ocr {

inline constexpr std::string_view kDefaultPDFLayoutModel = "PP-DocLayout-M";
inline constexpr std::string_view kPaddleLayoutReadyMarker = ".layout-ready";

struct paddleLayoutRegion {
  std::string Label;
  double Score = 0;
  std::array<double, 4> BBox{};  // left, top, right, bottom in image pixels
};

struct paddleLayoutResult {
  std::string Engine;
  std::string Model;
  std::vector<paddleLayoutRegion> Regions;
};

// The analysis and the OCR regions it was built from.
struct paddleLayoutOCRLayout {
  pdfindex::LayoutAnalysis Analysis;
  std::vector<pdfOCRRegion> Regions;
};

struct resolvedPaddleLayoutCore {
  std::filesystem::path Executable;
  std::filesystem::path Dir;  // the platform folder, the program's working directory
};

// Nothing when the engine is off, the plug-in missing, its run failing or finding no
// text region; the caller then uses its own pixel rules. Errors are not reported.
std::optional<paddleLayoutOCRLayout> analyzePaddlePDFOCRLayout(const core::Context& ctx,
                                                               const std::filesystem::path& image,
                                                               const pdfindex::PageStatus& status,
                                                               const pdfrender::CachedPageImage& record);

// The first candidate whose plug-in folder holds ".layout-ready" and which holds the
// program as a trusted file (see core::CheckTrustedProgram).
std::optional<resolvedPaddleLayoutCore> resolvePaddleLayoutCore();
// <plugins>/paddle-layout/<platform> for each plug-in directory, without repeats. Only
// the fixed plug-in directories are searched (see pluginBaseDirs), never the ancestors
// of the working directory, which any local user may be able to write.
std::vector<std::filesystem::path> paddleLayoutPluginCandidates(const std::vector<std::filesystem::path>& plugin_dirs,
                                                                std::string_view platform);
bool paddleLayoutPluginReady(const std::filesystem::path& platform_dir);
bool paddleLayoutExecutableExists(const std::filesystem::path& dir);
// Roots may name a platform folder or a plug-in folder (then its platform folder counts).
bool paddleLayoutAnyRootReady(const std::vector<std::filesystem::path>& roots);

bool pdfLayoutEngineSwitchedOff();
std::string configuredPaddleLayoutModel();
std::chrono::milliseconds configuredPaddleLayoutTimeout();

// "layout=paddle-doclayout:<model>" when the plug-in is ready and on, else empty. An
// empty root list searches as resolvePaddleLayoutCore does.
std::string activePDFLayoutEngineVersionFromRoots(const std::vector<std::filesystem::path>& roots);
// The trimmed version with "+<tag>" appended unless empty or already there.
std::string pdfOCRVersionWithLayoutFromRoots(std::string_view version,
                                             const std::vector<std::filesystem::path>& roots);

// "--image" <absolute path> "--model" <model> "--json" in the platform folder, under
// the configured time limit.
core::Result<paddleLayoutResult> runPaddleLayoutCore(const core::Context& ctx, const std::filesystem::path& executable,
                                                     const std::filesystem::path& dir,
                                                     const std::filesystem::path& image, std::string_view model);
// The first output line that starts with "{", decodes, and holds "regions"; other JSON
// lines (the program's log) are skipped.
core::Result<paddleLayoutResult> parsePaddleLayoutJSONOutput(std::string_view output);

std::optional<paddleLayoutOCRLayout> paddleLayoutResultToOCRLayout(const paddleLayoutResult& result,
                                                                   const pdfindex::PageStatus& status,
                                                                   const pdfrender::CachedPageImage& record);
bool paddleLayoutRegionIsOCRText(const paddleLayoutRegion& region);
// The model box widened by 6 px and clamped to the image; empty when nothing is left.
imageRect paddleLayoutRegionImageRect(int image_width, int image_height, const paddleLayoutRegion& region);
// Regions of one kind stacked in one column with a small gap become one.
std::vector<pdfOCRRegion> mergePaddleLayoutOCRRegions(std::vector<pdfOCRRegion> regions, int image_width,
                                                      int image_height, double page_width, double page_height);
bool paddleLayoutRegionsShouldMerge(const imageRect& kept, const imageRect& next);
// Lower-cased, trimmed, blanks and hyphens turned into "_".
std::string sanitizeLayoutLabel(std::string_view label);

}  // namespace tarnwick::ocr
