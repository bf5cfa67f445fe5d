/*
 * Chooses the OCR provider, lists the folders where its plug-in may lie and shortens command
 * output for display. ocrPluginCandidates asks selectedOCRProviderID for the provider on each
 * call, so a changed environment variable or workspace setting takes effect at the next lookup.
 */
#include "api/ocr/ocr_plugins.h"

#include <cstdlib>

#include "api/ai/text_engine.h"
#include "core/unicode.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCommandOutputLimit = 1200;

// The settings normaliser maps every unknown name to "auto"; both mean "no choice".
std::string chosenProvider(std::string_view value) {
  std::string id = filesys::NormalizeOCRSettings(value);
  return id == "auto" ? std::string() : id;
}

}  // namespace

// Fixed at compile time: an x64 Linux build gives "linux-x64" whatever machine runs it. The result
// serves as a folder name in the plug-in paths, so changing a spelling here hides installed
// plug-ins.
std::string ocrPlatformName() {
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return std::string(os) + "-" + std::string(arch);
}

// The first real choice wins: the argument, then the environment variable, then the workspace
// setting. An "auto" at one level passes the decision to the next, so the settings are loaded only
// when the first two give nothing.
std::string selectedOCRProviderID(std::string_view requested) {
  if (std::string id = chosenProvider(requested); !id.empty()) return id;
  if (const char* env = std::getenv("TARNWICK_PDF_OCR_ENGINE")) {
    if (std::string id = chosenProvider(env); !id.empty()) return id;
  }
  if (std::string id = chosenProvider(filesys::LoadWorkspaceSettings().OCR.Engine); !id.empty()) {
    return id;
  }
  return "paddleocr-ncnn";
}

// Candidates are only listed, not checked for existence. For "plugins" and "linux-x64" the default
// provider gives plugins/ocr/paddleocr-ncnn/linux-x64, then
// plugins/ocr/providers/paddleocr-ncnn/linux-x64, then plugins/ocr/linux-x64.
std::vector<fs::path> ocrPluginCandidates(const fs::path& plugin_dir, std::string_view platform) {
  const std::string provider = selectedOCRProviderID();
  std::vector<fs::path> out = {
      plugin_dir / "ocr" / provider / platform,
      plugin_dir / "ocr" / "providers" / provider / platform,
  };
  if (provider == "paddleocr-ncnn") out.push_back(plugin_dir / "ocr" / platform);
  return out;
}

std::string trimCommandOutput(std::string_view output) {
  const std::string clean = stripANSI(output);
  // A view into clean, which must therefore outlive it.
  std::string_view text = core::TrimSpace(clean);
  if (text.size() <= kCommandOutputLimit) return std::string(text);
  std::size_t cut = kCommandOutputLimit;
  // Back off to the start of a character so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The limit counts bytes before the dots: if a three-byte character starts at byte 1199, the cut
  // falls back from 1200 to 1199 and the result has 1202 bytes.
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace tarnwick::api
