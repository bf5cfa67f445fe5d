/*
 * Decides which OCR provider is in force, lists the folders where its core may lie, and turns the
 * output and exit state of an engine process into usable text. A folder search combines
 * pluginBaseDirs, ocrPlatformName and the candidate functions; these only build paths, and
 * fileExists is the check on disk. Output passes through stripANSI before it is split or cut. No
 * state is shared apart from one compiled pattern.
 */
#include "ocr/ocr_plugins.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <cstdlib>
#include <cstring>

#include "core/unicode.h"
#include "filesys/workspace_settings.h"

namespace tarnwick::ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCommandOutputLimit = 1200;

// The settings normaliser maps every unknown name to "auto"; both mean "no choice".
std::string chosenProvider(std::string_view value) {
  std::string id = filesys::NormalizeOCRSettings(value);
  return id == "auto" ? std::string() : id;
}

// Changes ASCII capitals only, so that a system signal name such as "Killed" reads "signal:
// killed".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

fs::path localPluginBaseDir() {
  // The error_code form does not throw when the working directory has been deleted or cannot be
  // read.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return "plugins";
  return cwd / "plugins";
}

bool fileExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string stripANSI(std::string_view text) {
  static const RE2 kANSI("\x1b\\[[0-9;]*[A-Za-z]");
  std::string out(text);
  RE2::GlobalReplace(&out, kANSI, "");
  return out;
}

std::vector<std::string> engineJSONLines(std::string_view output) {
  // Escapes go first, since a colour code before "{" would hide the start of a JSON line. The
  // views below point into this copy, so it must outlive the loop.
  const std::string clean = stripANSI(output);
  std::vector<std::string> lines;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = core::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('{')) lines.emplace_back(line);
  }
  return lines;
}

std::string engineExitFailure(const core::ProcessResult& r) {
  // The signal is tested first, because a child ended by a signal has no exit status of its own to
  // report.
  if (r.term_signal != 0) {
    const char* name = ::strsignal(r.term_signal);
    return "signal: " + lowerFirst(name ? name : std::to_string(r.term_signal));
  }
  return "exit status " + std::to_string(r.exit_code);
}

// Chosen at compile time, so it names the target of the build and not the machine it happens to
// run on.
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

// Names that the normaliser does not know count as no choice and fall through to the next source.
// Workspace settings are loaded only when the argument and the environment give nothing.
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

std::vector<fs::path> ocrPluginCandidatesForProvider(const fs::path& plugin_dir, std::string_view platform,
                                                     std::string_view provider) {
  const std::string id(provider);
  std::vector<fs::path> out = {
      plugin_dir / "ocr" / id / platform,
      plugin_dir / "ocr" / "providers" / id / platform,
  };
#if defined(__APPLE__)
  // The shared folder has no provider in its path, so it is offered to one provider per platform;
  // another provider would otherwise find the wrong core there.
  const bool shared = id == "apple-vision";
#else
  const bool shared = id == "paddleocr-ncnn";
#endif
  if (shared) out.push_back(plugin_dir / "ocr" / platform);
  return out;
}

std::vector<fs::path> ocrPluginCandidates(const fs::path& plugin_dir, std::string_view platform) {
  return ocrPluginCandidatesForProvider(plugin_dir, platform, selectedOCRProviderID());
}

std::vector<fs::path> pluginBaseDirs() {
  std::vector<fs::path> out = {localPluginBaseDir()};
  if (auto exe = core::ExecutablePath()) {
    const fs::path beside = exe->parent_path() / "plugins";
    // When the program is started from its own folder both paths agree, and the folder is listed
    // once.
    if (beside != out.front()) out.push_back(beside);
  }
  return out;
}

std::string trimCommandOutput(std::string_view output) {
  const std::string clean = stripANSI(output);
  std::string_view text = core::TrimSpace(clean);
  if (text.size() <= kCommandOutputLimit) return std::string(text);
  // The text is longer than the limit here, so text[cut] is in range. If a three-byte character
  // starts at byte 1199, cut moves from 1200 back to 1199 and the whole character is left out.
  std::size_t cut = kCommandOutputLimit;
  // Back off to the start of a character so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace tarnwick::ocr
