#include "pdfocr/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pdfocr/page_job.h"

namespace tarnwick::pdfocr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A clock that moves only when told, and a heap size the test sets.
struct FakeEnv {
  std::atomic<int64_t> now_ms{1'800'000'000'000};
  std::atomic<size_t> heap{0};
  std::atomic<int> heap_reads{0};

  Environment env() {
    Environment e;
    e.now = [this] { return Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    e.heap_bytes = [this] {
      ++heap_reads;
      return heap.load();
    };
    e.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
    return e;
  }
  void advance(std::chrono::milliseconds d) { now_ms += d.count(); }
};

// A runner that records each job it starts and holds it until its page is released (or
// its context ends), then returns the error the test chose.
struct GateRunner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> started;
  std::set<int> open;
  bool all = false;
  bool fail = false;

  Runner runner() {
    return [this](const core::Context& ctx, const Job& job) -> core::Status {
      std::unique_lock lock(mu);
      started.push_back(job);
      cv.notify_all();
      while (!all && !open.contains(job.Page) && !ctx.Done()) cv.wait_for(lock, 2ms);
      if (ctx.Done()) return std::unexpected(*ctx.Err());
      if (fail) return core::Fail("engine failed");
      return {};
    };
  }
  void release(int page) {
    std::lock_guard lock(mu);
    open.insert(page);
    cv.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu);
    all = true;
    cv.notify_all();
  }
  // Waits until n jobs have started; false after a generous limit.
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
  std::vector<int> pages() {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (auto& j : started) out.push_back(j.Page);
    return out;
  }
};

Job job(int page, int priority, std::string reason = "", std::string hash = "h1") {
  Job j;
  j.ResourceID = "res-1";
  j.PDFPath = "/tmp/a.pdf";
  j.PDFHash = std::move(hash);
  j.Page = page;
  j.Priority = priority;
  j.Reason = std::move(reason);
  return j;
}

// Polls the snapshot until `pred` holds; the workers move on their own threads.
template <class Pred>
bool eventually(Scheduler& s, Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred(s.Snapshot(""))) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string json(const QueueSnapshot& s) {
  core::OrderedJson j = s;
  return core::EncodeJSON(j);
}

// A scheduler over a gated runner and the fake surroundings; destroying it cancels and
// joins the workers before the gate goes.
class GatedScheduler : public ::testing::Test {
 protected:
  void start(int workers, ErrorHandler on_error = nullptr) {
    s = NewScheduler(workers, gate.runner(), std::move(on_error), 0ms, false, fake.env());
  }
  void TearDown() override {
    gate.releaseAll();
    s.reset();
  }

  FakeEnv fake;
  GateRunner gate;
  std::atomic<int> reported{0};  // for handlers that count; outlives the workers
  std::shared_ptr<Scheduler> s;
};

TEST(OCRScheduler, EnqueueAnswers) {
  FakeEnv fake;
  auto s = NewScheduler(2, nullptr, nullptr, 0ms, false, fake.env());
  struct Case {
    const char* name;
    Job job;
    const char* want;
  };
  Job blank_res = job(1, 0), blank_path = job(1, 0), blank_hash = job(1, 0, "", "  ");
  blank_res.ResourceID = " \t";
  blank_path.PDFPath = "";
  Case cases[] = {
      {"page 0", job(0, 0), "ignored"},
      {"blank resource", blank_res, "ignored"},
      {"empty path", blank_path, "ignored"},
      {"blank hash", blank_hash, "ignored"},
      {"new job", job(3, 20, "search"), "queued"},
      {"same priority again", job(3, 20, "other"), "queued"},
      {"higher priority number", job(3, 30, "other"), "queued"},
      {"lower priority, blank reason", job(3, 10, "  "), "reprioritized"},
      {"another page", job(4, 10, "visible"), "queued"},
  };
  for (auto& c : cases) EXPECT_EQ(s->Enqueue(c.job), c.want) << c.name;

  // Only the reprioritisation changed the waiting job: the old reason stays.
  EXPECT_EQ(json(s->Snapshot("h1")),
            R"({"queued":2,"running":0,"maxWorkers":2,"activeWorkers":2,"paused":false,)"
            R"("pages":[3,4],"reasons":["search","visible"]})");
  EXPECT_EQ(Enqueue(nullptr, job(1, 0)), "ignored");
  EXPECT_EQ(json(Snapshot(nullptr, "")),
            R"({"queued":0,"running":0,"maxWorkers":0,"paused":false})");
}

