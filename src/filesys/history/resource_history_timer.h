// A one-shot timer that runs a function once, after a delay, on the timers' shared thread, and
// can be stopped before it fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::filesys {

class OneShotTimer {
 public:
  // `fn` runs on the timers' thread after `delay` unless stopped; timers due together run
  // one after another.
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
