// The task batches transfers run on: how many workers start, which tasks a rerun repeats
// and at how many workers, how errors are named, and that an ended context stops the
// feeding at once without a rerun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sync/remote_store.h"
#include "sync/tasks.h"

namespace tarnwick::sync {
namespace {

using namespace std::chrono_literals;

// Counts, per task name, how often it ran and at how many workers at most at once.
struct Recorder {
  // Guards runs only; the two counters are atomic and are changed without it.
  std::mutex mu;
  std::map<std::string, int> runs;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  void Enter(const std::string& name) {
    const int now = ++running;
    int seen = peak.load();
    // Raises peak without a lock. A failed exchange reloads seen, so the loop ends once this
    // thread has stored its value or another has stored one at least as high. With now at 2 and
    // peak at 1 it stores 2; if another worker got 3 in first, it stops.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mu);
    ++runs[name];
  }
  void Leave() { --running; }
};

// The tasks hold rec by reference, so it must outlive them, while name and outcome are copied. The
// outcome is told which attempt this is, counted from 1, so a test can fail the first run and let
// the rerun pass.
std::vector<workspaceSyncTask> Tasks(Recorder& rec, const std::vector<std::string>& names,
                                     std::function<core::Status(const std::string&, int)> outcome) {
  std::vector<workspaceSyncTask> out;
  for (const std::string& n : names) {
    out.push_back({n, [&rec, n, outcome](const core::Context&) -> core::Status {
                     rec.Enter(n);
                     int attempt;
                     {
                       std::lock_guard lock(rec.mu);
                       attempt = rec.runs[n];
                     }
                     // Keeps the task running long enough for others to overlap with it; otherwise
                     // peak could stay at 1 even with several workers.
                     std::this_thread::sleep_for(2ms);
                     auto st = outcome(n, attempt);
                     rec.Leave();
                     return st;
                   }});
  }
  return out;
}

TEST(SyncTasksTest, ABatchStartsNoMoreWorkersThanTasksAndRunsThemSideBySide) {
  // Each task waits until all three run at once: only three parallel workers finish it.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  std::vector<workspaceSyncTask> tasks;
  for (const char* name : {"a", "b", "c"}) {
    tasks.push_back({name, [&](const core::Context&) -> core::Status {
                       std::unique_lock lock(mu);
                       threads.insert(std::this_thread::get_id());
                       ++arrived;
                       cv.notify_all();
                       // The time limit turns missing parallelism into a failed task instead of a
                       // hang. arrived only grows, so a worker that wakes late still finds the
                       // condition true.
                       if (!cv.wait_for(lock, 5s, [&] { return arrived >= 3; })) return core::Fail("not side by side");
                       return {};
                     }});
  }
  auto r = runWorkspaceSyncTaskBatch(core::Context::Background(), tasks, 16);
  // In a batch result Err is an optional error, so false means success. The adaptive result's Err
  // is a status and reads the other way round.
  EXPECT_FALSE(r.Err) << r.Err->message;
  EXPECT_TRUE(r.Failed.empty());
  // Sixteen workers were allowed, yet three threads ran the three tasks, one each.
  EXPECT_EQ(threads.size(), 3u);
}

TEST(SyncTasksTest, ConcurrencyIsClampedAndATaskWithoutActionCountsAsDone) {
  // Zero and negative values mean the default of 4, and anything above 16 is cut to 16.
  EXPECT_EQ(clampWorkspaceSyncConcurrency(0), 4);
  EXPECT_EQ(clampWorkspaceSyncConcurrency(-3), 4);
  EXPECT_EQ(clampWorkspaceSyncConcurrency(99), 16);
  EXPECT_EQ(clampWorkspaceSyncConcurrency(5), 5);
  // A null action must be passed over rather than called. The requested 0 goes through the same
  // clamp, hence the 4 below.
  auto r = runWorkspaceSyncAdaptiveTasks(core::Context::Background(), {{"empty", nullptr}}, 0);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Concurrency, 4);
  EXPECT_EQ(r.Drops, 0);
}

TEST(SyncTasksTest, OnlyTheFailedTasksAreRerunAtHalfTheWorkers) {
  Recorder rec;
  auto tasks = Tasks(rec, {"A", "B", "C"}, [](const std::string& n, int attempt) -> core::Status {
    if (n == "B" && attempt == 1) return core::Fail("refused");
    return {};
  });
  auto r = runWorkspaceSyncAdaptiveTasks(core::Context::Background(), std::move(tasks), 4);
  ASSERT_TRUE(r.Err) << r.Err.error().message;
  EXPECT_EQ(r.Drops, 1);
  // The first batch is set to 4 workers. B fails, the level halves to 2 with one drop counted, and
  // B alone runs again. The result reports the level reached, not the number of threads the last
  // batch needed.
  EXPECT_EQ(r.Concurrency, 2);
  EXPECT_EQ(rec.runs["A"], 1);
  EXPECT_EQ(rec.runs["B"], 2);
  EXPECT_EQ(rec.runs["C"], 1);
}

TEST(SyncTasksTest, ATaskThatKeepsFailingIsTriedOncePerLevelDownToOneWorker) {
  // levels counts the halvings down to 1, start included: 4, 2, 1 makes three and 16, 8, 4, 2, 1
  // makes five. Starting at 1 leaves no lower level, so there is no rerun. Drops is one less than
  // levels because the first batch is not a drop.
  for (auto [start, levels] : {std::pair{4, 3}, std::pair{16, 5}, std::pair{1, 1}}) {
    SCOPED_TRACE(start);
    Recorder rec;
    auto tasks = Tasks(rec, {"x", "y"}, [](const std::string& n, int) { return core::Fail("bad checksum of " + n); });
    auto r = runWorkspaceSyncAdaptiveTasks(core::Context::Background(), std::move(tasks), start);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Concurrency, 1);
    EXPECT_EQ(r.Drops, levels - 1);
    EXPECT_EQ(rec.runs["x"], levels);
    EXPECT_EQ(rec.runs["y"], levels);
    // The text already names the task: no second prefix.
    EXPECT_TRUE(r.Err.error().message == "bad checksum of x" || r.Err.error().message == "bad checksum of y")
        << r.Err.error().message;
    // Two tasks never need more than two workers, and a start of 1 allows only one.
    EXPECT_LE(rec.peak.load(), std::min(start, 2));
  }
}

