// Engine sessions over real engine processes: the budget of open documents, the rules
// that close idle sessions, document release, the idle sweep, and engines that crash,
// hang or cannot start, none of which may take the backend down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "engine_fixture.h"

namespace tarnwick::pdfium::testing {
namespace {

using namespace std::chrono_literals;

class SessionsTest : public EngineTest {
 protected:
  // Runs `n` renders of one page at distinct widths at once; the most sessions seen.
  int ParallelRenders(const std::filesystem::path& pdf, int n, int width0) {
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watch([&] {
      while (!done) {
        most = std::max(most.load(), svc_->OpenSessions());
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::future<core::Result<RenderedPagePtr>>> runs;
    for (int i = 0; i < n; ++i) {
      runs.push_back(std::async(std::launch::async, [&, i] { return svc_->RenderPage("res", pdf, 1, width0 + i); }));
    }
    for (auto& r : runs) {
      auto page = r.get();
      EXPECT_TRUE(page) << page.error().text();
    }
    done = true;
    watch.join();
    return most;
  }
};

TEST_F(SessionsTest, FourParallelRequestsForOnePDFShareThreeSessions) {
  auto pdf = LetterPDF("one.pdf");
  SetEngineFaultForTest({"", 600});  // long enough that all three sessions overlap even on a slow machine
  EXPECT_EQ(ParallelRenders(pdf, 4, 100), 3);
  EXPECT_EQ(svc_->EngineRenders(), 4);
  EXPECT_LE(svc_->LiveEngines(), 3);
}

TEST_F(SessionsTest, AFourthPDFWaitsForASessionToBeReleased) {
  std::vector<std::filesystem::path> pdfs;
  for (int i = 0; i < 4; ++i) pdfs.push_back(LetterPDF("pdf" + std::to_string(i) + ".pdf"));
  SetEngineFaultForTest({"", 500});
  std::vector<std::future<core::Result<RenderedPagePtr>>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::async(std::launch::async, [&, i] { return svc_->RenderPage("r" + std::to_string(i), pdfs[i], 1, 100); }));
  }
  while (svc_->OpenSessions() < 3) std::this_thread::sleep_for(5ms);
  auto fourth = std::async(std::launch::async, [&] { return svc_->RenderPage("r3", pdfs[3], 1, 100); });
  int most = 0;
  while (fourth.wait_for(5ms) != std::future_status::ready) most = std::max(most, svc_->OpenSessions());
  auto r = fourth.get();
  ASSERT_TRUE(r) << r.error().text();
  for (auto& b : busy) EXPECT_TRUE(b.get());
  EXPECT_LE(most, 3) << "never more open documents than the budget";
  EXPECT_LE(svc_->LiveEngines(), 3);
}

TEST_F(SessionsTest, AnotherPDFClosesIdleSessionsAndReleaseEndsThePool) {
  auto a = LetterPDF("a.pdf");
  auto b = LetterPDF("b.pdf");
  ASSERT_TRUE(svc_->RenderPage("a", a, 1, 100));
  ASSERT_TRUE(svc_->RenderPage("a", a, 1, 101));
  EXPECT_EQ(svc_->OpenSessions(), 1) << "an idle session of the same PDF is reused";
  ASSERT_TRUE(svc_->RenderPage("b", b, 1, 100));
  EXPECT_EQ(svc_->OpenSessions(), 1) << "asking for B closed A's idle session";

  svc_->ReleaseDocument("b", b);
  svc_->WaitForReleasesForTest();
  EXPECT_EQ(svc_->OpenSessions(), 0);
  EXPECT_FALSE(svc_->PoolActive()) << "no session left: the engines end";

  // Release of a deleted file still closes that resource's sessions, under any key.
  ASSERT_TRUE(svc_->RenderPage("a", a, 1, 102));
  std::filesystem::remove(a);
  svc_->ReleaseDocument("a", a);
  svc_->WaitForReleasesForTest();
  EXPECT_EQ(svc_->OpenSessions(), 0);
}

TEST_F(SessionsTest, ReleaseWaitsForARenderThatHoldsTheSession) {
  auto pdf = LetterPDF("busy.pdf");
  SetEngineFaultForTest({"", 400});
  auto render = std::async(std::launch::async, [&] { return svc_->RenderPage("res", pdf, 1, 100); });
  while (svc_->OpenSessions() == 0) std::this_thread::sleep_for(5ms);
  svc_->ReleaseDocument("res", pdf);
  EXPECT_TRUE(render.get());
  svc_->WaitForReleasesForTest();
  EXPECT_EQ(svc_->OpenSessions(), 0);
  EXPECT_FALSE(svc_->PoolActive());
}

TEST_F(SessionsTest, IdleSweepClosesSessionsAfterTheTimeout) {
  svc_->SetBudgetForTest({3, 12, 512, 1});
  auto pdf = LetterPDF("idle.pdf");
  ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, 100));
  EXPECT_EQ(svc_->OpenSessions(), 1);
  for (int i = 0; i < 300 && svc_->PoolActive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(svc_->OpenSessions(), 0) << "closed between one and two time-outs after its last use";
  EXPECT_FALSE(svc_->PoolActive());
}

TEST_F(SessionsTest, CrashingOrHangingEngineFailsOneRequestAndTheNextRenders) {
  svc_->SetEngineSettingsForTest({3, 3, std::chrono::milliseconds(1500)});
  auto pdf = LetterPDF("bad.pdf", 2);
  ASSERT_TRUE(svc_->GetDocumentInfo("res", pdf));

  SetEngineFaultForTest({"crash"});
  auto crashed = svc_->RenderPage("res", pdf, 1, 100);
  ASSERT_FALSE(crashed);
  EXPECT_NE(crashed.error().text().find("pdf engine crashed (signal 6"), std::string::npos) << crashed.error().text();
  auto text_crash = svc_->GetPageText("res", pdf, 2, 0);
  ASSERT_FALSE(text_crash);
  EXPECT_EQ(svc_->OpenSessions(), 0) << "the dead engine's session is gone";

  SetEngineFaultForTest({"hang"});
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = svc_->RenderPage("res", pdf, 1, 101);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().text().find("did not answer"), std::string::npos) << hung.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  SetEngineFaultForTest({});
  auto fine = svc_->RenderPage("res", pdf, 1, 100);
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ((*fine)->ContentType, "image/jpeg");
  EXPECT_TRUE(svc_->GetPageText("res", pdf, 2, 0));
  EXPECT_LE(svc_->LiveEngines(), 3) << "dead engines were reaped, not counted";
}

// An engine that hangs while it loads or closes one PDF holds up only that PDF: the
// other PDF answers meanwhile, the hung engine is stopped at its deadline, and the
// budget has its slot back.
TEST_F(SessionsTest, AStuckLoadOrCloseOfOnePDFHoldsUpNoOtherPDF) {
  svc_->SetEngineSettingsForTest({3, 3, 3000ms, 1500ms, 1000ms});
  auto stuck = LetterPDF("stuck.pdf");
  auto fine = LetterPDF("fine.pdf");
  struct Case {
    const char* at;
    // Starts the stuck operation; its end.
    std::function<std::future<std::string>()> start;
  };
  const Case cases[] = {
      {"open",
       [&] {
         return std::async(std::launch::async, [&]() -> std::string {
           auto r = svc_->GetPageText("stuck", stuck, 1, 0);
           return r ? "answered" : r.error().text();
         });
       }},
      {"close",
       [&] {
         EXPECT_TRUE(svc_->RenderPage("stuck", stuck, 1, 100));
         SetEngineFaultForTest({"hang", 0, stuck, "close"});
         svc_->ReleaseDocument("stuck", stuck);
         return std::async(std::launch::async, [&]() -> std::string {
           svc_->WaitForReleasesForTest();
           return "closed";
         });
       }},
  };
  int width = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // Two engines run already, so that the answer below costs no engine start.
    SetEngineFaultForTest({"", 300});
    ASSERT_EQ(ParallelRenders(fine, 2, width), 2);
    width += 2;
    SetEngineFaultForTest({"hang", 0, stuck, c.at});
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = c.start();
    std::this_thread::sleep_for(300ms);  // the stuck load or close is under way

    const auto f0 = std::chrono::steady_clock::now();
    auto r = svc_->RenderPage("fine", fine, 1, width++);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - f0, 1s) << "the other PDF waited for the stuck one";
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "it answered while the other was still stuck";

