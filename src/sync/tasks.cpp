/*
 * Runs transfer tasks on a short-lived pool of threads and retries the failures with fewer of
 * them. The calling thread feeds tasks one by one through a single slot, workers take and run
 * them, and either side records failures in the shared result. The adaptive loop feeds each
 * batch's failed tasks into the next, so a task's action may run several times and must bear that.
 */
#include "sync/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick::sync {

int clampWorkspaceSyncConcurrency(int64_t concurrency) {
  if (concurrency <= 0) return kDefaultSyncConcurrency;
  // The minimum is taken in 64 bits, so a huge setting cannot overflow the cast: 0 gives 4, 7
  // stays 7, 40 gives 16.
  return static_cast<int>(std::min<int64_t>(concurrency, kMaxSyncConcurrency));
}

bool IsWorkspaceSyncCancelled(const core::Error& e) { return e.Has(core::kCancelled) || e.Has(core::kDeadline); }

workspaceSyncBatchResult runWorkspaceSyncTaskBatch(const core::Context& ctx, const std::vector<workspaceSyncTask>& tasks,
                                                   int64_t concurrency) {
  workspaceSyncBatchResult out;
  if (tasks.empty()) return out;
  // Three tasks at concurrency 16 start three threads; the early return above ensures at least
  // one.
  const int workers = std::min<int>(clampWorkspaceSyncConcurrency(concurrency), static_cast<int>(tasks.size()));

  std::mutex failed_mu;  // guards out
  // Called from the feeder and the workers alike. Each failure is kept for a rerun, but only the
  // first sets the batch error, and the task's name is added only when the message lacks it.
  const auto record = [&](const workspaceSyncTask& t, std::optional<core::Error> err) {
    std::lock_guard lock(failed_mu);
    out.Failed.push_back(t);
    if (out.Err) return;
    if (!err) {
      out.Err = core::MakeError("同步任务失败：" + t.Name);
    } else if (!t.Name.empty() && err->message.find(t.Name) == std::string::npos) {
      out.Err = core::Wrap(*err, t.Name);
    } else {
      out.Err = std::move(*err);
    }
  };

  // The hand-over: one slot, filled by the feeder and emptied by the worker that takes it,
  // so that no task waits in a buffer once the context ends. Shared with the cancel
  // callback, which may still run after this batch has removed it.
  struct HandOver {
    std::mutex mu;
    std::condition_variable cv;
    const workspaceSyncTask* slot = nullptr;  // guarded by mu
    bool closed = false;                      // guarded by mu
    bool ended = false;                       // guarded by mu: the context ended
  };
  const auto h = std::make_shared<HandOver>();
  // Setting the flag under the mutex keeps the feeder from missing the wake-up between testing its
  // condition and going to sleep.
  const uint64_t cb = ctx.OnCancel([h] {
    std::lock_guard lock(h->mu);
    h->ended = true;
    h->cv.notify_all();
  });
  std::mutex& mu = h->mu;
  std::condition_variable& cv = h->cv;
  const workspaceSyncTask*& slot = h->slot;
  bool& closed = h->closed;
  const bool& ended = h->ended;

  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        const workspaceSyncTask* t = nullptr;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return slot != nullptr || closed; });
          // An empty slot here means the batch is closed; a filled one is still served after
          // closing.
          if (slot == nullptr) return;
          t = std::exchange(slot, nullptr);
          // Feeder and workers wait on the same condition variable, so waking just one could rouse
          // an idle worker and leave the feeder asleep.
          cv.notify_all();
        }
        if (ctx.Done()) {
          record(*t, ctx.Err());
          continue;
        }
        if (!t->Run) continue;
        // Runs outside the hand-over lock, so actions of different tasks overlap and must guard
        // what they share.
        if (auto st = t->Run(ctx); !st) record(*t, st.error());
      }
    });
  }

  for (const workspaceSyncTask& t : tasks) {
    if (ctx.Done()) {
      record(t, ctx.Err());
      continue;
    }
    std::unique_lock lock(mu);
    slot = &t;
    cv.notify_all();
    cv.wait(lock, [&] { return slot == nullptr || ended; });
    // Tests the slot, not `ended`: if a worker took the task at the last moment, that worker
    // reports it, so it is never recorded twice.
    if (slot != nullptr) {  // the context ended before a worker took it
      slot = nullptr;
      lock.unlock();
      record(t, ctx.Err());
    }
  }
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // The workers use this function's locals by reference, so they must be joined before `out` is
  // returned.
  for (std::thread& th : pool) th.join();
  ctx.RemoveCallback(cb);
  return out;
}

workspaceSyncAdaptiveResult runWorkspaceSyncAdaptiveTasks(const core::Context& ctx, std::vector<workspaceSyncTask> tasks,
                                                          int64_t concurrency) {
  workspaceSyncAdaptiveResult r;
  r.Concurrency = clampWorkspaceSyncConcurrency(concurrency);
  if (tasks.empty()) return r;
  for (;;) {
    workspaceSyncBatchResult batch = runWorkspaceSyncTaskBatch(ctx, tasks, r.Concurrency);
    if (!batch.Err) return r;
    // Judged by the first recorded error alone.
    if (IsWorkspaceSyncCancelled(*batch.Err) || r.Concurrency <= 1) {
      r.Err = core::Fail(std::move(*batch.Err));
      return r;
    }
    tasks = std::move(batch.Failed);
    ++r.Drops;
    // From 16 the batches run at 16, 8, 4, 2 and 1, so at most four drops; a failure at one worker
    // ends the loop with its error.
    r.Concurrency /= 2;
  }
}

}  // namespace tarnwick::sync
