#include "devtools/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/process.h"

namespace tarnwick::devtools {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards slots_in_use; slot_freed wakes waiters when a slot is released or a waiter's
// context ends.
std::mutex slot_mu;
std::condition_variable slot_freed;
std::size_t slots_in_use = 0;

// How long a browser asked to close may take to leave before its group is killed.
constexpr auto kCloseGrace = 1s;
constexpr auto kExitPoll = 20ms;
constexpr std::size_t kLogTail = 2000;
// Where "--remote-debugging-pipe" has the browser read commands and write replies.
constexpr int kBrowserReadFD = 3;
constexpr int kBrowserWriteFD = 4;

std::string switchName(std::string_view s) { return std::string(s.substr(0, s.find('='))); }

// The end of what the browser printed, for an error that says why it did not start.
std::string logTail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > kLogTail) text = text.substr(text.size() - kLogTail);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// True once the process has ended; it stays a zombie (not reaped), so its pid, and with it
// the id of its process group, cannot be taken by another process before we kill the group.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // not our child any more
  }
}

// Starts the browser with `pipe_fd` as its descriptors 3 (commands in) and 4 (replies out).
core::Result<pid_t> spawnInGroup(const std::vector<std::string>& args, const fs::path& folder, int pipe_fd) {
  const fs::path log = folder / "browser.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return core::Fail(core::SystemError("open browser log", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd, kBrowserReadFD);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd, kBrowserWriteFD);
  posix_spawn_file_actions_addclosefrom_np(&actions, kBrowserWriteFD + 1);
  // Its own process group, so that one kill reaches the helpers it forks.
  core::SetOwnGroupSpawnAttributes(&attr);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // What the browser writes beside its profile (crash-report settings, desktop settings,
  // the folder of its single-instance socket, which only an orderly exit removes) goes
  // into the same folder, so that nothing of it outlives the browser, killed or not.
  const fs::path tmp = folder / "tmp";
  std::error_code ec;
  fs::create_directory(tmp, ec);
  std::vector<std::string> env = core::ChildEnvironment({"XDG_CONFIG_HOME=" + (folder / "config").string(),
                                                         "XDG_CACHE_HOME=" + (folder / "cache").string(),
                                                         "TMPDIR=" + tmp.string()});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  if (rc != 0) return core::Fail(core::SystemError("exec: \"" + args[0] + "\"", rc));
  return pid;
}

}  // namespace

core::Result<BrowserSlot> BrowserSlot::Acquire(const core::Context& ctx) {
  const uint64_t wake = ctx.OnCancel([] {
    { std::lock_guard lock(slot_mu); }
    slot_freed.notify_all();
  });
  std::unique_lock lock(slot_mu);
  slot_freed.wait(lock, [&] { return slots_in_use < kMaxBrowsers || ctx.Done(); });
  const bool got = slots_in_use < kMaxBrowsers && !ctx.Done();
  if (got) ++slots_in_use;
  lock.unlock();
  ctx.RemoveCallback(wake);
  if (!got) {
    return core::Fail(ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled))));
  }
  return BrowserSlot();
}

BrowserSlot::~BrowserSlot() {
  if (!held_) return;
  {
    std::lock_guard lock(slot_mu);
    --slots_in_use;
  }
  slot_freed.notify_all();
}

std::size_t BrowserSlot::InUse() {
  std::lock_guard lock(slot_mu);
  return slots_in_use;
}

std::string DefaultBrowserExecutable() {
  for (const char* name : {"headless_shell", "headless-shell", "chromium", "chromium-browser", "google-chrome",
                           "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"}) {
    if (auto p = core::LookPath(name)) return p->string();
  }
  return {};
}

std::vector<std::string> BrowserArguments(const LaunchOptions& options, const fs::path& profile,
                                          bool as_root) {
  std::vector<std::string> ordered;
  for (const std::string& s : options.switches) {
    const std::string name = switchName(s);
    bool replaced = false;
    for (std::string& have : ordered) {
      if (switchName(have) == name) {
        have = s;
        replaced = true;
      }
    }
    if (!replaced) ordered.push_back(s);
  }
  std::vector<std::string> args;
  for (const std::string& s : ordered) args.push_back("--" + s);
  args.push_back("--user-data-dir=" + profile.string());
  // Over the descriptors this process hands it: a port would be open to every local user.
  args.push_back("--remote-debugging-pipe");
  if (as_root) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  return args;
}

