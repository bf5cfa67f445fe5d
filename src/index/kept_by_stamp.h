// What a few resources' last reads or writes left behind, each under the stamp of the rows it
// stands for: a later step of the same resource reuses it while the stamp it reads is still
// that one. Most recent first; one entry per resource; entries dropped by a newer one are
// freed outside the lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::index {

template <class Stamp, class Value, std::size_t kResources = 4>
class KeptByStamp {
 public:
  // A copy of the resource's value when it stands for `stamp`.
  std::optional<Value> Find(const std::string& id, const Stamp& stamp) {
    std::lock_guard hold(mu_);
    for (const entry& e : kept_) {
      if (e.id == id && e.stamp == stamp) return e.value;
    }
    return std::nullopt;
  }
  // The resource's value, taken out, when it stands for `stamp`; the entry goes either way.
  std::optional<Value> Take(const std::string& id, const Stamp& stamp) {
    std::list<entry> dropped;
    std::lock_guard hold(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->id != id) continue;
      std::optional<Value> out;
      if (it->stamp == stamp) out = std::move(it->value);
      dropped.splice(dropped.end(), kept_, it);
      return out;
    }
    return std::nullopt;
  }
  void Put(const std::string& id, const Stamp& stamp, Value value) {
    std::list<entry> dropped;
    std::lock_guard hold(mu_);
    dropLocked(id, dropped);
    kept_.push_front({id, stamp, std::move(value)});
    if (kept_.size() > kResources) dropped.splice(dropped.end(), kept_, std::prev(kept_.end()));
  }
  // Put, then the oldest entries go while the kept values' sizes (`size_of` of a value) add
  // up to more than `budget`; the newest one stays whatever its size.
  template <class SizeOf>
  void PutWithin(const std::string& id, const Stamp& stamp, Value value, SizeOf size_of, std::size_t budget) {
    std::list<entry> dropped;
    std::lock_guard hold(mu_);
    dropLocked(id, dropped);
    kept_.push_front({id, stamp, std::move(value)});
    if (kept_.size() > kResources) dropped.splice(dropped.end(), kept_, std::prev(kept_.end()));
    std::size_t total = 0;
    for (const entry& e : kept_) total += size_of(e.value);
    while (kept_.size() > 1 && total > budget) {
      total -= std::min(total, size_of(kept_.back().value));
      dropped.splice(dropped.end(), kept_, std::prev(kept_.end()));
    }
  }
  void Drop(const std::string& id) {
    std::list<entry> dropped;
    std::lock_guard hold(mu_);
    dropLocked(id, dropped);
  }

 private:
  struct entry {
    std::string id;
    Stamp stamp;
    Value value;
  };
  void dropLocked(const std::string& id, std::list<entry>& dropped) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->id != id) continue;
      dropped.splice(dropped.end(), kept_, it);
      return;
    }
  }
  std::mutex mu_;
  std::list<entry> kept_;  // guarded by mu_, most recent first
};

}  // namespace tarnwick::index
