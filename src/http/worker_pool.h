#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnwick::http {

// Runs request handlers off the I/O threads. Handlers may block for a while (a queue, a
// child process), so the pool grows a thread whenever no idle one is there, up to a bound;
// beyond it jobs wait in order. Threads that stay idle for a while end again.
//
// A handler that lives as long as its client (an event stream) leaves the pool with
// LeaveCurrentPool(): it no longer counts against the bound, and its thread ends with it.
class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 256;

  explicit WorkerPool(std::chrono::seconds idle_timeout = std::chrono::seconds(30),
                      std::size_t max_threads = kDefaultMaxThreads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for every thread, so only a pool that was drained may be destroyed.
  ~WorkerPool();

  void Submit(std::function<void()> job);
  // Threads counted against the bound (idle ones included).
  std::size_t Threads() const;
  // Jobs that wait for a thread.
  std::size_t Waiting() const;

  // Called from inside a job: its thread stops counting against the bound of the pool
  // that runs it, and ends when the job returns. Does nothing outside a pool's job.
  static void LeaveCurrentPool();

  // Lets idle threads end at once and waits until every thread, those that left
  // included, has ended or the deadline passes; true when none is left. Jobs still
  // queued are run first. Later submissions run as before.
  bool Drain(std::chrono::steady_clock::time_point deadline);

  // The process-wide pool both listeners share (never destroyed, so that a thread still
  // running past shutdown never outlives it).
  static WorkerPool& Shared();

 private:
  void Run();
  void SpawnLocked();

  const std::chrono::seconds idle_timeout_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs arrive, or a drain starts
  std::condition_variable done_cv_;  // a thread ended
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  std::size_t threads_ = 0;                 // guarded by mu_: counted threads
  std::size_t left_ = 0;                    // guarded by mu_: threads that left the count
  bool draining_ = false;                   // guarded by mu_
};

}  // namespace tarnwick::http
