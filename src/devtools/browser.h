// A headless Chromium-family browser: a fresh profile in a temporary folder of its own
// (mode 0700, so no other local user reads what it holds), DevTools spoken over a pipe
// this process hands it (no port, so no other local user or page can drive it; it ends
// when the pipe closes, also when this process dies), and its own process group, so that
// ending it reaches every helper process it started. Destroying the Browser ends the
// group and removes the folder, on every way out.
//
// At most kMaxBrowsers run at once in this process; a launch first takes a BrowserSlot
// and waits for one when all are taken. SharedBrowser keeps one running for many jobs;
// each job works in a Tab of its own browser context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devtools/connection.h"

namespace tarnwick::devtools {

inline constexpr std::size_t kMaxBrowsers = 2;

// The right to run one browser; released when destroyed.
class BrowserSlot {
 public:
  // Waits until a slot is free or the context ends (its error).
  static core::Result<BrowserSlot> Acquire(const core::Context& ctx);
  BrowserSlot(BrowserSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  BrowserSlot& operator=(BrowserSlot&&) = delete;
  BrowserSlot(const BrowserSlot&) = delete;
  ~BrowserSlot();
  // Slots taken right now (for tests and diagnostics).
  static std::size_t InUse();

 private:
  BrowserSlot() : held_(true) {}
  bool held_;
};

// The client's own look-up, for callers that found no browser of their own: the usual
// names of headless and desktop Chrome builds on PATH; empty when none is there.
std::string DefaultBrowserExecutable();

struct LaunchOptions {
  // A path, or a bare name searched on PATH.
  std::string executable;
  // Switches without their leading "--", as "name" or "name=value"; a name given twice
  // is passed once, at its first place, with its last value.
  std::vector<std::string> switches;

  bool operator==(const LaunchOptions&) const = default;
};

// The command line a launch passes after the executable: the switches as given, then the
// profile folder, "--remote-debugging-pipe", "--no-sandbox" when running as root (the
// sandbox refuses to start for root), and the first page.
std::vector<std::string> BrowserArguments(const LaunchOptions& options,
                                          const std::filesystem::path& profile, bool as_root);

class Browser {
 public:
  // Starts the browser and waits for its first reply on the pipe. Fails when it cannot be
  // started, ends or closes the pipe before it answers, or the context ends first.
  static core::Result<std::unique_ptr<Browser>> Launch(const LaunchOptions& options, BrowserSlot slot,
                                                       const core::Context& ctx);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Connection& Conn() { return *conn_; }
  // The browser's temporary folder (its profile lies inside).
  const std::filesystem::path& Folder() const { return folder_; }
  pid_t Pid() const { return pid_; }
  // False once the browser has ended or its pipe broke.
  bool Alive();

 private:
  explicit Browser(BrowserSlot slot) : slot_(std::move(slot)) {}
  void Shutdown();

  BrowserSlot slot_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Connection> conn_;
};

// A page in a browser context of its own (no cookies, storage or cache shared with
// any other tab), attached in flat mode. Closed with its context when destroyed while
// the connection still works.
class Tab {
 public:
  static core::Result<std::unique_ptr<Tab>> Open(Browser& browser, const core::Context& ctx);
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  core::Result<core::Json> Call(std::string_view method, core::Json params, const core::Context& ctx) {
    return browser_.Conn().Call(method, std::move(params), session_, ctx);
  }
  core::Result<core::Json> WaitEvent(std::string_view method, const core::Context& ctx) {
    return browser_.Conn().WaitEvent(method, session_, ctx);
  }
  const std::string& BrowserContextID() const { return context_; }

 private:
  Tab(Browser& b, std::string context, std::string session)
      : browser_(b), context_(std::move(context)), session_(std::move(session)) {}
  Browser& browser_;
  std::string context_;
  std::string session_;
};

// One browser kept running for the jobs that start it with the same options, so that a
// job pays for a page, not for a browser start. A job holds a Lease while it works: the
// browser and one of kMaxTabs places in it. The browser is started again when it has
// ended, does not answer a probe within `probe`, or was started with other options; it
// is ended after `idle` without jobs, and by Shutdown. Every wait ends with the caller's
// context.
class SharedBrowser {
 public:
  static constexpr std::size_t kMaxTabs = 4;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : owner_(o.owner_), browser_(std::move(o.browser_)) { o.owner_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Browser& Get() const { return *browser_; }

   private:
    friend class SharedBrowser;
    Lease(SharedBrowser* owner, std::shared_ptr<Browser> browser) : owner_(owner), browser_(std::move(browser)) {}
    SharedBrowser* owner_;
    std::shared_ptr<Browser> browser_;
  };

  explicit SharedBrowser(std::chrono::milliseconds idle, std::chrono::milliseconds probe = std::chrono::seconds(2));
  ~SharedBrowser();
  SharedBrowser(const SharedBrowser&) = delete;
  SharedBrowser& operator=(const SharedBrowser&) = delete;

  core::Result<Lease> Acquire(const LaunchOptions& options, const core::Context& ctx);
  // Ends the kept browser; jobs still holding it finish first. The next Acquire starts
  // a new one.
  void Shutdown();
  // The kept browser's process id, or -1; the places held (for tests and diagnostics).
  pid_t RunningPid();
  std::size_t InUse();

 private:
  void release();
  void idleLoop(uint64_t generation);

  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds probe_;
  // Guards everything below; `changed` wakes waiters for a place, for a launch, and the
  // idle loop.
  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Browser> browser_;
  LaunchOptions options_;
  std::size_t tabs_in_use_ = 0;
  bool launching_ = false;
  // Raised by Shutdown: an idle loop of an older generation ends.
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point last_used_;
  std::thread idle_thread_;
};

}  // namespace tarnwick::devtools
