// A one-shot timer that runs a function once, after a delay, on a thread of its own, and
// can be stopped before it fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::filesys {

class OneShotTimer {
 public:
  // Starts the timer's thread at once; `fn` runs on it after `delay` unless stopped.
  static std::shared_ptr<OneShotTimer> Start(std::chrono::nanoseconds delay,
                                             std::function<void()> fn);

  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // True when this call kept the function from running. Never waits for a function
  // already running, so a holder of any lock that function takes may call it.
  bool Stop();

  struct State;
  explicit OneShotTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::filesys
