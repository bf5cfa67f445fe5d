#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnwick::http {

// Runs request handlers off the I/O threads. Handlers may block for long (a queue, a
// child process, an event stream), so the pool grows a thread whenever no idle one is
// there, and threads that stay idle for a while end again.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idle_timeout = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  std::size_t Threads() const;

  // The process-wide pool both listeners share (never destroyed, so that detached
  // workers never outlive it).
  static WorkerPool& Shared();

 private:
  void Run();

  const std::chrono::seconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  std::size_t threads_ = 0;                 // guarded by mu_
};

}  // namespace tarnwick::http
