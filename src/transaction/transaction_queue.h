// The bounded first-in, first-out queue between the senders of transactions and the one
// worker, and the job that travels through it with its one-slot result queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "model/transaction.h"

namespace tarnwick::transaction {

// Where the worker leaves a job's result: exactly one slot, so putting never blocks.
class ResultSlot {
 public:
  ResultSlot() : state_(std::make_shared<State>()) {}
  // Stores the result unless one is there already.
  void Put(model::TransactionResult result);
  // Waits for the result, or until the context ends (nullopt then).
  std::optional<model::TransactionResult> WaitWithContext(const core::Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<model::TransactionResult> result;  // guarded by mu
    bool ctx_done = false;                           // guarded by mu
  };
  // Shared with cancellation callbacks, which may run after a wait has returned.
  std::shared_ptr<State> state_;
};

struct TransactionJob {
  // The sender's context: log meta for the worker's records; its end only stops the
  // sender's wait, never the job.
  core::Context Ctx;
  model::Transaction Tx;
  ResultSlot Resolve;
  std::chrono::steady_clock::time_point EnqueuedAt;
  // Set only on the job StopWorker queues: the worker ends when it reaches it, after every
  // job queued before.
  bool StopWorker = false;
};

class TransactionQueue {
 public:
  explicit TransactionQueue(std::size_t capacity);
  TransactionQueue(const TransactionQueue&) = delete;
  TransactionQueue& operator=(const TransactionQueue&) = delete;

  enum class PushOutcome { kQueued, kContextDone, kTimedOut };
  // Waits for a free slot for at most `timeout`, or until the context ends first.
  PushOutcome PushWithContext(const core::Context& ctx, std::shared_ptr<TransactionJob> job,
                              std::chrono::steady_clock::duration timeout);
  // Takes the oldest job, waiting while the queue is empty.
  std::shared_ptr<TransactionJob> Pop();

  // Jobs waiting (not counting one the worker is performing).
  std::size_t Depth() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;  // also woken when a sender's context ends
    std::deque<std::shared_ptr<TransactionJob>> jobs;  // guarded by mu
  };
  const std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::transaction
