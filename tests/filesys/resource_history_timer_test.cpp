#include "filesys/history/resource_history_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::filesys {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, for at most five seconds.
template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(OneShotTimerTest, TimersFireInDeadlineOrderUnlessStopped) {
  std::mutex mu;
  std::vector<int> fired;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
    };
  };
  // Started out of order; the one stopped never runs; the dropped handle still fires.
  auto late = OneShotTimer::Start(120ms, note(3));
  auto stopped = OneShotTimer::Start(60ms, note(99));
  OneShotTimer::Start(80ms, note(2));
  auto first = OneShotTimer::Start(0ms, note(1));
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return fired.size() >= 3;
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(first->Stop());  // already fired
}

TEST(OneShotTimerTest, AFunctionMayStartAndStopTimers) {
  // The throttle restarts a resource's timer from inside another timer's flush.
  std::atomic<bool> inner{false};
  std::shared_ptr<OneShotTimer> other = OneShotTimer::Start(10s, [] {});
  auto outer = OneShotTimer::Start(0ms, [&] {
    EXPECT_TRUE(other->Stop());
    OneShotTimer::Start(0ms, [&] { inner = true; });
  });
  EXPECT_TRUE(waitFor([&] { return inner.load(); }));
}

}  // namespace
}  // namespace tarnwick::filesys
