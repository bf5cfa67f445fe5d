/*
 * Hands jobs from many senders to a consumer through a bounded queue, and hands each result back
 * through a one-slot holder. A sender pushes a job and then waits on that job's slot; the consumer
 * pops the job and puts the result. Both waits also end when the sender's context does, through a
 * callback that wakes the condition variable. The mutex, condition variables and data sit in a
 * shared state block that those callbacks co-own.
 */
#include "transaction/transaction_queue.h"

namespace tarnwick::transaction {

void ResultSlot::Put(model::TransactionResult result) {
  {
    std::lock_guard lock(state_->mu);
    // The first result wins; a second Put changes nothing and wakes nobody.
    if (state_->result) return;
    state_->result = std::move(result);
  }
  state_->cv.notify_all();
}

std::optional<model::TransactionResult> ResultSlot::WaitWithContext(
    const core::Context& ctx) const {
  // The callback captures this copy, so the mutex it locks outlives the slot itself.
  auto state = state_;
  const uint64_t cb = ctx.OnCancel([state] {
    {
      std::lock_guard lock(state->mu);
      state->ctx_done = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->result.has_value() || state->ctx_done; });
  std::optional<model::TransactionResult> out;
  // A result that is present is returned even when the context has ended too.
  if (state->result) out = *state->result;
  // Unlocked before the callback is removed, because a callback running at this moment needs the
  // same mutex to finish.
  lock.unlock();
  ctx.RemoveCallback(cb);
  return out;
}

TransactionQueue::TransactionQueue(std::size_t capacity)
    : capacity_(capacity), state_(std::make_shared<State>()) {}

TransactionQueue::PushOutcome TransactionQueue::PushWithContext(
    const core::Context& ctx, std::shared_ptr<TransactionJob> job,
    std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto state = state_;
  // Registered before the lock is taken: a context that has ended already runs the
  // callback right here.
  const uint64_t cb = ctx.OnCancel([state] {
    { std::lock_guard lock(state->mu); }  // orders the wake-up after the waiter's check
    state->not_full.notify_all();
  });
  PushOutcome outcome;
  {
    std::unique_lock lock(state->mu);
    for (;;) {
      // Checked before the free slot, so a sender whose context has ended queues nothing even when
      // there is room.
      if (ctx.Done()) {
        outcome = PushOutcome::kContextDone;
        break;
      }
      if (state->jobs.size() < capacity_) {
        state->jobs.push_back(std::move(job));
        outcome = PushOutcome::kQueued;
        break;
      }
      // A timeout counts only while the queue is still full and the context is live; otherwise the
      // loop runs again and queues the job or reports the ended context.
      if (state->not_full.wait_until(lock, deadline) == std::cv_status::timeout &&
          state->jobs.size() >= capacity_ && !ctx.Done()) {
        outcome = PushOutcome::kTimedOut;
        break;
      }
    }
  }
  ctx.RemoveCallback(cb);
  if (outcome == PushOutcome::kQueued) state->not_empty.notify_one();
  return outcome;
}

std::shared_ptr<TransactionJob> TransactionQueue::Pop() {
  std::shared_ptr<TransactionJob> job;
  {
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->jobs.empty(); });
    job = std::move(state_->jobs.front());
    state_->jobs.pop_front();
  }
  // Every waiter rechecks: one whose context has just ended must not swallow the wake-up.
  state_->not_full.notify_all();
  return job;
}

std::size_t TransactionQueue::Depth() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

}  // namespace tarnwick::transaction
