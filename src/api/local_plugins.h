// The local engine plug-ins: the speech recogniser "sherpa-onnx-native", the OCR engine
// "paddleocr-ncnn" and the layout model "paddle-layout". Each is a folder of programs and
// models in the plug-in directory, installed on demand. The catalogue keeps no state:
// every record is computed from the plug-in directory when asked for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::api {

inline constexpr std::string_view kSherpaPluginID = "sherpa-onnx-native";
inline constexpr std::string_view kPaddleOCRPluginID = "paddleocr-ncnn";
inline constexpr std::string_view kPaddleLayoutPluginID = "paddle-layout";
inline constexpr std::string_view kSherpaModelFolder =
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

// "plugins" under the working directory (the relative "plugins" when it cannot be read).
std::filesystem::path localPluginBaseDir();
// The roots of the three plug-ins: sherpa-onnx/<platform>, ocr/paddleocr-ncnn/<platform>
// and the whole paddle-layout folder.
std::filesystem::path sherpaPluginRoot();
std::filesystem::path paddleOCRPluginRoot();
std::filesystem::path paddleLayoutPluginDir();

// True when the path exists and is not a directory (links followed).
bool fileExists(const std::filesystem::path& path);
// True for a regular file owned by this process's user and writable by no one else, the
// only programs the plug-in lookups start.
bool trustedPluginProgram(const std::filesystem::path& path);

// True when the speech root holds the launcher, the model and its tokens as files.
bool sherpaPluginInstalled(const std::filesystem::path& root);

// The program of the installed plug-in for an engine: for "sherpa-onnx" the speech
// root's launcher. Fails with "sherpa-onnx-native plugin is not installed", and for any
// other engine with "<engine> command is not configured".
core::Result<std::filesystem::path> resolveLocalPluginCommand(std::string_view engine);

}  // namespace tarnwick::api
