// GET /api/perf/diag: one snapshot of the process for a polling client: request counters
// since the previous poll, queue depths, the environment flags and runtime figures.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::api {

void handlePerfDiag(http::Context& c);

// The figures of "runtime". The system has no lightweight tasks of its own, so the
// nearest equivalents from Linux stand in:
// - "goroutines": the threads of the process ("Threads:" of /proc/self/status);
// - "heapAlloc": bytes of live malloc allocations (mallinfo2 uordblks + hblkhd, so that
//   large mmapped blocks count too);
// - "heapObjects": live allocations made through operator new (counted by this module's
//   replacement of the global operator new and delete); allocations made with malloc
//   directly by C libraries (SQLite, ICU) are not objects in this count.
struct RuntimeFigures {
  int64_t threads = 0;
  int64_t heap_bytes = 0;
  int64_t heap_objects = 0;
};
RuntimeFigures ReadRuntimeFigures();

// The diagnostics body as the route answers it (reads and resets the since-last-read
// counters and the previous-read time).
core::Json PerfDiagSnapshot();

}  // namespace tarnwick::api