core::Result<std::unique_ptr<Browser>> Browser::Launch(const LaunchOptions& options, BrowserSlot slot,
                                                       const core::Context& ctx) {
  if (options.executable.empty()) {
    return core::Fail("exec: \"google-chrome\": executable file not found in $PATH", std::string(core::kNotExist));
  }
  std::unique_ptr<Browser> b(new Browser(std::move(slot)));
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  std::string tmpl = (tmp_root / "tarnwick-browser-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return core::Fail(core::SystemError("create browser profile folder", errno));
  b->folder_ = tmpl;
  const fs::path profile = b->folder_ / "profile";
  if (!fs::create_directory(profile, ec) || ec) {
    return core::Fail(core::SystemError("create browser profile folder", ec.value()));
  }
  std::vector<std::string> args{options.executable};
  for (std::string& a : BrowserArguments(options, profile, ::geteuid() == 0)) args.push_back(std::move(a));

  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return core::Fail(core::SystemError("create browser pipe", errno));
  }
  b->conn_ = Connection::OverPipe(ends[0]);
  // Above the browser's 3 and 4, so that handing it over never overwrites itself.
  const int child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kBrowserWriteFD + 1);
  ::close(ends[1]);
  if (child_end < 0) return core::Fail(core::SystemError("create browser pipe", errno));
  auto pid = spawnInGroup(args, b->folder_, child_end);
  // Only the browser holds its end now: when it ends, reads here see the end of the stream.
  ::close(child_end);
  if (!pid) return core::Fail(pid.error());
  b->pid_ = *pid;

  // Its first reply says it is up.
  auto version = b->conn_->Call("Browser.getVersion", core::Json::object(), "", ctx);
  if (version) return b;
  if (ctx.Done()) return core::Fail(*ctx.Err());
  // A browser that fails to start closes the pipe as it exits; give it a moment to go.
  for (int i = 0; i < 25 && !hasExited(b->pid_); ++i) std::this_thread::sleep_for(kExitPoll);
  if (hasExited(b->pid_)) {
    std::string text = "browser exited before it listened";
    if (const std::string tail = logTail(b->folder_ / "browser.log"); !tail.empty()) text += ": " + tail;
    return core::Fail(text);
  }
  return core::Fail(core::Wrap(version.error(), "connect to browser"));
}

Browser::~Browser() { Shutdown(); }

void Browser::Shutdown() {
  if (conn_ && conn_->Healthy()) {
    // Asked first, so that it leaves its profile in order; killed below all the same.
    const core::Context close = core::Context::Background().WithTimeout(kCloseGrace);
    if (conn_->Call("Browser.close", core::Json::object(), "", close)) {
      while (pid_ > 0 && !hasExited(pid_) && !close.WaitFor(kExitPoll)) {
      }
    }
  }
  conn_.reset();
  if (pid_ > 0 && !reaped_) {
    // The group outlives its leader while helpers remain; the leader is still unreaped
    // here, so the group id is still ours.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (!folder_.empty()) {
    // A killed helper may still be finishing a write into the profile.
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      fs::remove_all(folder_, ec);
      if (!ec && !fs::exists(folder_, ec)) break;
      std::this_thread::sleep_for(25ms);
    }
  }
}

bool Browser::Alive() { return conn_ && conn_->Healthy() && pid_ > 0 && !hasExited(pid_); }

core::Result<std::unique_ptr<Tab>> Tab::Open(Browser& browser, const core::Context& ctx) {
  auto context = browser.Conn().Call("Target.createBrowserContext", core::Json::object(), "", ctx);
  if (!context) return core::Fail(core::Wrap(context.error(), "open tab"));
  // Owned from here on, so that a failure below disposes of the context.
  std::unique_ptr<Tab> tab(new Tab(browser, context->value("browserContextId", ""), ""));
  auto created = browser.Conn().Call("Target.createTarget",
                                     {{"url", "about:blank"}, {"browserContextId", tab->context_}}, "", ctx);
  if (!created) return core::Fail(core::Wrap(created.error(), "open tab"));
  const std::string target = created->value("targetId", "");
  auto attached = browser.Conn().Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", ctx);
  if (!attached) return core::Fail(core::Wrap(attached.error(), "attach to tab"));
  tab->session_ = attached->value("sessionId", "");
  return tab;
}

