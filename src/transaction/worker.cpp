/*
 * Runs transactions one at a time on a detached thread fed by a process-wide queue. A sender wraps
 * its transaction in a job, pushes it and blocks on the job's result slot, which the loop fills
 * after performing the transaction. Stopping uses the same queue: a marker job travels behind the
 * earlier ones, and the loop ends when it pops it. A mutex-guarded flag records whether the thread
 * runs, and its condition variable tells the stopper that the flag was cleared.
 */
#include "transaction/worker.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "observability/logger.h"
#include "transaction/transaction_queue.h"

namespace tarnwick::transaction {

namespace {

using SteadyClock = std::chrono::steady_clock;

TransactionQueue& Queue() {
  // Allocated once and never destroyed, so the detached thread can still use it while the process
  // tears down its static objects.
  static auto* queue = new TransactionQueue(kQueueCapacity);
  return *queue;
}

model::TransactionResult failure(std::string error) {
  model::TransactionResult r;
  r.Error = std::move(error);
  return r;
}

std::string contextError(const core::Context& ctx) {
  auto err = ctx.Err();
  return err ? err->message : std::string("context canceled");
}

// The worker never stops: a failure nobody foresaw fails this one transaction only.
model::TransactionResult performGuarded(TransactionJob& job) {
  try {
    return performTransaction(job.Ctx, job.Tx);
  } catch (const std::exception& e) {
    observability::Error(job.Ctx, "async", "transaction.execute", "finish",
                         {{"resourceType", core::Json("transaction")},
                          {"resourceId", core::Json(job.Tx.DocID)},
                          {"error", core::Json(e.what())}},
                         "事务执行异常");
    return failure(std::string("transaction failed: ") + e.what());
  }
}

// Whether the worker thread runs; guarded by workerMutex(). The worker clears it on its
// way out.
std::mutex& workerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::condition_variable& workerEnded() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
bool g_worker_running = false;

void workerLoop() {
  observability::Info(core::Context::Background(), "async", "transaction.worker", "start",
                      {{"resourceType", core::Json("async_queue")},
                       {"resourceId", core::Json("transactions")}},
                      "事务工作队列已启动");
  for (;;) {
    std::shared_ptr<TransactionJob> job = Queue().Pop();
    if (job->StopWorker) {
      // Clearing the flag under the mutex keeps the wake-up from slipping between StopWorker's
      // check of the flag and its wait.
      std::lock_guard lock(workerMutex());
      g_worker_running = false;
      workerEnded().notify_all();
      return;
    }
    // Counts from before the push, so time spent waiting for a free slot is included.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        SteadyClock::now() - job->EnqueuedAt);
    observability::Info(job->Ctx, "async", "transaction.execute", "start",
                        {{"resourceType", core::Json("transaction")},
                         {"resourceId", core::Json(job->Tx.DocID)},
                         {"queueWaitMs", core::Json(static_cast<int64_t>(waited.count()))},
                         {"queueDepth", core::Json(static_cast<int64_t>(Queue().Depth()))},
                         {"operationCnt",
                          core::Json(static_cast<int64_t>(job->Tx.DoOperations.size()))}},
                        "事务开始执行");
    // The sender's cancellation is not consulted: a queued job is always performed.
    job->Resolve.Put(performGuarded(*job));
  }
}

}  // namespace

void StartWorker() {
  std::lock_guard lock(workerMutex());
  if (g_worker_running) return;
  // Set before the thread exists and under the lock, so a second call finds it true and starts no
  // second worker.
  g_worker_running = true;
  std::thread(workerLoop).detach();
}

bool StopWorker(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(workerMutex());
    if (!g_worker_running) return true;
  }
  // Its other fields stay at their defaults, since the loop returns on this job before reading
  // them.
  auto stop = std::make_shared<TransactionJob>();
  stop->StopWorker = true;
  const auto wait = deadline - SteadyClock::now();
  // One deadline covers both phases: the push gets the time that remains, and the wait below gets
  // what the push left. With the deadline already past, no marker is queued and the worker keeps
  // running.
  if (wait <= SteadyClock::duration::zero() ||
      Queue().PushWithContext(core::Context::Background(), stop, wait) !=
          TransactionQueue::PushOutcome::kQueued) {
    return false;
  }
  std::unique_lock lock(workerMutex());
  // False here means the marker is queued but not reached in time; the worker still ends once it
  // gets there, for instance after a long transaction.
  return workerEnded().wait_until(lock, deadline, [] { return !g_worker_running; });
}

model::TransactionResult EnqueueTransactionWithContext(const core::Context& ctx,
                                                       model::Transaction tx) {
  auto job = std::make_shared<TransactionJob>();
  job->Ctx = ctx;
  job->Tx = std::move(tx);
  job->EnqueuedAt = SteadyClock::now();

  // The depth is read before this job joins: 50 waiting jobs pass silently, 51 log the warning.
  // Other senders may change the depth before the push, so it serves the log and does not decide
  // whether the job is accepted.
  if (const std::size_t depth = Queue().Depth(); depth > kQueueBackpressureDepth) {
    observability::Warn(ctx, "async", "transaction.enqueue", "finish",
                        {{"resourceType", core::Json("async_queue")},
                         {"resourceId", core::Json("transactions")},
                         {"queueDepth", core::Json(static_cast<int64_t>(depth))},
                         {"reason", core::Json("queue_backpressure")}},
                        "事务队列积压较高");
  }
  // The queue gets its own shared pointer, so the job and its slot live on for the worker even
  // when this sender gives up and returns.
  switch (Queue().PushWithContext(ctx, job, kEnqueueTimeout)) {
    case TransactionQueue::PushOutcome::kQueued:
      break;
    case TransactionQueue::PushOutcome::kContextDone:
      return failure(contextError(ctx));
    case TransactionQueue::PushOutcome::kTimedOut:
      return failure("transaction queue is full");
  }
  if (auto result = job->Resolve.WaitWithContext(ctx)) return std::move(*result);
  // Reached when the context ended before a result arrived. The job is already queued by then, so
  // this failure does not mean that the transaction was left undone.
  return failure(contextError(ctx));
}

std::size_t QueueDepth() { return Queue().Depth(); }

std::size_t QueueCapacity() { return Queue().Capacity(); }

}  // namespace tarnwick::transaction
