// Spreading independent pieces of work over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::core {

// Runs work(0..n-1), each index once, on the calling thread and up to `max_threads` - 1
// helpers, one thread for every `per_thread` items at least (so that a short list runs
// on the caller alone). An exception stops the rest and is thrown again once every thread
// has stopped.
template <class F>
void RunInParallel(std::size_t n, std::size_t per_thread, std::size_t max_threads, F&& work) {
  const std::size_t threads = std::min<std::size_t>(
      {n / std::max<std::size_t>(per_thread, 1), std::max(1u, std::thread::hardware_concurrency()), max_threads});
  if (threads <= 1) {
    for (std::size_t k = 0; k < n; ++k) work(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;  // the first exception
  auto run = [&] {
    try {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) work(k);
    } catch (...) {
      next = n;
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
  for (std::thread& t : helpers) t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tarnwick::core
