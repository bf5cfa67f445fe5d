// A headless Chromium-family browser started for one job: a fresh profile in a temporary
// folder of its own, DevTools spoken over a pipe this process hands it (no port, so no
// other local user or page can drive it), and its own process group, so that ending it
// reaches every helper process it started. Destroying the Browser ends the group and
// removes the folder, on every way out.
//
// At most kMaxBrowsers run at once in this process; a job first takes a BrowserSlot and
// waits for one when all are taken.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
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

 private:
  explicit Browser(BrowserSlot slot) : slot_(std::move(slot)) {}
  void Shutdown();

  BrowserSlot slot_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Connection> conn_;
};

// A page of its own in the browser, attached in flat mode. Closed when destroyed while the
// connection still works.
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

 private:
  Tab(Browser& b, std::string target, std::string session)
      : browser_(b), target_(std::move(target)), session_(std::move(session)) {}
  Browser& browser_;
  std::string target_;
  std::string session_;
};

}  // namespace tarnwick::devtools
