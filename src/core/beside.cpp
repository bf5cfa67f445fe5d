#include "core/beside.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::core {

namespace {

// As many threads as were ever busy at once; an idle one takes the next task.
class BesideThreads {
 public:
  std::future<void> Run(std::function<void()> fn) {
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    std::unique_lock lock(mu_);
    if (idle_ == 0) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        lock.unlock();
        task();
        return done;
      }
    } else {
      --idle_;
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    cv_.notify_one();
    return done;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      std::packaged_task<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;  // guarded by mu_
  int idle_ = 0;                                  // guarded by mu_: threads waiting for a task
};

}  // namespace

std::future<void> RunBeside(std::function<void()> fn) {
  static auto* threads = new BesideThreads;  // never destroyed: its threads outlive exit
  return threads->Run(std::move(fn));
}

}  // namespace tarnwick::core