TEST(SyncTasksTest, TheFirstFailureIsNamedByItsTaskAndKeepsItsCause) {
  std::vector<workspaceSyncTask> tasks{
      {"data/tags/t.json", [](const core::Context&) -> core::Status { return core::Fail(errWorkspaceSyncRemoteNotFound()); }}};
  auto r = runWorkspaceSyncTaskBatch(core::Context::Background(), tasks, 1);
  ASSERT_TRUE(r.Err);
  // rfind with position 0 is a prefix test: the task's name must stand at the very front of the
  // message.
  EXPECT_EQ(r.Err->message.rfind("data/tags/t.json: ", 0), 0u) << r.Err->message;
  // The added name must not hide the cause, since callers tell a missing remote object from other
  // failures by it.
  EXPECT_TRUE(IsWorkspaceSyncRemoteNotFound(*r.Err));
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].Name, "data/tags/t.json");
}

TEST(SyncTasksTest, AnEndedContextFailsTheTasksNotStartedAndIsNotRerun) {
  const core::Context ctx = core::Context::Background().WithCancel();
  Recorder rec;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("t" + std::to_string(i));
  auto tasks = Tasks(rec, names, [&](const std::string& n, int) -> core::Status {
    // Cancels from inside a running task, while most of the 40 are still waiting to be handed out.
    if (n == "t3") ctx.Cancel();
    std::this_thread::sleep_for(5ms);
    return {};
  });
  auto r = runWorkspaceSyncAdaptiveTasks(ctx, std::move(tasks), 2);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(IsWorkspaceSyncCancelled(r.Err.error())) << r.Err.error().message;
  // A cancelled batch also has failed tasks, but they must not lead to a rerun at half the
  // workers, so the level stays at 2.
  EXPECT_EQ(r.Drops, 0);
  EXPECT_EQ(r.Concurrency, 2);
  // The unbuffered hand-over: at most one task per worker was taken after the cancel.
  EXPECT_LE(rec.runs.size(), 6u);
}

TEST(SyncTasksTest, ABatchOnAContextAlreadyEndedRunsNothing) {
  const core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  Recorder rec;
  auto tasks = Tasks(rec, {"a", "b", "c"}, [](const std::string&, int) -> core::Status { return {}; });
  auto r = runWorkspaceSyncTaskBatch(ctx, tasks, 4);
  ASSERT_TRUE(r.Err);
  // Tasks that did not start are still listed as failed, so the caller can see what was left
  // undone.
  EXPECT_EQ(r.Failed.size(), 3u);
  EXPECT_TRUE(rec.runs.empty());
}

}  // namespace
}  // namespace tarnwick::sync
