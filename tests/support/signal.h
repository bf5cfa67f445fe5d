// A counting signal between a test and the fake servers it runs, with bounded waits so
// that a broken test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwick::testing {

class Signal {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // True once Fire has been called at least `n` times.
  bool WaitFor(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ >= n; });
  }
  bool WaitFor(std::chrono::milliseconds d) { return WaitFor(1, d); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace tarnwick::testing
