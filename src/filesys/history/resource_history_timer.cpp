#include "filesys/history/resource_history_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::filesys {

struct OneShotTimer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  bool fired = false;    // guarded by mu
};

std::shared_ptr<OneShotTimer> OneShotTimer::Start(std::chrono::nanoseconds delay,
                                                  std::function<void()> fn) {
  auto state = std::make_shared<State>();
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + delay;
  // The thread owns a share of the state, so a timer dropped by every holder still fires;
  // only Stop keeps it from running.
  std::thread([state, deadline, fn = std::move(fn)]() {
    {
      std::unique_lock lock(state->mu);
      if (state->cv.wait_until(lock, deadline, [&] { return state->stopped; })) return;
      state->fired = true;
    }
    fn();
  }).detach();
  return std::make_shared<OneShotTimer>(std::move(state));
}

bool OneShotTimer::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->fired || state_->stopped) return false;
  state_->stopped = true;
  state_->cv.notify_all();
  return true;
}

}  // namespace tarnwick::filesys