    ASSERT_EQ(slow.wait_for(8s), std::future_status::ready) << "the stuck engine was not stopped";
    const std::string outcome = slow.get();
    if (std::string_view(c.at) == "open") {
      EXPECT_NE(outcome.find("did not answer within 1.5 s"), std::string::npos) << outcome;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_EQ(svc_->OpenSessions(), 1) << "only the other PDF's session is left";
    EXPECT_EQ(svc_->LiveEngines(), 1) << "the hung engine was ended";

    // The slot came back: with room for one document only, the stuck PDF opens now.
    SetEngineFaultForTest({});
    svc_->SetBudgetForTest({1, 12, 512, 900});
    auto again = std::async(std::launch::async, [&] { return svc_->GetPageText("stuck", stuck, 1, 0); });
    ASSERT_EQ(again.wait_for(8s), std::future_status::ready) << "no slot was free for the stuck PDF";
    EXPECT_TRUE(again.get());
    svc_->SetBudgetForTest({3, 12, 512, 900});
    svc_->ReleaseDocument("", stuck);
    svc_->WaitForReleasesForTest();
  }
}

// Waits until the engine process has ended, all its threads included, leaving it for the
// service to reap: what the service's own check of an idle engine then sees.
void WaitUntilEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

TEST_F(SessionsTest, EngineKilledWhileIdleIsReplacedUnnoticed) {
  auto pdf = LetterPDF("killed.pdf");
  ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, 100));
  auto pids = svc_->SessionEnginePids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  WaitUntilEnded(pids[0]);
  auto next = svc_->RenderPage("res", pdf, 1, 101);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(svc_->SessionEnginePids(), pids);
}

