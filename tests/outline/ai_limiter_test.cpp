// The outline's AI call wrapper and its limiter, on a clock that moves only when somebody
// waits (cool-downs of seconds pass at once), against loopback chat endpoints that refuse,
// hang or echo secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "outline/ai_concurrency.h"
#include "outline/page_summaries.h"
#include "outline/pipeline.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "support/fake_endpoint.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::outline {
namespace ai_limiter_test {

using namespace std::chrono_literals;
using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;

// Time moves by exactly what a waiter asks for; every wait is recorded.
class ManualAIClock final : public pdfAutoOutlineAIClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Time moves before the context is looked at, so a cancelled wait is recorded too and still
  // counts in sleeps(). The lock is dropped before the real pause; held any longer, it would keep
  // other threads from reading the clock.
  core::Status Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      now_ += d;
      sleeps_.push_back(d);
    }
    std::this_thread::sleep_for(1ms);  // lets the other threads move
    if (ctx.Done()) return core::Fail(*ctx.Err());
    return {};
  }
  // Returns a copy, so a test can walk through the waits while another thread adds more.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  // Starting well after zero puts a default time point in this clock's past.
  TimePoint now_{std::chrono::seconds(1000)};         // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;       // guarded by mu_
};

// The message content is itself JSON in a string; the wrapper is expected to hand back that inner
// text, {"items":[]}.
constexpr const char* kCompletion = R"({"choices":[{"message":{"role":"assistant","content":"{\"items\":[]}"}}]})";

// The tests use the normalized request throughout, so the limiter they look up through req.AI is
// the one the wrapper used for the call.
pdfAutoOutlineGenerateRequest requestFor(const std::string& base_url, std::string key = "") {
  pdfAutoOutlineGenerateRequest r;
  r.UseAI = true;
  r.AI.BaseURL = base_url;
  r.AI.Model = "outline-model";
  r.AI.APIKey = std::move(key);
  return normalizePDFAutoOutlineRequest(r);
}

// The endpoint, key and model are copied from the same request that selects the limiter, so the
// call and its limiter belong together.
ai::agentChatRequest chatFor(const pdfAutoOutlineGenerateRequest& r) {
  ai::agentChatRequest c;
  c.Provider = r.AI.Provider;
  c.BaseURL = r.AI.BaseURL;
  c.APIKey = r.AI.APIKey;
  c.Model = r.AI.Model;
  c.Messages = {{"system", "s"}, {"user", "{}"}};
  c.Temperature = 0;
  return c;
}

class LimiterTest : public ::testing::Test {
 protected:
  // The tests count on the default ceiling of 8, which a worker setting in the developer's
  // environment would change.
  void SetUp() override { unsetenv("TARNWICK_PDF_OUTLINE_AI_WORKERS"); }
  // Shared by the test and the limiters it builds. Each test gets a new fixture, so its list of
  // waits starts empty.
  std::shared_ptr<ManualAIClock> clock = std::make_shared<ManualAIClock>();
};

TEST_F(LimiterTest, AFreshWindowLetsEightRunAndTheNinthPollsUntilOneEnds) {
  pdfAutoOutlineAdaptiveAILimiter limiter(8, clock);
  const auto ctx = core::Context::Background();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.acquire(ctx));
  std::atomic<bool> got{false};
  // A failed ASSERT in here leaves just the lambda, and got then stays false, which the check
  // after join() reports.
  std::thread ninth([&] {
    ASSERT_TRUE(limiter.acquire(ctx));
    got = true;
  });
  while (clock->sleeps().size() < 3) std::this_thread::sleep_for(1ms);
  // Three recorded waits prove that the ninth caller has found the window full and is polling, not
  // merely that its thread has not started yet.
  EXPECT_FALSE(got);
  for (auto d : clock->sleeps()) EXPECT_EQ(d, 180ms);
  // The slot is given back from a different thread than the one waiting; slots are counted, not
  // tied to the thread that took them.
  limiter.release();
  ninth.join();
  EXPECT_TRUE(got);
  // Still 8: one slot was returned and the ninth caller took it.
  EXPECT_EQ(limiter.snapshot().running, 8);

  // A cancelled caller gives up at once and holds no slot.
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(limiter.acquire(cancelled));
  EXPECT_EQ(limiter.snapshot().running, 8);
}

