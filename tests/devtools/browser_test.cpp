// Starting and ending a browser: the command line, the bound on browsers at once, the
// clean-up of the process group and the profile when the browser never becomes usable,
// and the kept browser that jobs share. Stand-in browsers are shell scripts; the real one
// is exercised here for browser contexts and by the PDF export tests.
#include "devtools/browser.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tarnwick::devtools {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::TempDir;

TEST(BrowserArgumentsTest, PassesEachSwitchOnceAndTheSandboxSwitchOnlyForRoot) {
  LaunchOptions options{"chromium", {"headless", "force-color-profile=srgb", "mute-audio", "headless",
                                     "force-color-profile=display-p3"}};
  const std::vector<std::string> user = BrowserArguments(options, "/p", false);
  EXPECT_EQ(user, (std::vector<std::string>{"--headless", "--force-color-profile=display-p3", "--mute-audio",
                                            "--user-data-dir=/p", "--remote-debugging-pipe", "about:blank"}));
  const std::vector<std::string> root = BrowserArguments(options, "/p", true);
  EXPECT_EQ(std::count(root.begin(), root.end(), "--no-sandbox"), 1);
  EXPECT_EQ(std::count(user.begin(), user.end(), "--no-sandbox"), 0);
}

TEST(BrowserSlotTest, AThirdBrowserWaitsUntilOneEndsOrItsClientLeaves) {
  auto ctx = core::Context::Background();
  auto a = BrowserSlot::Acquire(ctx);
  auto b = BrowserSlot::Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(BrowserSlot::InUse(), kMaxBrowsers);

  // A waiter whose client goes away stops waiting with the context's error.
  auto gone = ctx.WithCancel();
  auto waiter = std::async(std::launch::async, [&] { return BrowserSlot::Acquire(gone); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  gone.Cancel();
  auto cancelled = waiter.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Has(core::kCancelled));

  // A waiter gets the slot a finished browser gives back.
  auto next = std::async(std::launch::async, [&] { return BrowserSlot::Acquire(ctx); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  { auto done = std::move(*a); }
  auto got = next.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(BrowserSlot::InUse(), kMaxBrowsers);
}

// Runs a stand-in browser script with its temporary folders kept under one test folder.
class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }
  std::string Script(const std::string& body) {
    const auto path = scripts_.path() / "browser.sh";
    tarnwick::testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // The browser folders left in the temporary folder.
  std::size_t Leftovers() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp_.path()),
                                                  std::filesystem::directory_iterator()));
  }
  core::Result<std::unique_ptr<Browser>> Launch(const std::string& exe, std::chrono::milliseconds timeout) {
    auto slot = BrowserSlot::Acquire(core::Context::Background());
    EXPECT_TRUE(slot);
    return Browser::Launch({exe, {"headless"}}, std::move(*slot),
                           core::Context::Background().WithTimeout(timeout));
  }

  TempDir tmp_;
  TempDir scripts_;
  std::string old_tmpdir_;
};

