// The engine both strategies move objects with: a batch of named tasks run by a bounded
// set of workers, and the adaptive loop that reruns only the failed tasks with half the
// workers until one batch succeeds, the context ends or one worker is left.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnwick::sync {

inline constexpr int kDefaultSyncConcurrency = 4;
inline constexpr int kMaxSyncConcurrency = 16;
// 0 or less gives the default, more than the ceiling gives the ceiling.
int clampWorkspaceSyncConcurrency(int64_t concurrency);

// One unit of transfer work. `Name` is the remote key it works on (for error texts); a
// task without an action counts as done.
struct workspaceSyncTask {
  std::string Name;
  std::function<core::Status(const core::Context&)> Run;
};

struct workspaceSyncBatchResult {
  std::vector<workspaceSyncTask> Failed;  // in the order the failures were recorded
  std::optional<core::Error> Err;         // the first failure recorded, named by its task
};
// Runs the tasks on min(tasks, concurrency) workers fed through an unbuffered hand-over:
// at most one task per worker is in flight. A task not yet started when the context ends
// fails with the context's error. Returns when every worker has stopped.
workspaceSyncBatchResult runWorkspaceSyncTaskBatch(const core::Context& ctx, const std::vector<workspaceSyncTask>& tasks,
                                                   int64_t concurrency);

struct workspaceSyncAdaptiveResult {
  int Concurrency = 0;  // the worker count of the last batch
  int Drops = 0;        // how many times a batch was rerun with halved concurrency
  core::Status Err;
};
// Batches at concurrency c, c/2, ... 1, each rerunning only the tasks the previous one
// failed. A cancelled context or an expired deadline stops at once, without a rerun.
workspaceSyncAdaptiveResult runWorkspaceSyncAdaptiveTasks(const core::Context& ctx, std::vector<workspaceSyncTask> tasks,
                                                          int64_t concurrency);

// True when the error is, or wraps, a cancelled context or an expired deadline.
bool IsWorkspaceSyncCancelled(const core::Error& e);

}  // namespace tarnwick::sync
