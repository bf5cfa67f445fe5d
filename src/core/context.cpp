#include "core/context.h"

#include <map>
#include <set>
#include <thread>
#include <unordered_map>

namespace tarnwick::core {

using Deadline = Context::Deadline;
using SteadyClock = std::chrono::steady_clock;

struct Context::State {
  // The background context cannot be cancelled, and its children do not register with
  // it (that would collect every request's context in one list).
  bool cancellable = true;
  std::optional<Deadline> deadline;  // fixed before the state is shared
  // Keeps an ancestor with a deadline alive so that its timer still reaches us.
  std::shared_ptr<State> parent;     // fixed before the state is shared
  uint64_t id_in_parent = 0;         // fixed before the state is shared

  std::mutex mu;
  std::condition_variable cv;  // notified once, when done becomes true
  bool done = false;                                     // guarded by mu
  std::optional<Error> err;                              // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;   // guarded by mu
  std::map<uint64_t, std::weak_ptr<State>> children;     // guarded by mu
  uint64_t next_id = 1;                                  // guarded by mu
  uint64_t timer_id = 0;                                 // guarded by mu

  ~State();
  void CancelWith(const Error& reason);
  // Cancels with the deadline error once the deadline has passed; true when done.
  bool CheckDone();
};

namespace {

Error DeadlineError() {
  return MakeError("context deadline exceeded", std::string(kDeadline));
}

// The one process-wide timer: fires the deadlines of all contexts in time order.
class Timer {
 public:
  static Timer& Get() {
    // Never destroyed: the thread may still be waiting while the process exits.
    static Timer* timer = new Timer;
    return *timer;
  }

  uint64_t Add(Deadline when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    const bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, id);
    entries_.emplace(id, std::move(state));
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id, Deadline when) {
    std::lock_guard lock(mu_);
    queue_.erase({when, id});
    entries_.erase(id);
  }

 private:
  Timer() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto [when, id] = *queue_.begin();
      if (SteadyClock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = entries_.find(id);
      std::weak_ptr<Context::State> weak = std::move(it->second);
      entries_.erase(it);
      // Cancelling runs callbacks and may destroy the state (which calls Remove), so
      // it happens without the lock.
      lock.unlock();
      if (auto state = weak.lock()) state->CancelWith(DeadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Deadline, uint64_t>> queue_;                          // guarded by mu_
  std::unordered_map<uint64_t, std::weak_ptr<Context::State>> entries_;   // guarded by mu_
  uint64_t next_id_ = 1;                                                   // guarded by mu_
};

const std::shared_ptr<Context::State>& BackgroundState() {
  static auto* state = [] {
    auto* s = new std::shared_ptr<Context::State>(new Context::State);
    (*s)->cancellable = false;
    return s;
  }();
  return *state;
}

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Deadline> deadline) {
  // Not make_shared: the timer's weak pointer must not pin the whole state's memory.
  std::shared_ptr<Context::State> child(new Context::State);
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    deadline = parent->deadline;
  }
  child->deadline = deadline;

  std::optional<Error> parent_err;
  if (parent->cancellable) {
    child->parent = parent;
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      parent_err = parent->err;
    } else {
      child->id_in_parent = parent->next_id++;
      parent->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_err) {
    child->CancelWith(*parent_err);
    return child;
  }
  if (deadline) {
    if (SteadyClock::now() >= *deadline) {
      child->CancelWith(DeadlineError());
    } else {
      const uint64_t id = Timer::Get().Add(*deadline, child);
      std::lock_guard lock(child->mu);
      if (!child->done) child->timer_id = id;
    }
  }
  return child;
}

}  // namespace

Context::State::~State() {
  // Sole owner now: no lock needed for our own fields.
  if (timer_id != 0) Timer::Get().Remove(timer_id, *deadline);
  if (parent && id_in_parent != 0) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(id_in_parent);
  }
}

void Context::State::CancelWith(const Error& reason) {
  if (!cancellable) return;
  std::map<uint64_t, std::function<void()>> fns;
  std::map<uint64_t, std::weak_ptr<State>> kids;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = reason;
    fns.swap(callbacks);
    kids.swap(children);
    timer = timer_id;
    timer_id = 0;
  }
  cv.notify_all();
  if (timer != 0) Timer::Get().Remove(timer, *deadline);
  for (auto& [id, fn] : fns) fn();
  for (auto& [id, weak] : kids) {
    if (auto kid = weak.lock()) kid->CancelWith(reason);
  }
}

bool Context::State::CheckDone() {
  if (!cancellable) return false;
  {
    std::lock_guard lock(mu);
    if (done) return true;
  }
  // The timer thread may lag a little; a passed deadline counts at once.
  if (deadline && SteadyClock::now() >= *deadline) {
    CancelWith(DeadlineError());
    return true;
  }
  return false;
}

Context Context::Background() {
  Context c;
  c.state_ = BackgroundState();
  return c;
}

Context Context::WithCancel() const {
  Context c;
  c.state_ = NewChild(state_ ? state_ : BackgroundState(), std::nullopt);
  c.meta_ = meta_;
  return c;
}

Context Context::WithTimeout(Duration d) const { return WithDeadline(SteadyClock::now() + d); }

Context Context::WithDeadline(Deadline d) const {
  Context c;
  c.state_ = NewChild(state_ ? state_ : BackgroundState(), d);
  c.meta_ = meta_;
  return c;
}

Context Context::WithMeta(RequestMeta meta) const {
  Context c = *this;
  c.meta_ = std::move(meta);
  return c;
}

void Context::Cancel(Error reason) const {
  if (state_) state_->CancelWith(reason);
}

bool Context::Done() const { return state_ && state_->CheckDone(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Deadline> Context::GetDeadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_ || !state_->cancellable) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return true;
  }
  return state_->CheckDone();
}

void Context::Wait() const {
  if (!state_ || !state_->cancellable) {
    // Never cancelled: block for good, as waiting on the background context does.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_ || !state_->cancellable) return 0;  // would never run
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace tarnwick::core