TEST_F(LimiterTest, FailuresHalveTheWindowAndDoubleTheCooldownThenSuccessesWidenIt) {
  pdfAutoOutlineAdaptiveAILimiter limiter(8, clock);
  const auto refused = core::MakeError("remote returned 429: slow down");
  struct Step {
    int limit;
    std::chrono::milliseconds cooldown;
  };
  // The window halves down to a floor of 1. The cool-down starts at 1.2 s and doubles; after 9.6 s
  // it would be 19.2 s, but it is capped at 12 s.
  const Step steps[] = {{4, 1200ms}, {2, 2400ms}, {1, 4800ms}, {1, 9600ms}, {1, 12000ms}, {1, 12000ms}};
  for (const auto& want : steps) {
    const auto start = clock->Now();
    const auto f = limiter.observeConcurrencyFailure(refused);
    EXPECT_TRUE(f.counted);
    EXPECT_EQ(f.snapshot.limit, want.limit);
    EXPECT_EQ(f.cooldown, want.cooldown);
    // Each cool-down runs from the moment of its failure and is not added to the one before. The
    // clock stands still in this loop, so the last failure leaves exactly 12 s to wait.
    EXPECT_EQ(f.snapshot.cooldownUntil, start + want.cooldown);
  }
  // A cool-down holds back the next caller for the time left, in waits of at most 2 s.
  ASSERT_TRUE(limiter.acquire(core::Context::Background()));
  limiter.release();
  const auto waits = clock->sleeps();
  // 12 s in steps of 2 s make six waits. The list holds nothing else, so recording failures did
  // not wait by itself.
  ASSERT_EQ(waits.size(), 6u);
  for (auto d : waits) EXPECT_EQ(d, 2s);

  // 2 successes at 1 and 2, 3 at 3, 4 at 4.
  const int successes_to_reach[] = {2, 4, 7, 11};
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    while (done < successes_to_reach[i]) {
      // The window is checked before every success, so widening one success too early fails as
      // surely as one too late.
      EXPECT_EQ(limiter.snapshot().limit, i + 1) << "after " << done << " successes";
      limiter.observeSuccess();
      ++done;
    }
    EXPECT_EQ(limiter.snapshot().limit, i + 2);
  }
  // An error that is not about load changes nothing.
  const auto other = limiter.observeConcurrencyFailure(core::MakeError("remote returned 401: bad key"));
  EXPECT_FALSE(other.counted);
  EXPECT_EQ(other.snapshot.limit, 5);
}

TEST_F(LimiterTest, WhichErrorsCountAsLoad) {
  // The decision rests on the error's text, without regard to case. Overload statuses and failed
  // connections count; a bad key, an unknown model, an empty answer and an empty text do not,
  // since a smaller window would not help them.
  const std::pair<const char*, bool> cases[] = {
      {"remote returned 429: too busy", true},
      {"remote returned 503: ", true},
      {"Remote Returned 529: overloaded", true},
      {"POST http://x/chat/completions: context deadline exceeded", true},
      {"connection refused", true},
      {"unexpected EOF", true},
      {"Rate Limit reached", true},
      {"remote returned 401: unauthorized", false},
      {"remote returned 404: no such model", false},
      {"OpenAI-compatible response was empty", false},
      {"", false},
  };
  for (const auto& [text, counts] : cases) {
    EXPECT_EQ(isPDFAutoOutlineAIConcurrencyError(core::MakeError(text)), counts) << text;
  }
}