TEST_F(GatedScheduler, ReprioritisedJobMovesAheadAndKeepsForce) {
  start(1);
  ASSERT_EQ(s->Enqueue(job(1, 5)), "queued");
  ASSERT_TRUE(gate.waitStarted(1));
  EXPECT_EQ(s->Enqueue(job(1, 0)), "running");  // the running key is not queued again

  Job forced = job(2, 40, "search-backfill");
  forced.Force = true;
  s->Enqueue(forced);
  s->Enqueue(job(3, 30));
  s->Enqueue(job(4, 30));
  EXPECT_EQ(s->Enqueue(job(4, 10, " near ")), "reprioritized");
  EXPECT_EQ(s->Enqueue(job(2, 10, "")), "reprioritized");
  gate.releaseAll();
  ASSERT_TRUE(gate.waitStarted(4));
  // 4 and 2 at priority 10 in re-admission order (not first admission), then 3.
  EXPECT_EQ(gate.pages(), (std::vector<int>{1, 4, 2, 3}));
  std::lock_guard lock(gate.mu);
  EXPECT_EQ(gate.started[1].Reason, "near");
  EXPECT_TRUE(gate.started[2].Force);
  EXPECT_EQ(gate.started[2].Reason, "search-backfill");
}

TEST_F(GatedScheduler, OutlineJobsComeFirstMixedOnesDoNot) {
  start(1);
  s->Enqueue(job(1, 0));
  ASSERT_TRUE(gate.waitStarted(1));
  s->Enqueue(job(2, 0, "page-request"));
  s->Enqueue(job(3, 95, "auto-outline-mixed"));
  s->Enqueue(job(4, 99, " Auto-Outline "));
  s->Enqueue(job(5, 1));
  s->Enqueue(job(6, 98, "auto-outline"));
  gate.releaseAll();
  ASSERT_TRUE(gate.waitStarted(6));
  EXPECT_EQ(gate.pages(), (std::vector<int>{1, 6, 4, 2, 5, 3}));
}

