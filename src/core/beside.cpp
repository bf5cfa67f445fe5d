#include "core/beside.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/lock_order.h"

namespace tarnwick::core {

namespace {

// About as many threads as ever had work at once: a task that no waiting thread is free
// for gets a new thread.
class BesideThreads {
 public:
  std::future<void> Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    // Each queued task has a waiting thread coming for it.
    if (waiting_ <= queue_.size()) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        lock.unlock();
        std::packaged_task<void()> here(std::move(fn));
        std::future<void> done = here.get_future();
        here();
        return done;
      }
    }
    if constexpr (kLockOrderChecks) {
      // The caller waits for the task under the locks it holds: they travel with it.
      fn = [held = lock_order::HeldByThisThread(), fn = std::move(fn)] {
        lock_order::Carry carry(held);
        fn();
      };
    }
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    queue_.push_back(std::move(task));
    lock.unlock();
    cv_.notify_one();
    return done;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++waiting_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --waiting_;
      std::packaged_task<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;  // guarded by mu_
  std::size_t waiting_ = 0;                       // guarded by mu_: threads waiting for a task
};

}  // namespace

std::future<void> RunBeside(std::function<void()> fn) {
  static auto* threads = new BesideThreads;  // never destroyed: its threads outlive exit
  return threads->Run(std::move(fn));
}

}  // namespace tarnwick::core
