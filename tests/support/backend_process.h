// The built backend as a child process, for start-up and shutdown tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A loopback port that was free a moment ago.
uint16_t FreePort();

// Runs build/tarnwick-backend with extra environment entries ("NAME=value", replacing
// inherited ones), standard output discarded and standard error captured. Killed when
// still running at destruction.
class BackendProcess {
 public:
  explicit BackendProcess(const std::vector<std::string>& extra_env);
  // Any program (argv[0] a path) the same way, for the servers tests speak to; with
  // `merge_stdout` its standard output joins the captured standard error.
  BackendProcess(std::vector<std::string> argv, const std::vector<std::string>& extra_env, bool merge_stdout);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Reads standard error until `needle` appears; false after the time-out or at EOF.
  bool WaitForStderr(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls GET `target` on the port until it answers; its status or 0.
  int WaitUntilServing(uint16_t port, const std::string& target = "/api/workspace/events/version");
  void Signal(int sig);
  // The exit status (128 + signal when killed), or -1 when it has not ended in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  const std::string& Stderr() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string stderr_;
};

}  // namespace tarnwick::testing
