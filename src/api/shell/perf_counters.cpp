/*
 * Counts a request on entry and takes it off the active count when the handlers behind it return
 * or throw.
 */
#include "api/shell/perf_counters.h"

namespace tarnwick::api {

RequestCounters& Counters() {
  // Never deleted, so it stays usable during exit.
  static auto* counters = new RequestCounters();
  return *counters;
}

void perfDiagnosticMiddleware(http::Context& c) {
  auto& k = Counters();
  k.total.fetch_add(1, std::memory_order_relaxed);
  k.since_last_read.fetch_add(1, std::memory_order_relaxed);
  k.active.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    RequestCounters& k;
    ~Done() { k.active.fetch_sub(1, std::memory_order_relaxed); }
  } done{k};
  c.Next();
}

}  // namespace tarnwick::api
