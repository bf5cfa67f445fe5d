// How a connection to the workspace database waits for a lock another connection holds.
#pragma once

#include <chrono>

namespace SQLite {
class Database;
}

namespace tarnwick::filesys {

// Retries a statement that finds the database locked until `limit` has passed, sleeping
// tens of microseconds at first. SQLite's own time-out sleeps a whole millisecond at its
// first retry, several times what the other connection's usual write transaction holds
// the lock for, so a save that meets another one would wait far longer than it must.
// Meeting a write transaction of this process (see WorkspaceWriteMark), it waits as long as
// that transaction lasts, up to kLongestWaitBehindWrite, and its own limit counts from the
// end of it: such a transaction always ends, and a long one (an import's index rows, a
// rebuild) would otherwise make a short write behind it fail, which some callers cannot
// report.
void SetBusyWait(SQLite::Database& db, std::chrono::milliseconds limit);

inline constexpr std::chrono::minutes kLongestWaitBehindWrite{10};

// Held by this process's writers to the workspace database for the length of each write
// transaction, from the moment it holds the lock until it has ended.
class WorkspaceWriteMark {
 public:
  WorkspaceWriteMark();
  WorkspaceWriteMark(WorkspaceWriteMark&& o) noexcept : held_(o.held_) { o.held_ = false; }
  WorkspaceWriteMark& operator=(WorkspaceWriteMark&&) = delete;
  ~WorkspaceWriteMark() { Release(); }
  void Release();

 private:
  bool held_ = true;
};

// Every connection's own limit replaced (zero puts the callers' limits back), so that tests
// can meet it in milliseconds.
void SetBusyWaitLimitForTest(std::chrono::milliseconds limit);

// Whether a thread of this process checkpoints the workspace database's log (the index's,
// while its write connection is open). The other connections that write the file then
// leave checkpoints to it, so that none runs inside one of their commits.
void SetWorkspaceLogCheckpointer(bool running);
// Before a connection to the workspace database writes: SQLite's automatic checkpoint off
// while that thread runs, SQLite's default otherwise.
void UseWorkspaceCheckpointing(SQLite::Database& db);

}  // namespace tarnwick::filesys