Tab::~Tab() {
  if (!session_.empty()) browser_.Conn().DropEvents(session_);
  if (context_.empty() || !browser_.Conn().Healthy()) return;
  // Disposing of the context closes its page too.
  const core::Context close = core::Context::Background().WithTimeout(kCloseGrace);
  (void)browser_.Conn().Call("Target.disposeBrowserContext", {{"browserContextId", context_}}, "", close);
}

SharedBrowser::SharedBrowser(std::chrono::milliseconds idle, std::chrono::milliseconds probe)
    : idle_(idle), probe_(probe) {}

SharedBrowser::~SharedBrowser() { Shutdown(); }

SharedBrowser::Lease::~Lease() {
  if (owner_) owner_->release();
  // A browser retired meanwhile ends here, with the last job that held it.
  browser_.reset();
}

void SharedBrowser::release() {
  {
    std::lock_guard lock(mu_);
    --tabs_in_use_;
    last_used_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

core::Result<SharedBrowser::Lease> SharedBrowser::Acquire(const LaunchOptions& options, const core::Context& ctx) {
  auto cancelled = [&] {
    return core::Fail(ctx.Err().value_or(core::MakeError("context canceled", std::string(core::kCancelled))));
  };
  // Declared before the lock, so that a place taken goes back after the lock is let go.
  std::optional<Lease> held;
  std::unique_lock lock(mu_);
  while (tabs_in_use_ >= kMaxTabs) {
    if (ctx.Done()) return cancelled();
    changed_.wait_for(lock, kExitPoll);
  }
  ++tabs_in_use_;
  // Until a lease is handed out, the place goes back on every way out.
  held.emplace(Lease(this, nullptr));
  for (;;) {
    while (launching_) {
      if (ctx.Done()) return cancelled();
      changed_.wait_for(lock, kExitPoll);
    }
    if (browser_ && options_ == options && browser_->Alive()) {
      std::shared_ptr<Browser> b = browser_;
      lock.unlock();
      const bool answers = static_cast<bool>(b->Conn().Call("Browser.getVersion", core::Json::object(), "",
                                                            ctx.WithTimeout(probe_)));
      if (answers) {
        held->browser_ = std::move(b);
        return std::move(*held);
      }
      if (ctx.Done()) return cancelled();
      lock.lock();
      if (browser_ != b) {
        // Another job replaced it meanwhile.
        lock.unlock();
        b.reset();
        lock.lock();
        continue;
      }
    }
    // Ended, hung or started otherwise: it goes (with the last job still holding it).
    std::shared_ptr<Browser> old = std::move(browser_);
    launching_ = true;
    lock.unlock();
    old.reset();
    auto slot = BrowserSlot::Acquire(ctx);
    auto launched = slot ? Browser::Launch(options, std::move(*slot), ctx)
                         : core::Result<std::unique_ptr<Browser>>(core::Fail(slot.error()));
    lock.lock();
    launching_ = false;
    changed_.notify_all();
    if (!launched) return core::Fail(launched.error());
    browser_ = std::move(*launched);
    options_ = options;
    if (!idle_thread_.joinable()) idle_thread_ = std::thread([this, g = generation_] { idleLoop(g); });
    held->browser_ = browser_;
    return std::move(*held);
  }
}

void SharedBrowser::idleLoop(uint64_t generation) {
  std::unique_lock lock(mu_);
  while (generation_ == generation) {
    if (!browser_ || tabs_in_use_ > 0) {
      changed_.wait(lock);
      continue;
    }
    const auto due = last_used_ + idle_;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::shared_ptr<Browser> idle = std::move(browser_);
    lock.unlock();
    idle.reset();
    lock.lock();
  }
}

void SharedBrowser::Shutdown() {
  std::shared_ptr<Browser> kept;
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    kept = std::move(browser_);
    loop = std::move(idle_thread_);
  }
  changed_.notify_all();
  if (loop.joinable()) loop.join();
  kept.reset();
}

pid_t SharedBrowser::RunningPid() {
  std::lock_guard lock(mu_);
  return browser_ ? browser_->Pid() : -1;
}

std::size_t SharedBrowser::InUse() {
  std::lock_guard lock(mu_);
  return tabs_in_use_;
}

}  // namespace tarnwick::devtools