TEST_F(GatedScheduler, WorkerZeroTakesOnlyForegroundJobs) {
  start(2);
  // Only worker 1 takes background work; while it is busy, more background work waits.
  s->Enqueue(job(1, 40, "search-backfill"));
  ASSERT_TRUE(gate.waitStarted(1));
  s->Enqueue(job(2, 40, "search-backfill"));
  s->Enqueue(job(3, 90, "background"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->Snapshot("").Running, 1);
  EXPECT_EQ(s->Snapshot("").Queued, 2);

  // A foreground job (by reason, or by priority 0 or 20) goes to worker 0 at once.
  Job cases[] = {job(4, 55, "selection"), job(5, 20, "near"), job(6, 0, "")};
  for (size_t i = 0; i < std::size(cases); ++i) {
    s->Enqueue(cases[i]);
    ASSERT_TRUE(gate.waitStarted(2 + i)) << cases[i].Page;
    EXPECT_EQ(gate.pages().back(), cases[i].Page);
    gate.release(cases[i].Page);
    ASSERT_TRUE(eventually(*s, [](const QueueSnapshot& q) { return q.Running == 1; }));
  }
  // Worker 0, idle again, still leaves the background work alone.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s->Snapshot("").Queued, 2);
  gate.releaseAll();
}

TEST_F(GatedScheduler, WorkerZeroFollowsReprioritisedJobs) {
  start(2);
  s->Enqueue(job(1, 40, "search-backfill"));
  ASSERT_TRUE(gate.waitStarted(1));
  // Background work on worker 1's plate, and one job that becomes foreground only when
  // it is re-prioritised.
  for (int p = 2; p < 40; ++p) s->Enqueue(job(p, 40 + p, "search-backfill"));
  s->Enqueue(job(51, 55, "near"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.pages(), (std::vector<int>{1}));
  EXPECT_EQ(s->Enqueue(job(51, 20, "near")), "reprioritized");
  ASSERT_TRUE(gate.waitStarted(2));
  EXPECT_EQ(gate.pages(), (std::vector<int>{1, 51}));
  // Taken once only: neither worker starts it again.
  gate.release(51);
  ASSERT_TRUE(eventually(*s, [](const QueueSnapshot& q) { return q.Running == 1; }));
  EXPECT_EQ(s->Snapshot("h1").Queued, 38);
  gate.releaseAll();
}

TEST_F(GatedScheduler, CancelCountsWaitingAndRunningAndReportsNothing) {
  gate.fail = true;
  start(1, [this](const core::Context&, const Job&, const core::Error&) { ++reported; });
  s->Enqueue(job(1, 0));
  ASSERT_TRUE(gate.waitStarted(1));
  s->Enqueue(job(2, 0));
  s->Enqueue(job(3, 0));
  s->Enqueue(job(4, 0));
  s->Enqueue(job(7, 0, "", "other"));

  EXPECT_EQ(s->Cancel("  "), 0);
  EXPECT_EQ(s->Cancel(" h1 "), 4);
  // The other PDF's job is left and runs; the cancelled running job is never reported.
  ASSERT_TRUE(gate.waitStarted(2));
  EXPECT_EQ(gate.pages(), (std::vector<int>{1, 7}));
  gate.releaseAll();
  ASSERT_TRUE(eventually(*s, [](const QueueSnapshot& q) { return q.Running == 0 && q.Queued == 0; }));
  EXPECT_EQ(reported.load(), 1);  // page 7's failure only
  // A job admitted after the cancel runs, and its failure is reported.
  s->Enqueue(job(1, 0));
  ASSERT_TRUE(gate.waitStarted(3));
  ASSERT_TRUE(eventually(*s, [](const QueueSnapshot& q) { return q.Running == 0; }));
  EXPECT_EQ(reported.load(), 2);
}

TEST(OCRScheduler, TimedOutJobIsReportedOnce) {
  FakeEnv fake;
  std::mutex mu;
  std::vector<std::string> reports;
  Runner slow = [](const core::Context& ctx, const Job&) -> core::Status {
    ctx.Wait();  // an engine that never answers on its own
    return core::Fail(core::Wrap(*ctx.Err(), "ocr page"));
  };
  auto s = NewScheduler(
      1, slow,
      [&](const core::Context& ctx, const Job& j, const core::Error& e) {
        std::lock_guard lock(mu);
        reports.push_back(std::to_string(j.Page) + (e.Has(core::kDeadline) ? " deadline" : " other") +
                          (ctx.Done() ? " done" : ""));
      },
      30ms, false, fake.env());
  s->Enqueue(job(9, 0));
  ASSERT_TRUE(eventually(*s, [](const QueueSnapshot& q) { return q.Running == 0 && q.Queued == 0; }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"9 deadline"}));
}

TEST(OCRScheduler, InteractivePauseClampsAndOnlyGrows) {
  FakeEnv fake;
  auto s = NewScheduler(3, nullptr, nullptr, 0ms, false, fake.env());
  auto t0 = fake.now_ms.load();
  auto until = [&](const QueueSnapshot& q) { return q.InteractiveUntil; };

  QueueSnapshot q = s->MarkInteractive(" scrolling ", 0ms);
  EXPECT_EQ(until(q), (t0 + 1200) / 1000);
  EXPECT_EQ(json(q),
            R"({"queued":0,"running":0,"maxWorkers":3,"paused":true,"pauseReason":"scrolling",)"
            R"("throttleReason":"scrolling","interactiveUntil":)" + std::to_string((t0 + 1200) / 1000) + "}");

  q = s->MarkInteractive("zoom", 60s);
  EXPECT_EQ(until(q), (t0 + 10000) / 1000);
  EXPECT_EQ(q.PauseReason, "zoom");
  q = s->MarkInteractive("typing", 1s);  // would end sooner: nothing changes
  EXPECT_EQ(until(q), (t0 + 10000) / 1000);
  EXPECT_EQ(q.PauseReason, "zoom");

  fake.advance(9999ms);
  EXPECT_TRUE(s->Snapshot("").Paused);
  fake.advance(1ms);
  EXPECT_EQ(json(s->Snapshot("")),
            R"({"queued":0,"running":0,"maxWorkers":3,"activeWorkers":3,"paused":false})");

  q = s->MarkInteractive("", -5ms);
  EXPECT_EQ(q.PauseReason, "interactive");
}

TEST_F(GatedScheduler, PausedWorkersDoNotStartJobs) {
  start(1);
  s->Enqueue(job(1, 0));
  ASSERT_TRUE(gate.waitStarted(1));
  s->MarkInteractive("drag", 5s);
  gate.release(1);
  s->Enqueue(job(2, 0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.pages().size(), 1u);
  fake.advance(5s);
  ASSERT_TRUE(gate.waitStarted(2));
  gate.releaseAll();
}

TEST_F(GatedScheduler, IdleWorkersHoldOffWhenAPauseBeginsWhileTheyWait) {
  start(2);
  std::this_thread::sleep_for(20ms);  // both workers wait for work
  s->MarkInteractive("scroll", 5s);
  s->Enqueue(job(1, 0));
  s->Enqueue(job(2, 40, "search-backfill"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gate.pages().empty());
  EXPECT_EQ(s->Snapshot("").Queued, 2);
  fake.advance(5s);
  // Worker 1 may wake first and take the foreground job; worker 0 never takes the
  // background one, which then waits for worker 1.
  ASSERT_TRUE(gate.waitStarted(1));
  gate.releaseAll();
  ASSERT_TRUE(gate.waitStarted(2));
}

TEST(OCRScheduler, MemoryThrottle) {
  struct Case {
    int workers;
    size_t heap;
    const char* want;
  } cases[] = {
      {4, Scheduler::kMemoryThrottleBytes, R"("maxWorkers":4,"activeWorkers":1,"paused":false,"throttleReason":"memory"})"},
      {4, Scheduler::kMemoryThrottleBytes - 1, R"("maxWorkers":4,"activeWorkers":4,"paused":false})"},
      {1, size_t{3} << 30, R"("maxWorkers":1,"activeWorkers":1,"paused":false})"},
  };
  for (auto& c : cases) {
    FakeEnv fake;
    fake.heap = c.heap;
    auto s = NewScheduler(c.workers, nullptr, nullptr, 0ms, false, fake.env());
    EXPECT_EQ(json(s->Snapshot("")), std::string(R"({"queued":0,"running":0,)") + c.want)
        << c.workers << " " << c.heap;
  }

  // The heap is read at most once a second.
  FakeEnv fake;
  auto s = NewScheduler(4, nullptr, nullptr, 0ms, false, fake.env());
  s->Snapshot("");
  fake.heap = size_t{2} << 30;
  fake.advance(999ms);
  EXPECT_EQ(s->Snapshot("").ActiveWorkers, 4);
  fake.advance(1ms);
  EXPECT_EQ(s->Snapshot("").ActiveWorkers, 1);
  EXPECT_EQ(fake.heap_reads.load(), 2);
}

TEST_F(GatedScheduler, SnapshotOfOneHashCountsWaitingAndRunning) {
  start(1);
  s->Enqueue(job(5, 0, "resume"));
  ASSERT_TRUE(gate.waitStarted(1));
  s->Enqueue(job(2, 10, "visible"));
  Job other_res = job(2, 10, "visible");
  other_res.ResourceID = "res-2";
  s->Enqueue(other_res);
  s->Enqueue(job(1, 10, "", "h2"));
  EXPECT_EQ(json(s->Snapshot("h1")),
            R"({"queued":2,"running":1,"maxWorkers":1,"activeWorkers":1,"paused":false,)"
            R"("pages":[2,2,5],"reasons":["resume","visible"]})");
  EXPECT_EQ(s->Snapshot("").Queued, 3);
  EXPECT_EQ(s->Snapshot("h1 ").Queued, 0);  // the hash is matched exactly
  gate.releaseAll();
}

TEST(OCRScheduler, WorkerCountTable) {
  struct Case {
    int cpus;
    const char* workers;
    const char* jobs;
    int want;
  } cases[] = {
      {8, "32", "", 8},   {8, " 3 ", "", 3},  {8, "abc", "2", 2}, {8, "0", "", 5},
      {8, "2.5", "", 5},  {8, "-4", "", 5},   {8, "", "16", 8},   {0, "", "", 1},
      {1, "", "", 1},     {2, "", "", 1},     {3, "", "", 2},     {4, "", "", 2},
      {5, "", "", 3},     {6, "", "", 3},     {7, "", "", 4},     {8, "", "", 5},
      {9, "", "", 6},     {12, "", "", 6},    {13, "", "", 8},    {64, "", "", 8},
      {4, "99999999999", "", 2},
  };
  for (auto& c : cases) {
    EXPECT_EQ(WorkerCountFor(c.cpus, c.workers, c.jobs), c.want)
        << c.cpus << " '" << c.workers << "' '" << c.jobs << "'";
  }
}

}  // namespace
}  // namespace tarnwick::pdfocr
