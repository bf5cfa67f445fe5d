#pragma once

#include <atomic>
#include <cstdint>

#include "http/context.h"

namespace tarnwick::api {

// Process-wide request counters, changed only by atomic operations.
struct RequestCounters {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> since_last_read{0};  // reset by the diagnostics route
  std::atomic<int64_t> active{0};
};
RequestCounters& Counters();

void perfDiagnosticMiddleware(http::Context& c);

}  // namespace tarnwick::api
