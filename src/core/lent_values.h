// A few values kept for their next user, most recently given back first. A user takes a
// value out whole and gives it back when done, so two users at once never share one (the
// second finds none and builds its own); past `Max` values the oldest is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace tarnwick::core {

template <class T, std::size_t Max>
class LentValues {
 public:
  // The most recent value that `match` accepts, taken out; null when there is none.
  template <class Match>
  std::unique_ptr<T> Take(Match&& match) {
    std::lock_guard hold(mu_);
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (!match(static_cast<const T&>(**it))) continue;
      auto out = std::move(*it);
      values_.erase(it);
      return out;
    }
    return nullptr;
  }

  void Give(std::unique_ptr<T> value) {
    std::unique_ptr<T> dropped;  // freed outside the lock
    std::lock_guard hold(mu_);
    values_.push_front(std::move(value));
    if (values_.size() > Max) {
      dropped = std::move(values_.back());
      values_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::unique_ptr<T>> values_;  // guarded by mu_, most recent first
};

}  // namespace tarnwick::core
