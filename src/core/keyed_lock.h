// Recursive locks by name: one lock per key of a table, made when the first holder or
// waiter comes and dropped when the last one leaves, so a table stays as small as the
// keys in use. A holder may take the same key again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/lock_order.h"

namespace tarnwick::core {

class KeyedLockTable;

// Holds one key of a table until destroyed (or moved from).
class KeyedLock {
 public:
  KeyedLock(KeyedLock&& other) noexcept;
  KeyedLock& operator=(KeyedLock&& other) noexcept;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;
  ~KeyedLock();
  // Releases early; the destructor then does nothing.
  void Unlock() { release(); }

  struct Entry {
    std::recursive_mutex mu;
    int users = 0;  // holders and waiters; guarded by the table's mutex
  };

 private:
  friend class KeyedLockTable;
  KeyedLock(KeyedLockTable* table, std::string key, std::shared_ptr<Entry> entry);
  void release();

  KeyedLockTable* table_ = nullptr;
  std::string key_;
  std::shared_ptr<Entry> entry_;
};

class KeyedLockTable {
 public:
  // Every key ranks as `rank` in the process's lock order; keys are taken in ascending order.
  explicit KeyedLockTable(LockRank rank) : rank_(rank) {}
  // Blocks until this thread holds the key.
  [[nodiscard]] KeyedLock Lock(std::string key);

 private:
  friend class KeyedLock;
  const LockRank rank_;
  std::mutex mu_;  // a leaf: held only to find or drop an entry
  std::unordered_map<std::string, std::shared_ptr<KeyedLock::Entry>> entries_;  // guarded by mu_
};

}  // namespace tarnwick::core