TEST_F(LimiterTest, EndpointsThatDifferOnlyInCaseAndSlashesShareALimiterAndTheSettingMovesTheCeiling) {
  pdfAutoOutlineAILimiterRegistry registry(clock);
  pdfAutoOutlineAIConfig a{"OpenAI", "http://Host:1/v1/", "key-1", "Model-X"};
  // An empty provider equals the one in a, and case, outer spaces and trailing slashes are
  // ignored. The API keys differ and the limiter is still shared, so the key takes no part in the
  // lookup. Only the provider sets c apart.
  pdfAutoOutlineAIConfig b{"", " http://host:1/v1// ", "key-2", "model-x "};
  pdfAutoOutlineAIConfig c{"anthropic", "http://host:1/v1", "", "model-x"};
  EXPECT_EQ(registry.limiterFor(a), registry.limiterFor(b));
  EXPECT_NE(registry.limiterFor(a), registry.limiterFor(c));
  EXPECT_EQ(pdfAutoOutlineAILimiterKey(c), "claude|http://host:1/v1|model-x");

  auto limiter = registry.limiterFor(a);
  EXPECT_EQ(limiter->snapshot().limit, 8);
  {
    tarnwick::testing::ScopedEnv env("TARNWICK_PDF_OUTLINE_AI_WORKERS", " 3 ");
    // The result is not needed: looking up an existing limiter reads the setting again and applies
    // it. Lowering the ceiling to 3 pulls the open window down from 8 at once.
    registry.limiterFor(a);
    EXPECT_EQ(limiter->snapshot().max, 3);
    EXPECT_EQ(limiter->snapshot().limit, 3);
  }
  {
    tarnwick::testing::ScopedEnv env("TARNWICK_PDF_OUTLINE_AI_WORKERS", "40");
    registry.limiterFor(a);
    // The setting of 40 is cut to the highest ceiling, 16.
    EXPECT_EQ(limiter->snapshot().max, 16);
    EXPECT_EQ(limiter->snapshot().limit, 3);  // raised only by successes
  }
}

class WrapperTest : public LimiterTest {};

TEST_F(WrapperTest, ARefusingEndpointIsTriedFiveTimesWithTheWindowAndCooldownsOfTheLimiter) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) {
    c.Reply(429, "application/json", R"({"error":"rate limited"})");
  });
  pdfAutoOutlineAILimiterRegistry registry(clock);
  const auto req = requestFor(ep.URL());
  auto r = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(core::Context::Background(), req, chatFor(req), registry);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->text().find("remote returned 429"), std::string::npos);
  EXPECT_EQ(ep.Requests().size(), 5u);
  // Five attempts but four warnings: after the last failure there is nothing left to wait for.
  // Each warning shows the window after halving, against the ceiling of 8.
  const std::vector<std::string> want = {
      "AI 接口疑似并发受限，已将上行并发降到 4/8，等待后重试。",
      "AI 接口疑似并发受限，已将上行并发降到 2/8，等待后重试。",
      "AI 接口疑似并发受限，已将上行并发降到 1/8，等待后重试。",
      "AI 接口疑似并发受限，已将上行并发降到 1/8，等待后重试。",
  };
  EXPECT_EQ(r.warnings, want);
  const std::vector<std::chrono::nanoseconds> cooldowns = {1200ms, 2400ms, 4800ms, 9600ms};
  // Each cool-down is one single wait by the wrapper, unlike the 2 s steps seen when a caller
  // waits in acquire(). By the next attempt the cool-down is over, so acquire() adds no wait of
  // its own.
  EXPECT_EQ(clock->sleeps(), cooldowns);
  // Every attempt gave its slot back, failed ones included; a leaked slot would narrow the window
  // for all later calls to this endpoint.
  EXPECT_EQ(registry.limiterFor(req.AI)->snapshot().running, 0);
}

