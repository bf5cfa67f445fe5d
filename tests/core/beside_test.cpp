// Work run beside the caller: every task gets a thread of its own while the others run,
// threads are reused, and a task's failure reaches the caller through its future.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/beside.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;

// True once `n` tasks are inside at once, waiting at most a few seconds.
bool AllInsideAtOnce(std::atomic<int>& inside, int n) {
  inside.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (inside.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(RunBesideTest, TasksThatWaitForEachOtherAllRunAtOnceRoundAfterRound) {
  // A task queued behind another on a busy thread would never meet it. Rounds of growing
  // and shrinking width reuse the threads that earlier rounds left waiting.
  for (int width : {2, 3, 1, 4, 2, 2, 5, 3}) {
    std::atomic<int> inside{0};
    std::vector<std::future<void>> tasks;
    std::vector<char> met(static_cast<std::size_t>(width), 0);
    for (int i = 0; i < width; ++i) {
      tasks.push_back(RunBeside([&, i] { met[static_cast<std::size_t>(i)] = AllInsideAtOnce(inside, width); }));
    }
    for (auto& t : tasks) t.get();
    for (int i = 0; i < width; ++i) EXPECT_TRUE(met[static_cast<std::size_t>(i)]) << "width " << width << " task " << i;
  }
}

TEST(RunBesideTest, AFailureReachesTheCallerAndTheThreadGoesOn) {
  auto failed = RunBeside([] { throw std::runtime_error("no"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  std::atomic<bool> ran{false};
  RunBeside([&] { ran = true; }).get();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnwick::core
