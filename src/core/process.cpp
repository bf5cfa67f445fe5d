/*
 * Starts programs, collects their output and exit status, and holds the lookups and checks that go
 * with starting one. RunProcess builds pipes, spawns the child as leader of its own process group,
 * then runs a single poll loop that feeds stdin, reads output and watches for exit, cancel and
 * deadline. ReplaceProcess shares the environment rules of ChildEnvironment but turns this process
 * into the program, which it finds with LookPath. Neither of them calls CheckTrustedProgram; a
 * caller that needs that check makes it first.
 */
#include "core/path.h"
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>

extern char** environ;

namespace tarnwick::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After a kill, how long we keep reading for the output of a process that has left
// our group and still holds a pipe.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

// Sole owner of one descriptor, with -1 for none. Declaring the moves removes the copies, so two
// owners cannot close the same number; this matters because the kernel soon hands a closed number
// out again. RunProcess relies on the destructor to close its pipes on every early return.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec so that children started by other threads do not keep our pipes open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Blocks SIGPIPE on this thread while we write to the child's stdin (a child that
// exits early must not kill the server), and swallows one that became pending.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // Recorded before blocking, so the destructor can tell a SIGPIPE that was already waiting from
    // one raised by our own writes.
    sigpending(&pending_before_);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    // A SIGPIPE pending before the guard is not ours to swallow and is left in place. Otherwise it
    // must be taken before the old mask comes back, since unblocking would deliver it at once.
    if (!sigismember(&pending_before_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // A zero time-out makes this a test, not a wait: it returns at once if the signal is no
        // longer there.
        const timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  sigset_t pending_before_;
};

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on error.
bool ReadSome(int fd, std::string& out) {
  // Takes at most 64 KiB per call, so the poll loop gets back to its size, cancel and deadline
  // checks even when the child prints without pause. A read that would block returns true, because
  // the pipe is still open; false tells the caller to close its end.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::set<std::string_view> names;
  // The names are views into `extra`, which outlives the set. An entry without "=" counts as a
  // name in full, since find then gives npos.
  for (const auto& e : extra) names.insert(std::string_view(e).substr(0, e.find('=')));
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    if (!names.count(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  // A name given twice in `extra` keeps its last value.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // Keeps an entry unless the same name follows later: "A=1", "B=2", "A=3" yields "B=2", "A=3".
    std::string_view name = std::string_view(extra[i]).substr(0, extra[i].find('='));
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size() && !later; ++j) {
      later = std::string_view(extra[j]).substr(0, extra[j].find('=')) == name;
    }
    if (!later) env.push_back(extra[i]);
  }
  return env;
}

void SetOwnGroupSpawnAttributes(posix_spawnattr_t* attr) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Group 0 means a new group whose id is the child's own pid. RunProcess depends on that when it
  // signals -pid.
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setsigdefault(attr, &defaults);
  // The three values set above take effect only through these flags; a new attribute needs its
  // flag here as well.
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  using Output = ProcessOptions::Output;
  if (options.argv.empty() || options.argv[0].empty()) {
    return Fail("exec: no command", std::string(kInvalid));
  }
  const std::string& program = options.argv[0];

  // Pipes for stdout (or both streams merged), stderr and stdin.
  Pipe out, err, in;
  if (options.output != Output::kInherit) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    out = std::move(*p);
    if (options.output == Output::kSeparate) {
      auto q = MakePipe();
      if (!q) return Fail(q.error());
      err = std::move(*q);
    }
  }
  const bool feed_stdin = !options.stdin_data.empty();
  if (feed_stdin) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Frees the spawn structures on every return, including the one after a failed spawn.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // File actions run in the child in the order they are added. The dup2 calls must therefore come
  // before the closing of everything above 2, which also closes the original pipe ends. The copies
  // made by dup2 do not inherit close-on-exec, so they survive into the program.
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  } else if (!(options.output == Output::kInherit && options.inherit_stdin)) {
    // Without data to feed, the child reads end of file at once instead of taking input meant for
    // this process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.output != Output::kInherit) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(
        &actions, options.output == Output::kMerged ? out.write.get() : err.write.get(),
        STDERR_FILENO);
  }
  // Nothing else of ours reaches the child: sockets opened without close-on-exec (the
  // listeners and client connections) would otherwise stay open for as long as the child
  // runs, keeping a departed client's connection and the listening port alive.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  SetOwnGroupSpawnAttributes(&attr);

  std::vector<char*> argv;
  // These pointers refer to strings held by `options.argv` and, below, by `env_strings`; neither
  // may change before the spawn call returns.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(options.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  SigpipeGuard sigpipe_guard;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return Fail(SystemError("exec: \"" + program + "\"", rc));

  // The child holds its own copies now.
  out.write.Reset();
  err.write.Reset();
  in.read.Reset();

  ProcessResult result;
  // The time allowed counts from after the spawn and covers reading the output as well as the
  // child's run.
  std::optional<SteadyClock::time_point> deadline = SteadyClock::now() + options.timeout;

  // A cancel from another thread wakes the poll below through this pipe.
  // The callback shares the pipe: a cancel already under way when we return must not
  // write into a descriptor number that has been closed and reused.
  uint64_t cancel_id = 0;
  std::shared_ptr<Pipe> wake_pipe;
  if (options.context) {
    if (auto p = MakePipe()) {
      wake_pipe = std::make_shared<Pipe>(std::move(*p));
      SetNonBlocking(wake_pipe->write.get());
      cancel_id = options.context->OnCancel([wake_pipe] {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe->write.get(), &c, 1);
      });
    }
  }
  const int wake_fd = wake_pipe ? wake_pipe->read.get() : -1;

  // Becomes readable when the child exits; without it we poll its status in short steps.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Only our ends become non-blocking. The two ends of a pipe carry separate status flags, so the
  // child still sees ordinary blocking streams.
  if (out.read.valid()) SetNonBlocking(out.read.get());
  if (err.read.valid()) SetNonBlocking(err.read.get());
  if (in.write.valid()) SetNonBlocking(in.write.get());
  std::size_t stdin_written = 0;

  bool exited = false;
  int status = 0;
  bool killed = false;
  SteadyClock::time_point drain_until{};

  // Kills the whole group, once: a second call returns early, so the first kill fixes when
  // draining ends.
  auto kill_group = [&] {
    if (killed) return;
    killed = true;
    ::kill(-pid, SIGKILL);
    drain_until = SteadyClock::now() + kDrainAfterKill;
  };
  // Collects the exit status at most once. After `exited` is set the pid may belong to another
  // process, so waitpid must not be called on it again.
  auto reap = [&](bool block) {
    if (exited) return;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) {
        exited = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // reaped elsewhere (SIGCHLD ignored): nothing more to learn
        exited = true;
        status = 0;
      }
      return;
    }
  };

  for (;;) {
    if (!killed) {
      // Cancel is looked at first, so when both conditions hold the result says cancelled and not
      // timed out.
      if (options.context && options.context->Done()) {
        result.cancelled = true;
        kill_group();
      } else if (deadline && SteadyClock::now() >= *deadline) {
        result.timed_out = true;
        kill_group();
      }
    }
    if (killed) {
      // SIGKILL cannot be caught, so a blocking wait is used here. Reading then goes on until the
      // pipes end or the drain time is over.
      reap(true);
      if (SteadyClock::now() >= drain_until) break;
    }
    const bool reading = out.read.valid() || err.read.valid();
    // Exit alone does not end the loop: output may still be in the pipes, and a descendant that
    // holds a write end keeps us reading until the deadline.
    if (exited && !reading) break;

    // Five slots match the five possible entries below; a further source needs a larger array. An
    // index of -1 marks a source that is not polled this round.
    pollfd fds[5];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_pid = -1;
    if (out.read.valid()) { i_out = nfds; fds[nfds++] = {out.read.get(), POLLIN, 0}; }
    if (err.read.valid()) { i_err = nfds; fds[nfds++] = {err.read.get(), POLLIN, 0}; }
    if (in.write.valid() && !killed) { i_in = nfds; fds[nfds++] = {in.write.get(), POLLOUT, 0}; }
    if (wake_fd >= 0 && !killed) { i_wake = nfds; fds[nfds++] = {wake_fd, POLLIN, 0}; }
    if (pidfd.valid() && !exited) { i_pid = nfds; fds[nfds++] = {pidfd.get(), POLLIN, 0}; }

    auto limit = SteadyClock::now() + std::chrono::hours(1);
    if (killed) limit = drain_until;
    else if (deadline) limit = std::min(limit, *deadline);
    if (!killed && options.context) {
      // Wakes the loop at the context's own deadline too, so that Done() is asked again then.
      if (auto d = options.context->GetDeadline()) limit = std::min(limit, *d);
    }
    if (!exited && !pidfd.valid()) limit = std::min(limit, SteadyClock::now() + std::chrono::milliseconds(20));
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - SteadyClock::now());
    // The cast drops fractions of a millisecond, so 1 is added: with 0.4 ms left, poll waits 1 ms
    // instead of spinning on 0. The one-hour cap keeps the value well within int.
    const int timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));

    const int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      if (i_out >= 0 && fds[i_out].revents && !ReadSome(out.read.get(), result.output)) out.read.Reset();
      if (i_err >= 0 && fds[i_err].revents && !ReadSome(err.read.get(), result.error_output)) err.read.Reset();
      // Exactly the limit is allowed. With a limit of 100 bytes, a read that brings the buffer to
      // 150 cuts it back to 100, kills the group and drops both pipes, so no drain follows.
      if (result.output.size() > options.max_output_bytes || result.error_output.size() > options.max_output_bytes) {
        result.output_too_large = true;
        if (result.output.size() > options.max_output_bytes) result.output.resize(options.max_output_bytes);
        if (result.error_output.size() > options.max_output_bytes) result.error_output.resize(options.max_output_bytes);
        kill_group();
        out.read.Reset();
        err.read.Reset();
      }
      if (i_in >= 0 && fds[i_in].revents) {
        if (fds[i_in].revents & (POLLERR | POLLHUP)) {
          in.write.Reset();  // the child closed its stdin
        } else {
          const std::string& data = options.stdin_data;
          // A pipe may accept only part of the data; `stdin_written` marks where the next round
          // continues.
          const ssize_t w = ::write(in.write.get(), data.data() + stdin_written, data.size() - stdin_written);
          if (w > 0) stdin_written += static_cast<std::size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.Reset();
          // Closing after the last byte gives the child its end of file; a program that reads to
          // the end would otherwise hang.
          if (stdin_written == data.size()) in.write.Reset();
        }
      }
      // The byte only wakes poll. The cancel itself is acted on at the top of the loop, through
      // Done().
      if (i_wake >= 0 && fds[i_wake].revents) {
        char buf[16];
        [[maybe_unused]] ssize_t r = ::read(wake_fd, buf, sizeof buf);
      }
      if (i_pid >= 0 && fds[i_pid].revents) reap(false);
    }
    if (!pidfd.valid()) reap(false);
  }

  if (cancel_id != 0) options.context->RemoveCallback(cancel_id);
  reap(true);

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The flags and the exit status are independent: a child that exits just before the time-out's
    // kill lands keeps its real exit code while `timed_out` is set.
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Error ReplaceProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty() || argv[0].empty()) return MakeError("exec: no command", std::string(kInvalid));
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // Searches this process's PATH, not one given in `extra_env`.
    auto found = LookPath(program);
    if (!found) return MakeError("exec: \"" + program + "\": executable file not found in $PATH", std::string(kNotExist));
    program = found->string();
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The same start as a spawned child's, but in this process: descriptors of ours close
  // on exec (and stay usable should it fail), signals start unblocked and SIGPIPE fatal.
  ::close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default here. The
  // old action and mask are kept because execve returns on failure and the caller then carries on.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &dfl, &old_pipe);
  sigset_t empty, old_mask;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
  ::execve(program.c_str(), args.data(), envp.data());
  // Saved first, as the restoring calls below may overwrite errno.
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return SystemError("exec: \"" + program + "\"", e);
}

