#include "main/asr_launcher.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "api/ai/local_plugins.h"
#include "ocr/ocr_plugins.h"
#include "core/process.h"
#include "core/unicode.h"

namespace tarnwick::main {

namespace fs = std::filesystem;

namespace {

constexpr char kPathListSeparator = ':';

void printError(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

bool IsSpeechRecogniserName(std::string_view argv0) {
  const std::string base = fs::path(argv0).filename().string();
  return core::EqualFold(base, "asr-core.exe") || core::EqualFold(base, "asr-core");
}

std::string ChooseAudioPath(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--audio") {
      if (!args[i + 1].empty()) return args[i + 1];
      break;
    }
  }
  for (const auto& a : args) {
    if (!a.starts_with("--")) return a;
  }
  return {};
}

int runSherpaASRCore(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string audio = ChooseAudioPath(args);
  if (audio.empty()) {
    printError("usage: asr-core --audio <audio-path> --json\n");
    return 2;
  }

  auto exe = core::ExecutablePath();
  if (!exe) {
    printError(fmt::format("resolve executable: {}\n", exe.error().text()));
    return 1;
  }
  const fs::path base = exe->parent_path();
  const fs::path bin_dir = base / "runtime" / "bin";
  const fs::path model_dir = base / "models" / api::kSherpaModelFolder;

  const fs::path recogniser = bin_dir / ocr::executableName("sherpa-onnx-offline");
  const std::vector<std::string> recogniser_argv = {
      recogniser.string(),
      "--tokens=" + (model_dir / "tokens.txt").string(),
      "--sense-voice-model=" + (model_dir / "model.int8.onnx").string(),
      "--sense-voice-language=auto",
      "--sense-voice-use-itn=1",
      "--num-threads=2",
      "--debug=0",
      audio,
  };
  // The plug-in's own folder is the root of the trust check: the recogniser, and every
  // folder down to it, must be as safe from other users as the launcher itself.
  if (auto trusted = core::CheckTrustedProgram(base, recogniser); !trusted) {
    printError(fmt::format("run sherpa-onnx-offline: {}\n", trusted.error().text()));
    return 1;
  }
  // The recogniser's own libraries and helpers are found first. Without a PATH the
  // folder stands alone: an empty list entry would mean the working directory.
  std::string path_value = bin_dir.string();
  if (const char* cur = std::getenv("PATH"); cur != nullptr && *cur != '\0') {
    path_value += kPathListSeparator;
    path_value += cur;
  }
  // The recogniser takes this process's place (its id, group and streams), so that the
  // backend's time-out or cancel, which ends this process's group, ends the recogniser
  // and whatever it starts; its exit status is this mode's.
  const core::Error failed = core::ReplaceProcess(recogniser_argv, {"PATH=" + path_value});
  printError(fmt::format("run sherpa-onnx-offline: {}\n", failed.text()));
  return 1;
}

}  // namespace tarnwick::main
