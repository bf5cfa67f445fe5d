/*
 * Derives the plug-in paths from the current working directory and judges what is installed by
 * looking at the files there. Nothing is cached, so each call reads the directory again and a
 * change of working directory moves every root. resolveLocalPluginCommand takes the speech root,
 * has sherpaPluginInstalled check it and only then returns the launcher's path.
 */
#include "api/local_plugins.h"

#include <sys/stat.h>
#include <unistd.h>

#include "api/ocr_plugins.h"
#include "api/text_engine.h"

namespace tarnwick::api {

namespace fs = std::filesystem;

fs::path localPluginBaseDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return "plugins";
  return cwd / "plugins";
}

fs::path sherpaPluginRoot() { return localPluginBaseDir() / "sherpa-onnx" / ocrPlatformName(); }
fs::path paddleOCRPluginRoot() { return localPluginBaseDir() / "ocr" / "paddleocr-ncnn" / ocrPlatformName(); }
fs::path paddleLayoutPluginDir() { return localPluginBaseDir() / "paddle-layout"; }

bool fileExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The owner is compared with the effective user ID. Mode 0755 passes, while 0775 fails on its
// group write bit. stat follows links, so the target's owner and mode count.
bool trustedPluginProgram(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sherpaPluginInstalled(const fs::path& root) {
  auto regular = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // The model folder's name is part of the check, so changing kSherpaModelFolder makes an existing
  // install count as missing.
  const fs::path model = root / "models" / kSherpaModelFolder;
  return regular(root / executableName("asr-core")) && regular(model / "model.int8.onnx") &&
         regular(model / "tokens.txt");
}

core::Result<fs::path> resolveLocalPluginCommand(std::string_view engine) {
  if (engine == kSpeechEngineID) {
    const fs::path root = sherpaPluginRoot();
    if (sherpaPluginInstalled(root)) return root / executableName("asr-core");
    return core::Fail(std::string(kSherpaPluginID) + " plugin is not installed", std::string(core::kNotExist));
  }
  return core::Fail(std::string(engine) + " command is not configured", std::string(core::kNotExist));
}

}  // namespace tarnwick::api
