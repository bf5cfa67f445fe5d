// The local engine plug-ins: the speech recogniser "sherpa-onnx-native", the OCR engine
// "paddleocr-ncnn" and the layout model "paddle-layout". Each is a folder of programs and
// models in the plug-in directory, installed on demand. The catalogue keeps no state:
// every record is computed from the plug-in directory when asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

inline constexpr std::string_view kSherpaPluginID = "sherpa-onnx-native";
inline constexpr std::string_view kPaddleOCRPluginID = "paddleocr-ncnn";
inline constexpr std::string_view kPaddleLayoutPluginID = "paddle-layout";
inline constexpr std::string_view kSherpaModelFolder =
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

// The roots of the three plug-ins: sherpa-onnx/<platform>, ocr/paddleocr-ncnn/<platform>
// and the whole paddle-layout folder.
std::filesystem::path sherpaPluginRoot();
std::filesystem::path paddleOCRPluginRoot();
std::filesystem::path paddleLayoutPluginDir();


// True when the speech root holds the launcher, the model and its tokens as files.
bool sherpaPluginInstalled(const std::filesystem::path& root);

// The program of the installed plug-in for an engine: for "sherpa-onnx" the speech
// root's launcher. Fails with "sherpa-onnx-native plugin is not installed", and for any
// other engine with "<engine> command is not configured".
core::Result<std::filesystem::path> resolveLocalPluginCommand(std::string_view engine);

// Error codes callers test (also through wrapping): "plugin is not supported on this
// platform" and "plugin not found".
inline constexpr std::string_view kErrLocalPluginUnsupported = "plugin_unsupported";
inline constexpr std::string_view kErrLocalPluginNotFound = "plugin_not_found";
core::Error errLocalPluginUnsupported();
core::Error errLocalPluginNotFound();

// One archive of the speech plug-in. The digest is the server's own configuration and is
// never sent to clients.
struct localPluginDownload {
  std::string URL;      // "url"
  int64_t Size = 0;     // "size", omitted when 0 (only shown to the client)
  std::string Archive;  // "archive": "tar.bz2"
  std::string SHA256;   // expected digest, 64 hexadecimal digits; empty when unknown
};
core::OrderedJson localPluginDownloadToJSON(const localPluginDownload& d);

// The speech runtime per platform key, in table order, and the model. The row of this
// platform and the model take their address and digest from TARNWICK_SHERPA_RUNTIME_URL,
// TARNWICK_SHERPA_RUNTIME_SHA256, TARNWICK_SHERPA_MODEL_URL and TARNWICK_SHERPA_MODEL_SHA256
// when those are set.
std::vector<std::pair<std::string, localPluginDownload>> sherpaDownloads();
std::optional<localPluginDownload> sherpaDownloadForPlatform(std::string_view platform);
localPluginDownload sherpaModelDownload();

struct localPluginInfo {
  std::string ID, Name, Description, Category, Engine;
  std::vector<std::string> RequiredFor;  // omitted when empty
  std::string MissingImpact;             // omitted when empty
  bool Optional = true;
  bool Installed = false;
  bool Supported = false;
  bool Importable = true;
  bool Downloadable = false;
  std::string Status;  // "installed", "missing" or "unsupported"
  std::string StatusText;
  std::string Platform;
  std::string Path;  // omitted when empty
  std::vector<std::pair<std::string, localPluginDownload>> Downloads;  // omitted when empty
  int64_t Size = 0;  // omitted when 0
};
core::OrderedJson localPluginInfoToJSON(const localPluginInfo& p);

bool localPluginIDKnown(std::string_view id);
std::vector<localPluginInfo> listLocalPlugins();
localPluginInfo sherpaONNXPluginInfo();
localPluginInfo paddleOCRNCNNPluginInfo();
localPluginInfo paddleLayoutPluginInfo();
// The fresh record of one of the three ids; errLocalPluginNotFound for any other.
core::Result<localPluginInfo> localPluginInfoByID(std::string_view id);
// The root an import or removal replaces.
core::Result<std::filesystem::path> localPluginRootByID(std::string_view id);

// Downloads both archives, checks each against its configured digest before anything of
// it is unpacked, lays the plug-in out in a staging folder beside the root and swaps it
// in. The old root stays until the swap, and comes back when the swap fails.
core::Result<localPluginInfo> installSherpaONNXPlugin(const core::Context& ctx);
// Fetches the archive into `download_file` while hashing it, compares the digest, then
// unpacks it into `target`. The file is removed on every way out.
core::Status downloadAndExtractTarBz2(const core::Context& ctx, const localPluginDownload& download,
                                      const std::filesystem::path& target,
                                      const std::filesystem::path& download_file);
// Writes a copy of this program's executable (mode 0755): started as "asr-core" it runs
// the speech recogniser beside it.
core::Status writeSherpaASRWrapper(const std::filesystem::path& target);
core::Result<localPluginInfo> deleteLocalPlugin(std::string_view id);

void handleLocalPluginsGet(http::Context& c);
void handleLocalPluginInstallPost(http::Context& c);
void handleLocalPluginDelete(http::Context& c);

}  // namespace tarnwick::api
