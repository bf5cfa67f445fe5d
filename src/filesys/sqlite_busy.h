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
void SetBusyWait(SQLite::Database& db, std::chrono::milliseconds limit);

// Whether a thread of this process checkpoints the workspace database's log (the index's,
// while its write connection is open). The other connections that write the file then
// leave checkpoints to it, so that none runs inside one of their commits.
void SetWorkspaceLogCheckpointer(bool running);
// Before a connection to the workspace database writes: SQLite's automatic checkpoint off
// while that thread runs, SQLite's default otherwise.
void UseWorkspaceCheckpointing(SQLite::Database& db);

}  // namespace tarnwick::filesys
