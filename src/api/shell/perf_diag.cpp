#include "api/shell/perf_diag.h"

#include <malloc.h>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count of live heap bytes (its interface header is not
// always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "api/shell/perf_counters.h"
#include "api/shell/routes.h"
#include "core/time_format.h"
#include "runtimeflags/flags.h"
#include "transaction/worker.h"

namespace {

// Live operator-new allocations of the process, kept per thread so that counting costs
// an allocation no locked instruction: each thread adds to its own counter with a plain
// load and store (atomic only so that the diagnostics may read it meanwhile), and a free
// on another thread than the allocation's simply counts down there. Readers sum every
// thread's counter with what ended threads left behind. A read may be off by
// allocations in flight.
struct ThreadCount {
  std::atomic<int64_t> live{0};
  ThreadCount* next = nullptr;  // guarded by g_threads_mu
  ThreadCount* prev = nullptr;  // guarded by g_threads_mu
  bool linked = false;          // owner thread only
  ~ThreadCount();
};

// std::mutex never allocates, so operator new may take it (once per thread).
std::mutex g_threads_mu;
ThreadCount* g_threads = nullptr;        // guarded by g_threads_mu
std::atomic<int64_t> g_ended_threads{0};  // the balance of threads that ended
thread_local ThreadCount t_count;
thread_local bool t_count_gone = false;  // set once t_count was destroyed

ThreadCount::~ThreadCount() {
  std::lock_guard lock(g_threads_mu);
  t_count_gone = true;
  if (!linked) return;
  g_ended_threads.fetch_add(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (prev) prev->next = next;
  else g_threads = next;
  if (next) next->prev = prev;
}

void CountLive(int64_t delta) {
  // Allocations made while the thread's own storage is torn down go to the shared sum.
  if (t_count_gone) {
    g_ended_threads.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  ThreadCount& c = t_count;
  if (!c.linked) {
    std::lock_guard lock(g_threads_mu);
    c.linked = true;
    c.next = g_threads;
    if (g_threads) g_threads->prev = &c;
    g_threads = &c;
  }
  c.live.store(c.live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

int64_t LiveObjects() {
  std::lock_guard lock(g_threads_mu);
  int64_t total = g_ended_threads.load(std::memory_order_relaxed);
  for (const ThreadCount* c = g_threads; c; c = c->next) total += c->live.load(std::memory_order_relaxed);
  return total;
}

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) CountLive(1);
  return p;
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t al) {
  void* p = nullptr;
  std::size_t a = static_cast<std::size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  if (::posix_memalign(&p, a, n == 0 ? 1 : n) != 0) return nullptr;
  CountLive(1);
  return p;
}

void countedFree(void* p) noexcept {
  if (!p) return;
  CountLive(-1);
  std::free(p);
}

void* allocOrThrow(std::size_t n) {
  for (;;) {
    if (void* p = countedAlloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* alignedAllocOrThrow(std::size_t n, std::align_val_t al) {
  for (;;) {
    if (void* p = countedAlignedAlloc(n, al)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

// The replaceable global allocation functions, counting live objects for "heapObjects".
void* operator new(std::size_t n) { return allocOrThrow(n); }
void* operator new[](std::size_t n) { return allocOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t al) { return alignedAllocOrThrow(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return alignedAllocOrThrow(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return countedAlignedAlloc(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return countedAlignedAlloc(n, al);
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  countedFree(p);
}

namespace tarnwick::api {

namespace {

// Nanoseconds since the Unix epoch of the previous diagnostics read; 0 before the first.
std::atomic<int64_t> g_last_read_ns{0};
// The system has no workspace watcher: nothing raises these, and both read 0.
std::atomic<uint64_t> g_watcher_total_events{0};
std::atomic<uint64_t> g_watcher_events_since_read{0};

int64_t processThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

RuntimeFigures ReadRuntimeFigures() {
  RuntimeFigures f;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator stands in for malloc's, whose figures then read 0.
  f.heap_bytes = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 mi = ::mallinfo2();
  f.heap_bytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
  f.heap_objects = LiveObjects();
  f.threads = processThreads();
  return f;
}

core::Json PerfDiagSnapshot() {
  const RuntimeFigures rt = ReadRuntimeFigures();
  const core::TimePoint now = core::Now();
  const int64_t now_ns = core::UnixNanos(now);
  const int64_t prev_ns = g_last_read_ns.exchange(now_ns);
  int64_t interval_ms = 0;
  if (prev_ns > 0) interval_ms = (now_ns - prev_ns) / 1'000'000;

  RequestCounters& k = Counters();
  core::Json flags = core::Json::object();
  for (const auto& [name, on] : runtimeflags::Snapshot()) flags[name] = on;

  const auto& text_index = Services().text_index;
  core::Json j = core::Json::object();
  j["ok"] = true;
  j["at"] = core::FormatRFC3339Nano(now);
  j["flags"] = std::move(flags);
  j["api"] = {
      {"intervalMs", interval_ms},
      {"requestsLast5s", k.since_last_read.exchange(0)},
      {"totalRequests", k.total.load()},
      {"activeRequests", k.active.load()},
  };
  j["watcher"] = {
      {"eventsLast5s", g_watcher_events_since_read.exchange(0)},
      {"totalEvents", g_watcher_total_events.load()},
  };
  j["queues"] = {
      {"transactionDepth", transaction::QueueDepth()},
      {"transactionCapacity", transaction::QueueCapacity()},
      {"pdfIndexDepth", text_index ? text_index->Depth() : 0},
  };
  j["runtime"] = {
      {"goroutines", rt.threads},
      {"heapAlloc", rt.heap_bytes},
      {"heapObjects", rt.heap_objects},
  };
  return j;
}

void handlePerfDiag(http::Context& c) { c.JSON(200, PerfDiagSnapshot()); }

}  // namespace tarnwick::api
