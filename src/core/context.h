// The request context handlers pass down to queues, child processes and outgoing HTTP:
// a cancellation signal (explicit cancel, deadline, or the client going away) plus the
// request's log meta. Copies share the same cancellation state; a child context is
// cancelled with its parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnwick::core {

// Trace and client identity carried into every log record of a request.
struct RequestMeta {
  std::string trace_id;
  std::string session_id;
  std::string client_module;
  std::string client_action;
};

class Context {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Deadline = std::chrono::steady_clock::time_point;

  // A context that is never cancelled (the root of everything).
  static Context Background();
  // A child that is cancelled by Cancel() or when the parent is.
  Context WithCancel() const;
  // A child that is also cancelled once the deadline passes.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(Deadline d) const;
  // A copy with other log meta; shares this context's cancellation.
  Context WithMeta(RequestMeta meta) const;

  // Cancels this context and its children; `reason` becomes Err(). Idempotent.
  void Cancel(Error reason = MakeError("context canceled", std::string(kCancelled))) const;

  bool Done() const;
  // The reason once Done(): kCancelled or kDeadline.
  std::optional<Error> Err() const;
  std::optional<Deadline> GetDeadline() const;
  // Blocks until Done() or the timeout; true when done.
  bool WaitFor(Duration timeout) const;
  void Wait() const;
  // Runs `fn` once when the context is cancelled (at once if it already is). The
  // returned id removes the callback with RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  const RequestMeta& Meta() const { return meta_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  RequestMeta meta_;
};

}  // namespace tarnwick::core
