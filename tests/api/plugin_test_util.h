// Helpers for the local engine tests: a working directory of the test's own (the plug-in
// directory lies under it) and small shell programs standing in for the engines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tarnwick::api::testing {

// Moves into a fresh folder for the scope and back out. The folder lies one level below
// a fresh folder of its own (`parent()`), where tests can plant what must not be found.
class ScopedWorkingDir {
 public:
  ScopedWorkingDir() : old_(std::filesystem::current_path()), work_(dir_.path() / "work") {
    std::filesystem::create_directories(work_);
    std::filesystem::current_path(work_);
  }
  ~ScopedWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  const std::filesystem::path& path() const { return work_; }
  const std::filesystem::path& parent() const { return dir_.path(); }

 private:
  tarnwick::testing::TempDir dir_;
  std::filesystem::path old_;
  std::filesystem::path work_;
};

// Writes an executable shell script (mode 0755 unless given).
inline void WriteScript(const std::filesystem::path& p, const std::string& body, mode_t mode = 0755) {
  tarnwick::testing::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// Waits until the process with the pid written in `pid_file` has gone; false when it is
// still there after the timeout (or no pid was ever written).
inline bool WaitProcessGone(const std::filesystem::path& pid_file,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  pid_t pid = 0;
  while (pid <= 0 && std::chrono::steady_clock::now() < until) {
    pid = static_cast<pid_t>(std::atoi(tarnwick::testing::ReadFile(pid_file).c_str()));
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid > 0 && tarnwick::testing::ProcessGone(
                        pid, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

}  // namespace tarnwick::api::testing
