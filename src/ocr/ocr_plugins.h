// What the local engine plug-ins share with the OCR engines: the platform key that names
// plug-in platform folders, program file names, the OCR provider in force, the OCR
// plug-in folders, and the cleaning of an engine's output for error texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace tarnwick::ocr {

// The operating system and processor of this build joined by "-" ("linux-x64").
std::string ocrPlatformName();

// The executable suffix of this platform, and a program's file name with it. Inline, so
// that the speech-recogniser launcher uses the same name without the rest of this module.
#if defined(_WIN32)
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif
inline std::string executableName(std::string_view program) {
  return std::string(program) + std::string(kExecutableSuffix);
}

// The OCR provider in force: the requested id, else TARNWICK_PDF_OCR_ENGINE, else the
// workspace OCR setting, each normalised and skipped when empty or "auto"; else
// "paddleocr-ncnn".
std::string selectedOCRProviderID(std::string_view requested = {});

// The folders of the plug-in directory `plugin_dir` where the core of a provider may lie,
// nearest first: ocr/<provider>/<platform>, ocr/providers/<provider>/<platform> and the
// shared ocr/<platform> of older installations ("paddleocr-ncnn" off macOS, "apple-vision"
// on it). Only fixed plug-in directories are searched: ancestors of the working directory
// or of the executable are open to any local user (a shared /tmp), so a program found
// there would run planted code.
std::vector<std::filesystem::path> ocrPluginCandidatesForProvider(const std::filesystem::path& plugin_dir,
                                                                  std::string_view platform,
                                                                  std::string_view provider);
// The same for the provider in force.
std::vector<std::filesystem::path> ocrPluginCandidates(const std::filesystem::path& plugin_dir,
                                                       std::string_view platform);

// The plug-in directories, in the order they are searched: "plugins" under the working
// directory, then "plugins" beside the running executable (where the build puts the
// programs it makes).
std::vector<std::filesystem::path> pluginBaseDirs();

// "plugins" under the working directory (the relative "plugins" when it cannot be read).
std::filesystem::path localPluginBaseDir();

// True when the path exists and is not a directory (links followed).
bool fileExists(const std::filesystem::path& path);

// The text without ANSI escape sequences ("\x1b[" digits and ";" then a letter).
std::string stripANSI(std::string_view text);

// The lines of an engine's output that may hold its JSON answer: ANSI escapes removed,
// each line trimmed, only those that begin with "{", in order.
std::vector<std::string> engineJSONLines(std::string_view output);

// How a finished child failed, for error texts: "exit status N" or "signal: <name>".
std::string engineExitFailure(const core::ProcessResult& r);

// An engine's output for an error text: ANSI escapes removed, trimmed, cut to its first
// 1200 bytes (at a character boundary) with "..." appended when longer.
std::string trimCommandOutput(std::string_view output);

}  // namespace tarnwick::ocr
