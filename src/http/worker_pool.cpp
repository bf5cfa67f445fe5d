/*
 * Runs submitted jobs on detached threads that are started on demand and end when idle too long.
 * Submit queues a job and wakes or starts a thread; Run is the loop of each thread. The counters
 * and the queue are shared under mu_, while two thread-local variables tell LeaveCurrentPool which
 * pool it is called from.
 */
#include "http/worker_pool.h"

#include <thread>

namespace tarnwick::http {

namespace {

// The pool whose job this thread runs, and whether that job left the count.
thread_local WorkerPool* t_pool = nullptr;
thread_local bool t_left = false;

}  // namespace

WorkerPool::WorkerPool(std::chrono::seconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  draining_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0 && left_ == 0; });
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::SpawnLocked() {
  ++threads_;
  std::thread([this] { Run(); }).detach();
}

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // The queue already includes the new job, so this asks whether each waiting job has an idle
  // thread: with one idle and two queued, another thread is started.
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
  } else if (threads_ < max_threads_) {
    SpawnLocked();
  }
  // Otherwise the job waits for the next thread that finishes one.
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void WorkerPool::LeaveCurrentPool() {
  WorkerPool* pool = t_pool;
  if (!pool || t_left) return;
  t_left = true;
  std::lock_guard lock(pool->mu_);
  --pool->threads_;
  // Still counted here, so that Drain and the destructor wait for it.
  ++pool->left_;
  // Its place in the count is free again: a waiting job gets a thread now.
  if (pool->jobs_.size() > pool->idle_ && pool->threads_ < pool->max_threads_) pool->SpawnLocked();
}

bool WorkerPool::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  draining_ = true;
  cv_.notify_all();
  const bool done =
      done_cv_.wait_until(lock, deadline, [this] { return threads_ == 0 && left_ == 0; });
  draining_ = false;
  return done;
}

void WorkerPool::Run() {
  t_pool = this;
  std::unique_lock lock(mu_);
  while (true) {
    while (jobs_.empty()) {
      if (draining_) {
        --threads_;
        done_cv_.notify_all();
        return;
      }
      ++idle_;
      // The predicate is checked again after a timeout, so a job that arrives just then is still
      // run.
      bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || draining_; });
      --idle_;
      if (!woke) {
        --threads_;
        done_cv_.notify_all();
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
    if (t_left) {
      t_left = false;
      // threads_ was already lowered in LeaveCurrentPool.
      --left_;
      done_cv_.notify_all();
      return;
    }
  }
}

}  // namespace tarnwick::http
