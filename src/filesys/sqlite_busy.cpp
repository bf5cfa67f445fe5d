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
thread_local Clock::time_point t_wait_started;

std::atomic<bool> g_log_checkpointer{false};

int retryWhileBusy(void* arg, int retries) {
  // The limit in milliseconds travels as the handler's argument, so nothing is allocated.
  const std::chrono::milliseconds limit(reinterpret_cast<std::intptr_t>(arg));
  const auto now = Clock::now();
  if (retries == 0) t_wait_started = now;
  if (now - t_wait_started >= limit) return 0;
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

void SetWorkspaceLogCheckpointer(bool running) { g_log_checkpointer.store(running); }

void UseWorkspaceCheckpointing(SQLite::Database& db) {
  // SQLite's own default threshold, in pages.
  sqlite3_wal_autocheckpoint(db.getHandle(), g_log_checkpointer.load() ? 0 : 1000);
}

}  // namespace tarnwick::filesys
