// Starting and ending a browser: the command line, the bound on browsers at once, and the
// clean-up of the process group and the profile when the browser never becomes usable.
// Stand-in browsers are shell scripts; the real one is exercised by the PDF export tests.
#include "devtools/browser.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace tarnwick::devtools