Status CheckTrustedProgram(const std::filesystem::path& root, const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved before they are compared, so a link inside the folder that points
  // elsewhere is judged by its target.
  const fs::path top = fs::canonical(root, ec);
  if (ec) return Fail(SystemError("plug-in folder " + root.string(), ec.value()));
  const fs::path file = fs::canonical(program, ec);
  if (ec) return Fail(FileError("program", program, ec.value()));
  // With root /p, the file /p/a/x gives "a/x", while /q/x gives "../q/x" and is refused.
  const fs::path rel = file.lexically_relative(top);
  if (rel.empty() || *rel.begin() == "..") {
    return Fail(program.string() + " lies outside the plug-in folder " + root.string());
  }
  const uid_t me = ::geteuid();
  auto check = [&](const fs::path& p, bool folder) -> Status {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(FileError("stat", p, errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return Fail(p.string() + " is not a " + (folder ? "folder" : "regular file"));
    }
    if (st.st_uid != me && !(folder && st.st_uid == 0)) {
      return Fail(p.string() + " is not owned by the current user");
    }
    // Mode 0755 passes; 0775 fails on the group's write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(p.string() + " is writable by other users");
    }
    return {};
  };
  if (auto st = check(file, false); !st) return st;
  // For /p/a/x below /p this checks /p/a, then /p, and stops. The second condition ends the walk
  // at "/", which is its own parent.
  for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
    if (auto st = check(dir, true); !st) return st;
    if (dir == top || dir == dir.parent_path()) break;
  }
  return {};
}

std::optional<std::filesystem::path> LookPath(std::string_view name) {
  namespace fs = std::filesystem;
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const fs::path cand = fs::path(dir) / std::string(name);
    std::error_code ec;
    // Folders usually carry the execute bit too, so access() alone would accept one of that name.
    if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // The kernel keeps this link, so the answer does not depend on argv[0], PATH or the working
  // directory.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(SystemError("readlink /proc/self/exe", ec.value()));
  return p;
}

}  // namespace tarnwick::core
