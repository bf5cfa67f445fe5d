#include "filesys/sqlite_busy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace tarnwick::filesys {

namespace {

using Clock = std::chrono::steady_clock;

// A connection is used by one thread at a time, so the start of the wait it is in can be
// the calling thread's: a wait begins with retry 0 and ends when the statement goes on.
// t_wait_started: where the connection's own limit counts from; t_first_try: the wait's start.
thread_local Clock::time_point t_wait_started;
thread_local Clock::time_point t_first_try;

std::atomic<bool> g_log_checkpointer{false};
// Write transactions of this process open now (WorkspaceWriteMark), and the thread of the
// newest (the index has one write connection, so they do not overlap): a thread never waits
// behind its own transaction, which could not end meanwhile.
std::atomic<int> g_marked_writes{0};
std::atomic<std::thread::id> g_mark_owner{};
std::atomic<int64_t> g_limit_for_test_ms{0};

int retryWhileBusy(void* arg, int retries) {
  // The limit in milliseconds travels as the handler's argument, so nothing is allocated.
  std::chrono::milliseconds limit(reinterpret_cast<std::intptr_t>(arg));
  if (const int64_t ms = g_limit_for_test_ms.load(std::memory_order_relaxed)) limit = std::chrono::milliseconds(ms);
  const auto now = Clock::now();
  if (retries == 0) t_wait_started = t_first_try = now;
  if (g_marked_writes.load(std::memory_order_acquire) > 0 &&
      g_mark_owner.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    // Behind a write of this process, which ends: the own limit starts once none is open.
    if (now - t_first_try >= kLongestWaitBehindWrite) return 0;
    t_wait_started = now;
  } else if (now - t_wait_started >= limit) {
    return 0;
  }
  // 20 µs, doubling to at most a millisecond.
  const auto pause = std::chrono::microseconds(20 << std::min(retries, 6));
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, std::chrono::milliseconds(1)));
  return 1;
}

}  // namespace

void SetBusyWait(SQLite::Database& db, std::chrono::milliseconds limit) {
  sqlite3_busy_handler(db.getHandle(), retryWhileBusy,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(limit.count())));
}

WorkspaceWriteMark::WorkspaceWriteMark() {
  g_mark_owner.store(std::this_thread::get_id(), std::memory_order_release);
  g_marked_writes.fetch_add(1, std::memory_order_acq_rel);
}

void WorkspaceWriteMark::Release() {
  if (!held_) return;
  held_ = false;
  g_marked_writes.fetch_sub(1, std::memory_order_acq_rel);
}

void SetBusyWaitLimitForTest(std::chrono::milliseconds limit) {
  g_limit_for_test_ms.store(limit.count(), std::memory_order_relaxed);
}

void SetWorkspaceLogCheckpointer(bool running) { g_log_checkpointer.store(running); }

void UseWorkspaceCheckpointing(SQLite::Database& db) {
  // SQLite's own default threshold, in pages.
  sqlite3_wal_autocheckpoint(db.getHandle(), g_log_checkpointer.load() ? 0 : 1000);
}

}  // namespace tarnwick::filesys
