#include "http/worker_pool.h"

#include <thread>

namespace tarnwick::http {

WorkerPool::WorkerPool(std::chrono::seconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::Submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { Run(); }).detach();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    while (jobs_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tarnwick::http
