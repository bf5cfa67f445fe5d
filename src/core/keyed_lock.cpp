/*
 * Hands out one recursive mutex per key; a count of users, changed only under the table's mutex,
 * decides when a key's entry leaves the map.
 */
#include "core/keyed_lock.h"

namespace tarnwick::core {

KeyedLock KeyedLockTable::Lock(std::string key) {
  if constexpr (kLockOrderChecks) lock_order::Check(rank_, this, key, true);
  std::shared_ptr<KeyedLock::Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<KeyedLock::Entry>();
    // Counted before the wait below, so a holder releasing meanwhile still sees a user and keeps
    // the entry; otherwise a later caller could get a second mutex for the same key.
    ++slot->users;
    entry = slot;
  }
  // Waits with the table's mutex free, so a busy key holds up no other.
  entry->mu.lock();
  if constexpr (kLockOrderChecks) lock_order::Acquired(rank_, this, key);
  return KeyedLock(this, std::move(key), std::move(entry));
}

KeyedLock::KeyedLock(KeyedLockTable* table, std::string key, std::shared_ptr<Entry> entry)
    : table_(table), key_(std::move(key)), entry_(std::move(entry)) {}

KeyedLock::KeyedLock(KeyedLock&& other) noexcept
    : table_(other.table_), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}

KeyedLock& KeyedLock::operator=(KeyedLock&& other) noexcept {
  if (this != &other) {
    release();
    table_ = other.table_;
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

KeyedLock::~KeyedLock() { release(); }

void KeyedLock::release() {
  if (!entry_) return;
  if constexpr (kLockOrderChecks) lock_order::Released(table_, key_);
  entry_->mu.unlock();
  std::lock_guard lock(table_->mu_);
  if (--entry_->users == 0) table_->entries_.erase(key_);
  entry_.reset();
}

}  // namespace tarnwick::core
