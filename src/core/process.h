// Child processes: always an argument vector, never a shell string. The child leads its
// own process group so that a time-out or a cancel kills everything it started.
#pragma once

#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnwick::core {

struct ProcessOptions {
  std::vector<std::string> argv;            // argv[0] is the program (searched on PATH)
  std::filesystem::path cwd;                // empty: inherit
  // Extra environment entries "NAME=value" added to (and overriding) the inherited one.
  std::vector<std::string> extra_env;
  std::optional<std::chrono::milliseconds> timeout;
  const Context* context = nullptr;         // cancel kills the child
  // Output handling: capture stdout+stderr merged into one buffer, capture them apart,
  // or let the child inherit this process's streams.
  enum class Output { kMerged, kSeparate, kInherit } output = Output::kMerged;
  std::string stdin_data;                   // written to the child's stdin, then closed
  bool inherit_stdin = false;               // with kInherit: pass stdin through
};

struct ProcessResult {
  int exit_code = -1;        // -1 when killed by a signal
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::string output;        // merged output, or stdout with kSeparate
  std::string error_output;  // stderr with kSeparate
};

// This process's environment with the "NAME=value" entries of `extra` added, replacing
// inherited entries of the same name (a name given twice keeps its last value).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// Sets the spawn attributes every child of ours starts with: a process group of its own
// (so that one kill reaches everything it starts), an empty signal mask and default
// signal dispositions, whatever the spawning thread has set.
void SetOwnGroupSpawnAttributes(posix_spawnattr_t* attr);

// Fails only when the child cannot be started; a non-zero exit is a result.
Result<ProcessResult> RunProcess(const ProcessOptions& options);

// The first executable regular file of that name in the directories of PATH (an empty
// entry meaning "."); nullopt when there is none. A name holding "/" is not searched.
std::optional<std::filesystem::path> LookPath(std::string_view name);

// The absolute path of the running executable (/proc/self/exe).
Result<std::filesystem::path> ExecutablePath();

}  // namespace tarnwick::core
