// The page-indexing queue with a processor that records what it runs and can hold the
// worker inside a job, so that the heap's order, the de-duplication and the sessions can
// be watched.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pdfindex/task_queue.h"

namespace tarnwick::pdfindex {
namespace {

using namespace std::chrono_literals;

class RecordingProcessor : public PageProcessor {
 public:
  struct Run {
    std::string hash;
    int page;
    core::Context ctx;
  };
  core::Status ProcessPage(const core::Context& ctx, const std::string&, const std::filesystem::path&,
                           const std::string& hash, int page) override {
    std::unique_lock lock(mu);
    runs.push_back({hash, page, ctx});
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return {};
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits until `n` jobs have started; false on time-out.
  bool WaitRuns(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return runs.size() >= n; });
  }
  std::vector<int> Pages(const std::string& hash) {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (const auto& r : runs) {
      if (r.hash == hash) out.push_back(r.page);
    }
    return out;
  }
  Run At(std::size_t i) {
    std::lock_guard lock(mu);
    return runs.at(i);
  }

  std::mutex mu;
  std::condition_variable cv;  // bound to mu
  bool hold = false;           // guarded by mu
  std::vector<Run> runs;       // guarded by mu
};

class TaskQueueTest : public ::testing::Test {
 protected:
  // Parks the worker inside a job of another PDF so that what follows only waits.
  void ParkWorker() {
    proc_.Hold();
    queue_->Enqueue(core::Context::Background(), PageJob{"r", "/x.pdf", "park", 1, 0, 0});
    ASSERT_TRUE(proc_.WaitRuns(1));
  }
  // Lets every waiting job run; the worker is then idle.
  void Drain(std::size_t total) {
    proc_.Release();
    ASSERT_TRUE(proc_.WaitRuns(total));
    for (int i = 0; i < 500 && queue_->Depth() > 0; ++i) std::this_thread::sleep_for(2ms);
  }

  RecordingProcessor proc_;
  std::unique_ptr<TaskQueue> queue_ = NewTaskQueue(proc_);
};

TEST(PriorityPages, OrderAroundThePage) {
  struct Case {
    int page, count;
    bool fill;
    int limit;
    std::vector<int> want;
  } cases[] = {
      {5, 10, false, 0, {5, 4, 6, 3, 7}},
      {1, 10, false, 0, {1, 2, 3}},
      {0, 10, false, 0, {1, 2, 3}},
      {-4, 10, false, 0, {1, 2, 3}},
      {20, 10, false, 0, {}},
      {20, 10, true, 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {5, 10, true, 24, {5, 4, 6, 3, 7, 1, 2, 8, 9, 10}},
      {5, 10, true, 3, {5, 4, 6}},
      {10, 10, false, 0, {10, 9, 8}},
      {1, 0, true, 24, {}},
      {std::numeric_limits<int>::max(), 3, false, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priorityPagesLimited(c.page, c.count, c.fill, c.limit), c.want)
        << c.page << " of " << c.count << " fill " << c.fill << " limit " << c.limit;
  }
}

TEST_F(TaskQueueTest, OpenQueuesThePageAndItsNeighboursBestFirst) {
  ParkWorker();
  queue_->OpenPDF("r", "/a.pdf", "a", 5, 10);
  EXPECT_EQ(queue_->Depth(), 5u);
  Drain(6);
  EXPECT_EQ(proc_.Pages("a"), (std::vector<int>{5, 4, 6, 3, 7}));
}

TEST_F(TaskQueueTest, AWaitingPageKeepsItsPlaceAndEqualPrioritiesRunInArrivalOrder) {
  ParkWorker();
  queue_->Enqueue(core::Context::Background(), PageJob{"r", "/a.pdf", "a", 9, 3, 0});
  queue_->Enqueue(core::Context::Background(), PageJob{"r", "/a.pdf", "a", 8, 3, 0});
  // Offered again at a better priority: nothing changes, yet the batch lists it.
  const auto offered = queue_->SchedulePDFBatch("r", "/a.pdf", "a", 9, 10, 2);
  EXPECT_EQ(offered, (std::vector<int>{9, 8}));
  EXPECT_EQ(queue_->Depth(), 2u);
  // Dropped: no page, no hash, a cancelled context.
  auto gone = core::Context::Background().WithCancel();
  gone.Cancel();
  queue_->Enqueue(gone, PageJob{"r", "/a.pdf", "a", 1, 0, 0});
  queue_->Enqueue(core::Context::Background(), PageJob{"r", "/a.pdf", "a", 0, 0, 0});
  queue_->Enqueue(core::Context::Background(), PageJob{"r", "/a.pdf", "", 1, 0, 0});
  EXPECT_EQ(queue_->Depth(), 2u);
  Drain(3);
  EXPECT_EQ(proc_.Pages("a"), (std::vector<int>{9, 8}));
}

TEST_F(TaskQueueTest, CancelDropsThePDFsJobsAndEndsItsRunningPage) {
  proc_.Hold();
  queue_->OpenPDF("r", "/a.pdf", "a", 1, 10);
  ASSERT_TRUE(proc_.WaitRuns(1));
  const auto running = proc_.At(0);
  ASSERT_EQ(running.page, 1);
  EXPECT_FALSE(running.ctx.Done());
  queue_->OpenPDF("r", "/b.pdf", "b", 1, 2);
  EXPECT_EQ(queue_->Depth(), 4u);  // a: 2, 3; b: 1, 2

  queue_->Cancel("a");
  EXPECT_TRUE(running.ctx.Done());
  EXPECT_EQ(queue_->Depth(), 2u);
  Drain(3);
  EXPECT_EQ(proc_.Pages("a"), (std::vector<int>{1}));
  EXPECT_EQ(proc_.Pages("b"), (std::vector<int>{1, 2}));

  // A later batch opens a new session, which runs.
  proc_.Hold();
  queue_->SchedulePDFBatch("r", "/a.pdf", "a", 2, 2, 0);
  ASSERT_TRUE(proc_.WaitRuns(4));
  EXPECT_FALSE(proc_.At(3).ctx.Done());
  Drain(5);
  EXPECT_EQ(proc_.Pages("a"), (std::vector<int>{1, 2, 1}));
}

TEST_F(TaskQueueTest, ReopeningReplacesTheSessionAndWaitingPagesRunUnderTheNewOne) {
  proc_.Hold();
  queue_->OpenPDF("r", "/a.pdf", "a", 5, 10);
  ASSERT_TRUE(proc_.WaitRuns(1));
  const auto first = proc_.At(0);
  // A read's job carries the background context, yet runs under the session.
  queue_->Enqueue(core::Context::Background(), PageJob{"r", "/a.pdf", "a", 9, 0, 0});

  queue_->OpenPDF("r", "/a.pdf", "a", 8, 10);
  EXPECT_TRUE(first.ctx.Done());
  // 4, 6, 3, 7 and 9 were waiting; 8 and 10 are new (9, 6, 7 already wait).
  EXPECT_EQ(queue_->Depth(), 7u);
  Drain(8);
  // 9 (priority 0, admitted before 8) leads; the old priorities keep their places and
  // 10, new at priority 4, comes after 7, waiting at 4 since the first opening.
  EXPECT_EQ(proc_.Pages("a"), (std::vector<int>{5, 9, 8, 4, 6, 3, 7, 10}));
  for (std::size_t i = 1; i < 8; ++i) EXPECT_FALSE(proc_.At(i).ctx.Done()) << i;
}

TEST(TaskQueueDepth, NoQueueIsEmpty) { EXPECT_EQ(Depth(nullptr), 0u); }

}  // namespace
}  // namespace tarnwick::pdfindex