TEST_F(WrapperTest, ASecondAttemptThatSucceedsCarriesBothWarningsAndOtherErrorsAreNotRetried) {
  std::atomic<int> calls{0};
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    // Only the first request is refused, so the second attempt succeeds.
    if (calls++ == 0) {
      c.Reply(503, "text/plain", "busy");
    } else {
      c.Reply(200, "application/json", kCompletion);
    }
  });
  pdfAutoOutlineAILimiterRegistry registry(clock);
  const auto req = requestFor(ep.URL());
  auto r = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(core::Context::Background(), req, chatFor(req), registry);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, R"({"items":[]})");
  // One failure took the window from 8 to 4, and a single success is too few to widen it, so both
  // warnings say 4/8.
  const std::vector<std::string> want = {"AI 接口疑似并发受限，已将上行并发降到 4/8，等待后重试。",
                                         "AI 上行限流后已自动降并发重试成功，当前并发窗口 4/8。"};
  EXPECT_EQ(r.warnings, want);

  FakeEndpoint denied([](const FakeRequest&, FakeConnection& c) { c.Reply(401, "text/plain", "no"); });
  // The base URL is part of the limiter's key, so this endpoint starts with a fresh window
  // although the registry is the same.
  const auto req2 = requestFor(denied.URL());
  auto d = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(core::Context::Background(), req2, chatFor(req2), registry);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.warnings.empty());
  EXPECT_EQ(denied.Requests().size(), 1u);
  EXPECT_EQ(friendlyPDFAutoOutlineAIError(*d.error), "AI 鉴权失败，请检查 API Key");
}

TEST_F(WrapperTest, AnEndpointThatStopsAnsweringEndsInAnErrorWithinTheAttempts) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
  // The 100 ms limit on an attempt runs in real time, while cool-downs pass on the manual clock.
  // Five attempts therefore take about half a second.
  pdfAutoOutlineAILimiterRegistry registry(clock, 100ms);
  const auto req = requestFor(ep.URL());
  const auto start = std::chrono::steady_clock::now();
  auto r = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(core::Context::Background(), req, chatFor(req), registry);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->text().find("deadline exceeded"), std::string::npos) << r.error->text();
  EXPECT_EQ(ep.Requests().size(), 5u);
  EXPECT_EQ(r.warnings.size(), 4u);
  // Measured on the real clock. The endpoint holds a connection for up to 10 s, so staying below 5
  // s shows that the attempt limit ended the calls and not the endpoint.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(registry.limiterFor(req.AI)->snapshot().running, 0);

  // The job's own cancellation ends a cool-down wait at once, without a further attempt.
  auto job = core::Context::Background().WithCancel();
  // The job is cancelled before the reply is sent. Whether the wrapper then sees the 429 or the
  // cancellation first, the result must be a cancellation after one request. The handler holds job
  // by reference, so job is declared before the endpoint.
  FakeEndpoint busy([&](const FakeRequest&, FakeConnection& c) {
    job.Cancel();
    c.Reply(429, "text/plain", "busy");
  });
  const auto req2 = requestFor(busy.URL());
  auto cancelled = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(job, req2, chatFor(req2), registry);
  ASSERT_TRUE(cancelled.error);
  EXPECT_TRUE(cancelled.error->Has(core::kCancelled)) << cancelled.error->text();
  EXPECT_EQ(busy.Requests().size(), 1u);
}

TEST_F(WrapperTest, KeysInAnErrorBodyNeverReachTheErrorText) {
  const std::string key = "tw-secret-0123456789";
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    // The body repeats the key in the Authorization header and on its own, and adds a key the
    // request never held, which can be recognised only by its form.
    c.Reply(400, "text/plain",
            "bad request; you sent " + r.headers.Get("Authorization") + " and key " + key +
                " (other key sk-live-ABCDEFGH1234)");
  });
  pdfAutoOutlineAILimiterRegistry registry(clock);
  const auto req = requestFor(ep.URL(), key);
  auto r = runPDFAutoOutlineAgentChatWithAdaptiveConcurrency(core::Context::Background(), req, chatFor(req), registry);
  ASSERT_TRUE(r.error);
  const std::string text = r.error->text();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  // The friendly text redacts on its own as well.
  const auto friendly = friendlyPDFAutoOutlineAIError(core::MakeError("remote returned 418: Bearer abc.def sk-abcdef12"));
  EXPECT_EQ(friendly, "remote returned 418: Bearer [redacted] [redacted]");
}

