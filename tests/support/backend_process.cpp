/*
 * Starts a program with posix_spawn, captures its standard error through a pipe, and lets a test
 * wait for output, for an HTTP answer or for the exit. Captured text grows only while
 * WaitForStderr reads the pipe, which Wait also does once the child has ended. Wait records that
 * the child was reaped, and the destructor relies on this to decide whether to kill it.
 */
#include "support/backend_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.h"

extern char** environ;

namespace tarnwick::testing {

using namespace std::chrono_literals;

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to choose an unused port, which getsockname then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

BackendProcess::BackendProcess(const std::vector<std::string>& extra_env)
    : BackendProcess({BuildPath("tarnwick-backend")}, extra_env, false) {}

BackendProcess::BackendProcess(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                               bool merge_stdout) {
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('='));
    bool overridden = false;
    // The "=" is part of the comparison, so an extra "PORT=1" replaces an inherited "PORT=80" but
    // leaves "PORT_MAX=9" alone.
    for (const auto& x : extra_env) overridden |= x.starts_with(name + "=");
    if (!overridden) env.push_back(var);
  }
  // These pointers refer into the strings of env, which must not change until the spawn is done.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies made below stay
  // open there. On failure pid_ stays -1 and Started() is false.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (merge_stdout) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The parent's write end is closed by now; while it was open, reads would never reach end of
  // file.
  err_fd_ = pipefd[0];
}

BackendProcess::~BackendProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Searches all text captured so far, so a needle seen earlier returns at once and one split over
// two reads is still found.
bool BackendProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderr_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || err_fd_ < 0) return false;
    pollfd p{err_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) return stderr_.find(needle) != std::string::npos;
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int BackendProcess::WaitUntilServing(uint16_t port, const std::string& target) {
  // Any non-zero status ends the wait, even 404 or 500. The pauses add up to 200 * 50 ms = 10 s,
  // plus the time of the requests.
  for (int i = 0; i < 200; ++i) {
    int status = Get(port, target).status;
    if (status != 0) return status;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

void BackendProcess::Signal(int sig) {
  // kill with pid -1 would signal every process the caller may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int BackendProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // The needle is a byte not expected in the output, so this reads until end of file or 200
      // ms, even if a descendant keeps the pipe open.
      WaitForStderr("\x01", 200ms);  // collect what is left
      // An exit code of 3 gives 3; death by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

}  // namespace tarnwick::testing