// The engine ends while idle but is still running when the next requests come: each finds it
// gone before it read them, and goes to a new engine instead of failing.
TEST_F(SessionsTest, RequestsToAnEngineThatEndedIdleGoToANewOne) {
  auto pdf = LetterPDF("quits.pdf", 2);
  ASSERT_TRUE(svc_->GetDocumentInfo("res", pdf));
  struct Case {
    const char* name;
    std::function<bool()> request;
  };
  const Case cases[] = {
      {"render", [&] { return static_cast<bool>(svc_->RenderPage("res", pdf, 1, 120)); }},
      {"text", [&] { return static_cast<bool>(svc_->GetPageText("res", pdf, 2, 0)); }},
  };
  int width = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEngineFaultForTest({"quit"});
    ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, width++)) << "answered before it quits";
    SetEngineFaultForTest({});
    const auto pids = svc_->SessionEnginePids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(c.request());
    EXPECT_NE(svc_->SessionEnginePids(), pids);
    EXPECT_EQ(svc_->LiveEngines(), 1) << "the ended engine is not counted";
  }
}

TEST_F(SessionsTest, EnginesInheritNoDescriptorButTheirChannel) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int leaky = ::fcntl(null_fd, F_DUPFD, 20);  // without close-on-exec, as a library might leave one
  ::close(null_fd);
  ASSERT_GE(leaky, 20);
  auto pdf = LetterPDF("fds.pdf");
  ASSERT_TRUE(svc_->RenderPage("res", pdf, 1, 100));
  const auto pids = svc_->SessionEnginePids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string fds = "/proc/" + std::to_string(pids[0]) + "/fd/";
  EXPECT_TRUE(std::filesystem::exists(fds + "3")) << "the channel";
  EXPECT_FALSE(std::filesystem::exists(fds + std::to_string(leaky)));
  ::close(leaky);
}

TEST_F(SessionsTest, MissingLibraryIsAClearErrorNotACrash) {
  auto pdf = LetterPDF("lib.pdf");
  ::setenv("TARNWICK_PDFIUM_LIBRARY", (tmp_ / "nowhere.so").c_str(), 1);
  auto r = svc_->GetDocumentInfo("res", pdf);
  ::unsetenv("TARNWICK_PDFIUM_LIBRARY");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("pdfium library not found"), std::string::npos) << r.error().text();
  EXPECT_TRUE(svc_->GetDocumentInfo("res", pdf)) << "the next acquisition tries again";
}

}  // namespace
}  // namespace tarnwick::pdfium::testing