// A whole job against an endpoint that takes every request and never answers: each AI
// stage ends in its warning after the limiter's attempts, and the rule outline stands.
TEST_F(WrapperTest, AJobAgainstAHungEndpointCompletesWithTheRuleOutline) {
  // Syncs report success without doing anything, which keeps the job's file writes quick.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  tarnwick::testing::TempDir tmp;
  // This setting is global to the process, so it is put back at the end of the test.
  filesys::SetDataDirForTest(tmp / "data");
  tarnwick::testing::UseBuiltEngine();
  {
    std::vector<tarnwick::testing::PageSpec> pages(8);
    for (int p = 0; p < 8; ++p) {
      for (int i = 0; i < 8; ++i) {
        pages[p].runs.push_back({fmt::format("line {} is a plain body sentence of the page", i + 1), 72, 660.0 - 14 * i, 10});
      }
      // Pages 0, 2, 4 and 6 get a heading, numbered 1 to 4 by p / 2 + 1. At 20 pt bold above 10 pt
      // body text, it stands out enough for the rules to find it without AI.
      if (p % 2 == 0) pages[p].runs.push_back({fmt::format("Chapter {} Of The Book", p / 2 + 1), 72, 720, 20, "Helvetica-Bold"});
    }
    const auto pdf = tarnwick::testing::WritePDF(tmp / "book.pdf", tarnwick::testing::MakePDF(pages));
    auto engine = pdfium::NewService();
    auto index = pdfindex::NewService(engine, pdfindex::DefaultConfig());
    const auto svc = pdfAutoOutlineServicesFor(engine, index, nullptr);
    FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
    // With 50 ms for an attempt, the five attempts of one request take about a quarter of a
    // second.
    pdfAutoOutlineAILimiterRegistry registry(clock, 50ms);
    pdfAutoOutlineJob job("job-1", "res-1", core::Context::Background().WithCancel(), systemPDFAutoOutlineClock());
    job.start("");
    // The job runs on this thread, so the snapshot below is its final state.
    runPDFAutoOutlineJob(svc, job, "res-1", pdf, requestFor(ep.URL()), pdfAutoOutlineAIStagesFor(registry));
    const auto s = job.snapshotForResponse();
    // Failed AI stages must not fail the job; they are reported as warnings on the draft.
    ASSERT_EQ(s.Status, "completed") << s.Message << " " << s.Error;
    ASSERT_TRUE(s.Draft);
    std::vector<std::string> titles;
    for (const auto& item : s.Draft->Items) titles.push_back(item.Title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter 1 Of The Book", "Chapter 2 Of The Book",
                                                "Chapter 3 Of The Book", "Chapter 4 Of The Book"}));
    // Only the start of a warning is compared, because what follows can hold the endpoint's
    // address and the error text, which vary between runs.
    auto has = [&](std::string_view prefix) {
      return std::any_of(s.Draft->Warnings.begin(), s.Draft->Warnings.end(),
                         [&](const std::string& w) { return w.starts_with(prefix); });
    };
    EXPECT_TRUE(has("AI 页摘要失败，已保留规则摘要：POST ")) << fmt::format("{}", fmt::join(s.Draft->Warnings, "\n"));
    EXPECT_TRUE(has("AI 标题列表组织失败，已保留规则目录骨架："));
    EXPECT_TRUE(has("AI 接口疑似并发受限，已将上行并发降到 "));
    // Every request was tried five times and no more: two summary batches, the title list
    // and perhaps the agent.
    EXPECT_EQ(ep.Requests().size() % 5, 0u);
    // Two summary batches and the title list make 3 × 5 = 15 requests; an agent call would bring
    // them to 20.
    EXPECT_GE(ep.Requests().size(), 15u);
    // A newly built request with the same endpoint and model leads to the same limiter, and no
    // stage may have left a slot taken.
    EXPECT_EQ(registry.limiterFor(requestFor(ep.URL()).AI)->snapshot().running, 0);
  }
  // The inner block has closed by now, so the engine, the index and the job are gone before the
  // data directory changes.
  filesys::SetDataDirForTest({});
}

}  // namespace ai_limiter_test
}  // namespace tarnwick::outline
