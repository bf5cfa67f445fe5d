#include "filesys/history/resource_history_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick::filesys {

struct OneShotTimer::State {
  std::function<void()> fn;  // moved out by the timer thread when it fires
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  bool fired = false;    // guarded by mu
};

namespace {

// One thread serves every timer: a throttled save restarts its resource's timer, and a
// thread started and woken for each save cost more than the save's own small writes.
// Timers that come due together run one after another, in the order of their deadlines.
class TimerThread {
 public:
  void Add(std::chrono::steady_clock::time_point deadline, std::shared_ptr<OneShotTimer::State> state) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(deadline, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

  // A stopped timer leaves the queue at once, so its function and what it holds go too.
  void Forget(const OneShotTimer::State* state) {
    std::lock_guard lock(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second.get() == state) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      // A copy: the wait reads its deadline again after waking, and a Stop meanwhile may
      // have erased the entry that holds it.
      const std::chrono::steady_clock::time_point deadline = first->first;
      if (std::chrono::steady_clock::now() < deadline) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      std::shared_ptr<OneShotTimer::State> state = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      std::function<void()> fn;
      {
        std::lock_guard l(state->mu);
        if (!state->stopped) {
          state->fired = true;
          fn = std::move(state->fn);
        }
      }
      // Run without the queue's lock: the function may start or stop timers itself.
      if (fn) fn();
      fn = nullptr;
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<OneShotTimer::State>> due_;
  bool started_ = false;
};

TimerThread& timerThread() {
  // Never destroyed: the detached thread may outlive static destruction at exit.
  static TimerThread* t = new TimerThread();
  return *t;
}

}  // namespace

std::shared_ptr<OneShotTimer> OneShotTimer::Start(std::chrono::nanoseconds delay,
                                                  std::function<void()> fn) {
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  // The queue owns a share of the state, so a timer dropped by every holder still fires;
  // only Stop keeps it from running.
  timerThread().Add(deadline, state);
  return std::make_shared<OneShotTimer>(std::move(state));
}

bool OneShotTimer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired || state_->stopped) return false;
    state_->stopped = true;
  }
  timerThread().Forget(state_.get());
  return true;
}

}  // namespace tarnwick::filesys