TEST_F(FakeBrowserTest, ABrowserThatEndsBeforeListeningSaysWhyAndLeavesNothing) {
  auto r = Launch(Script("echo 'cannot open display' >&2\nexit 3\n"), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "browser exited before it listened: cannot open display");
  EXPECT_EQ(Leftovers(), 0u);
  EXPECT_EQ(BrowserSlot::InUse(), 0u);

  auto missing = Launch((scripts_.path() / "no-such-browser").string(), 10s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("exec: ")) << missing.error().message;
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(FakeBrowserTest, ATimeOutKillsTheWholeProcessGroupAndRemovesTheProfile) {
  // The stand-in starts a helper of its own, as a browser does, and never listens.
  const auto pid_file = scripts_.path() / "helper.pid";
  auto r = Launch(Script("sleep 60 &\necho $! > '" + pid_file.string() + "'\nsleep 60\n"), 400ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(core::kDeadline)) << r.error().message;
  EXPECT_EQ(Leftovers(), 0u);

  // Killed, it is gone or a zombie waiting for whoever adopted it.
  const pid_t helper = std::stoi(tarnwick::testing::ReadFile(pid_file));
  auto ended = [&] {
    const std::string stat = tarnwick::testing::ReadFile("/proc/" + std::to_string(helper) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the browser";
}

TEST_F(FakeBrowserTest, ABrowserThatClosesItsPipeFailsTheLaunchAndCleansUp) {
  // Lets go of the DevTools descriptors without a word and stays.
  auto r = Launch(Script("exec 3<&- 4>&-\nsleep 60\n"), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect to browser: devtools pipe closed");
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(FakeBrowserTest, TheBrowserIsDrivenOverItsDescriptorsThreeAndFour) {
  // A stand-in that answers the first command on descriptor 4 with NUL-terminated JSON
  // and then stays, as a browser would.
  const auto got = scripts_.path() / "command";
  auto r = Launch(Script("head -c 40 <&3 > '" + got.string() + "'\n"
                         "printf '{\"id\":1,\"result\":{\"product\":\"stand-in\"}}\\000' >&4\nsleep 60\n"),
                  10s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(tarnwick::testing::ReadFile(got).starts_with(R"({"id":1,"method":"Browser.getVersion")"))
      << tarnwick::testing::ReadFile(got);
  r->reset();
  EXPECT_EQ(Leftovers(), 0u);
  EXPECT_EQ(BrowserSlot::InUse(), 0u);
}


// A stand-in that answers every command with an empty result, as long as it runs.
constexpr std::string_view kAnswersAll =
    "while IFS= read -r -d '' msg <&3; do\n"
    "  id=${msg#*\\\"id\\\":}; id=${id%%,*}\n"
    "  printf '{\"id\":%s,\"result\":{}}\\0' \"$id\" >&4\n"
    "done\n";

core::Context Within(std::chrono::milliseconds d) { return core::Context::Background().WithTimeout(d); }

class SharedBrowserTest : public FakeBrowserTest {
 protected:
  std::string Bash(std::string_view body, const std::string& name = "browser.sh") {
    const auto path = scripts_.path() / name;
    tarnwick::testing::WriteFile(path, "#!/bin/bash\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST_F(SharedBrowserTest, JobsShareOneBrowserUntilItEndsOrOtherOptionsAreAsked) {
  SharedBrowser shared(1h, 2s);
  const LaunchOptions options{Bash(kAnswersAll), {"headless"}};
  pid_t first = -1;
  {
    auto a = shared.Acquire(options, Within(10s));
    ASSERT_TRUE(a) << a.error().message;
    first = a->Get().Pid();
    // Its profile is for this process's user alone.
    struct stat st {};
    ASSERT_EQ(::stat(a->Get().Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto b = shared.Acquire(options, Within(10s));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->Get().Pid(), first);
    EXPECT_EQ(shared.InUse(), 2u);
  }
  EXPECT_EQ(shared.InUse(), 0u);
  {
    auto again = shared.Acquire(options, Within(10s));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Get().Pid(), first);
  }
  EXPECT_EQ(Leftovers(), 1u);

  // A browser that died is started anew.
  ::kill(-first, SIGKILL);
  ASSERT_TRUE(tarnwick::testing::ProcessGone(first, 5s));
  pid_t second = -1;
  {
    auto after = shared.Acquire(options, Within(10s));
    ASSERT_TRUE(after) << after.error().message;
    second = after->Get().Pid();
    EXPECT_NE(second, first);
  }
  EXPECT_EQ(Leftovers(), 1u) << "the dead browser's profile was left behind";

  // Another executable gets a browser of its own; the old one ends.
  {
    auto other = shared.Acquire({Bash(kAnswersAll, "other.sh"), {"headless"}}, Within(10s));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE(other->Get().Pid(), second);
    EXPECT_TRUE(tarnwick::testing::ProcessGone(second, 5s));
  }
  shared.Shutdown();
  EXPECT_EQ(shared.RunningPid(), -1);
  EXPECT_EQ(Leftovers(), 0u);
  EXPECT_EQ(BrowserSlot::InUse(), 0u);
}

TEST_F(SharedBrowserTest, ABrowserThatStopsAnsweringIsReplacedWithinTheProbeTime) {
  // Answers the launch's first command, then reads nothing more.
  const std::string once = Bash("head -c 40 <&3 > /dev/null\n"
                                "printf '{\"id\":1,\"result\":{}}\\000' >&4\nsleep 60\n");
  SharedBrowser shared(1h, 300ms);
  pid_t hung = -1;
  {
    auto a = shared.Acquire({once, {}}, Within(10s));
    ASSERT_TRUE(a) << a.error().message;
    hung = a->Get().Pid();
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto b = shared.Acquire({once, {}}, Within(10s));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(b->Get().Pid(), hung);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(tarnwick::testing::ProcessGone(hung, 5s)) << "the hung browser was left running";
}

TEST_F(SharedBrowserTest, APlaceIsWaitedForOnlyAsLongAsTheJobsContext) {
  SharedBrowser shared(1h, 2s);
  const LaunchOptions options{Bash(kAnswersAll), {}};
  std::vector<SharedBrowser::Lease> held;
  for (std::size_t i = 0; i < SharedBrowser::kMaxTabs; ++i) {
    auto l = shared.Acquire(options, Within(10s));
    ASSERT_TRUE(l) << l.error().message;
    held.push_back(std::move(*l));
  }
  auto late = shared.Acquire(options, Within(200ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Has(core::kDeadline)) << late.error().message;

  auto waiter = std::async(std::launch::async, [&] { return shared.Acquire(options, Within(10s)); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  held.pop_back();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto got = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(shared.InUse(), SharedBrowser::kMaxTabs);
}

TEST_F(SharedBrowserTest, AnIdleBrowserEndsAndTakesItsProfileAlong) {
  SharedBrowser shared(150ms, 2s);
  pid_t pid = -1;
  {
    auto a = shared.Acquire({Bash(kAnswersAll), {}}, Within(10s));
    ASSERT_TRUE(a) << a.error().message;
    pid = a->Get().Pid();
  }
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = shared.RunningPid() == -1 && Leftovers() == 0;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the idle browser kept running";
  EXPECT_TRUE(tarnwick::testing::ProcessGone(pid, 5s));
}

// A real browser killed outright (as one that hangs is) leaves nothing in the temporary
// folder: its single-instance socket folder, which only an orderly exit removes, lies in
// its own folder too.
using RealBrowserFolderTest = FakeBrowserTest;
TEST_F(RealBrowserFolderTest, AKilledBrowserLeavesNothingBehind) {
  const std::string exe = DefaultBrowserExecutable();
  if (exe.empty()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  auto b = Launch(exe, 30s);
  ASSERT_TRUE(b) << b.error().message;
  // Give it a page, as a print would.
  auto tab = Tab::Open(**b, Within(30s));
  ASSERT_TRUE(tab) << tab.error().message;
  tab->reset();
  const pid_t pid = (*b)->Pid();
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(tarnwick::testing::ProcessGone(pid, 5s));
  b->reset();
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) left += e.path().filename().string() + " ";
  EXPECT_EQ(Leftovers(), 0u) << left;
}

// Concurrent jobs in the real browser: each tab its own browser context, gone once the
// tab is.
TEST(RealBrowserTest, ConcurrentTabsGetContextsOfTheirOwnAndDisposeOfThem) {
  const std::string exe = DefaultBrowserExecutable();
  if (exe.empty()) GTEST_SKIP() << "no Chromium-family browser installed (scripts/setup installs chromium)";
  SharedBrowser shared(1h, 5s);
  const LaunchOptions options{exe, {"headless", "disable-gpu", "no-first-run", "disable-dev-shm-usage"}};
  auto contexts = [&](Browser& b) {
    auto r = b.Conn().Call("Target.getBrowserContexts", core::Json::object(), "", Within(10s));
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->value("browserContextIds", core::Json::array()).size() : 0u;
  };
  auto job = [&](int n) -> std::pair<std::string, std::string> {
    auto lease = shared.Acquire(options, Within(30s));
    if (!lease) return {"", lease.error().message};
    auto tab = Tab::Open(lease->Get(), Within(30s));
    if (!tab) return {"", tab.error().message};
    auto r = (*tab)->Call("Runtime.evaluate", {{"expression", std::to_string(n) + " * 2"}, {"returnByValue", true}},
                          Within(30s));
    if (!r) return {"", r.error().message};
    return {(*tab)->BrowserContextID(), std::to_string((*r)["result"].value("value", 0))};
  };
  std::vector<std::future<std::pair<std::string, std::string>>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(std::async(std::launch::async, job, i));
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(jobs[i].wait_for(60s), std::future_status::ready);
    auto [id, value] = jobs[i].get();
    EXPECT_FALSE(id.empty()) << value;
    EXPECT_EQ(value, std::to_string(i * 2));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u) << "two jobs shared a browser context";
  auto lease = shared.Acquire(options, Within(30s));
  ASSERT_TRUE(lease);
  EXPECT_EQ(contexts(lease->Get()), 0u) << "a finished tab left its context behind";
}

}  // namespace
}  // namespace tarnwick::devtools
