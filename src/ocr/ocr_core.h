// The OCR core: the external "ocr-core" program of the OCR provider in force, found in
// the plug-in directory, run on one image file under the OCR time limit, and its
// recognised items read from the JSON line it prints ({"blocks": [...]}).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::ocr {

// One recognised piece of text. Coordinates are image pixels, origin top-left.
struct ocrResultItem {
  std::string Text;
  double Confidence = 0;
  double Score = 0;
  core::Json Box;  // kept as the core printed it: a list of [x, y] points; null when absent
  double X = 0;
  double Y = 0;
};
// Numbers left out when 0, the box when absent.
core::OrderedJson ocrResultItemToJSON(const ocrResultItem& item);

struct resolvedOCRCore {
  std::filesystem::path Executable;
  std::filesystem::path Dir;
};

// The first candidate folder of the provider (ocrPluginCandidates) holding "ocr-core" as
// a trusted program. Fails with "%s OCR runtime not found; expected plugins/ocr/%s/%s/%s".
core::Result<resolvedOCRCore> resolveOCRCoreForProvider(std::string_view provider);

// TARNWICK_OCR_TIMEOUT (a duration, or bare milliseconds), else TARNWICK_OCR_TIMEOUT_MS,
// clamped to 2..120 seconds; 90 seconds when neither reads.
std::chrono::milliseconds configuredOCRCommandTimeout();
// "1m30s", "2s", "350ms", "1.5h" and bare numbers as milliseconds.
core::Result<std::chrono::nanoseconds> parseOCRTimeout(std::string_view text);

// Runs the core of the provider in force: "--image" <absolute path with "/">, "--lang"
// <language, "ch" when blank>, "--json", in the core's folder.
core::Result<std::vector<ocrResultItem>> runOCRCoreWithContext(const core::Context& ctx,
                                                               const std::filesystem::path& image,
                                                               std::string_view language);
core::Result<std::vector<ocrResultItem>> runOCRCoreWithProvider(const core::Context& ctx, std::string_view provider,
                                                                const std::filesystem::path& image,
                                                                std::string_view language);
// The blocks of the first line that starts with "{", decodes, and has blocks or names
// "blocks"; "failed to parse OCR JSON output" when none.
core::Result<std::vector<ocrResultItem>> parseOCRJSONOutput(std::string_view output);
std::string normalizeOCRCommandImagePath(const std::filesystem::path& path);

}  // namespace tarnwick::ocr
