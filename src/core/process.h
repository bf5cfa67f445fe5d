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

// No wait on a child is without an end; callers with a tighter limit set their own.
inline constexpr std::chrono::milliseconds kDefaultProcessTimeout{10 * 60 * 1000};
// What is kept of each captured stream. A child that prints more is killed: its output
// is of no use to anyone by then, and holding it would let it fill our memory.
inline constexpr std::size_t kDefaultMaxProcessOutput = 64u << 20;

struct ProcessOptions {
  std::vector<std::string> argv;            // argv[0] is the program (searched on PATH)
  std::filesystem::path cwd;                // empty: inherit
  // Extra environment entries "NAME=value" added to (and overriding) the inherited one.
  std::vector<std::string> extra_env;
  std::chrono::milliseconds timeout = kDefaultProcessTimeout;
  const Context* context = nullptr;         // cancel kills the child
  // Output handling: capture stdout+stderr merged into one buffer, capture them apart,
  // or let the child inherit this process's streams.
  enum class Output { kMerged, kSeparate, kInherit } output = Output::kMerged;
  std::string stdin_data;                   // written to the child's stdin, then closed
  bool inherit_stdin = false;               // with kInherit: pass stdin through
  std::size_t max_output_bytes = kDefaultMaxProcessOutput;  // per captured stream
};

struct ProcessResult {
  int exit_code = -1;        // -1 when killed by a signal
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool output_too_large = false;  // killed for printing more than max_output_bytes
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

// Replaces this process by the program (argv[0], searched on PATH when it holds no "/"),
// with this process's environment plus `extra_env` as ChildEnvironment builds it, an
// empty signal mask, default SIGPIPE, and no descriptor beyond the standard three. The
// program keeps this process's id and process group, so whoever waits for or kills this
// process reaches it. Returns only when the program could not be started.
Error ReplaceProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// Whether `program` may be started as a plug-in below `root`: the file and every folder
// from its own up to `root` (links resolved, `root` included) must belong to this
// process's user (folders may also belong to root) and be writable by no one else, and
// the program must lie inside `root`. Anyone who could write the file or any of those
// folders could otherwise swap in a program of their own. The error names the path that
// failed and why.
Status CheckTrustedProgram(const std::filesystem::path& root, const std::filesystem::path& program);

// The first executable regular file of that name in the directories of PATH (an empty
// entry meaning "."); nullopt when there is none. A name holding "/" is not searched.
std::optional<std::filesystem::path> LookPath(std::string_view name);

// The absolute path of the running executable (/proc/self/exe).
Result<std::filesystem::path> ExecutablePath();

}  // namespace tarnwick::core
