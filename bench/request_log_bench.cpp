// The request log at full speed: 8 threads each log a request's start and finish lines
// (in a batch, as the middleware does for an inline route) as fast as they can, to
// standard output redirected to a file and to the rotating log file of the default size,
// so that the files move and old ones are deleted while the threads log. Reports the
// time a thread spent logging one request: p99, p99.9 and the worst, in microseconds.
// A stall of the writer (a slow delete, the kernel throttling its dirty pages) shows in
// the tail when the loggers have to wait for it.
//
// Unpaced, the threads outrun the one writer and measure its throughput. Paced (the
// second argument, requests per second across all threads; the HTTP load bench's rate
// on a quiet machine is about 150k), the writer keeps up on average, and the tail shows
// only the stalls.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "observability/logger.h"

namespace {

namespace fs = std::filesystem;
namespace obs = tarnwick::observability;
using obs::FieldView;

void LogOneRequest(const tarnwick::core::Context& ctx, int64_t n) {
  obs::LineBatch batch;
  const std::string_view route = "/api/workspace/events/version";
  const FieldView start[] = {
      {"resourceType", std::string_view("http")}, {"resourceId", route},
      {"method", std::string_view("GET")},        {"path", route},
      {"route", route},                           {"query", std::string_view("")},
      {"userAgent", std::string_view("")},        {"remoteAddr", std::string_view("127.0.0.1")},
  };
  obs::LogViews(ctx, "info", "api", "http.request", start, "start", "HTTP 请求开始");
  const FieldView finish[] = {
      {"resourceType", std::string_view("http")},
      {"resourceId", route},
      {"durationMs", std::chrono::nanoseconds(20000 + n % 7)},
      {"statusCode", int64_t{200}},
      {"method", std::string_view("GET")},
      {"path", route},
      {"route", route},
      {"responseSize", int64_t{24}},
      {"success", true},
  };
  obs::LogViews(ctx, "info", "api", "http.request", finish, "finish",
                "GET /api/workspace/events/version -> 200");
}

void BM_RequestLogTail(benchmark::State& state) {
  const int threads_n = static_cast<int>(state.range(1));
  const int per_thread = static_cast<int>(state.range(0));
  const int64_t rate = state.range(2);
  // The gap between one thread's requests when paced.
  const auto gap = std::chrono::nanoseconds(rate > 0 ? 1'000'000'000LL * threads_n / rate : 0);
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-request-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);

  std::vector<int64_t> all;
  for (auto _ : state) {
    if (!obs::Init({"bench", "v1", dir / "logs", 0})) {
      state.SkipWithError("logger init failed");
      break;
    }
    std::vector<std::vector<int64_t>> took(static_cast<std::size_t>(threads_n));
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      threads.emplace_back([&, t] {
        const auto ctx = tarnwick::core::Context::Background();
        took[t].reserve(static_cast<std::size_t>(per_thread));
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < per_thread; ++i) {
          if (gap.count() > 0) {
            // A stalled call is not made up for by a burst afterwards.
            next = std::max(next + gap, std::chrono::steady_clock::now() - 10 * gap);
            while (std::chrono::steady_clock::now() < next) {
            }
          }
          const auto t0 = std::chrono::steady_clock::now();
          LogOneRequest(ctx, i);
          took[t].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    (void)obs::Close();
    for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  }

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return static_cast<double>(all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]) / 1000.0;
  };
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
// 800000 requests: about 1 GB of lines to each destination, some twenty moves to a new
// log file, each deleting an old one of 50 MiB once five are there. Arguments: requests
// per thread, threads, requests per second (0: as fast as they go).
BENCHMARK(BM_RequestLogTail)
    ->Args({100000, 8, 0})
    ->Args({200000, 4, 150000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
