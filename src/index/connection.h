// The one write connection to the workspace database, the reader connections beside it,
// and the leases through which every user of the index reaches them. The write connection
// is a pool of one: whoever holds a lease holds the connection until the lease ends, so a
// transaction is never interleaved with another caller's statements. A second lease taken
// on a thread that already holds one would wait for itself forever; that is a programming
// error, and the lock aborts the process with a message instead (in every build, since the
// check is one comparison).
//
// Searches, lookups and listings read through a reader lease instead: a few read-only
// connections to the same file, opened on first use. In WAL mode a reader sees the last
// commit when its statement starts and neither waits for the writer nor holds it up, so a
// long search never delays an edit. A reader never sees a transaction that is still open.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/lock_order.h"
#include "filesys/sqlite_busy.h"

struct sqlite3_stmt;

namespace tarnwick::index {

// A mutex that knows its owner thread and refuses to be locked twice by it.
class ConnectionMutex {
 public:
  explicit ConnectionMutex(core::LockRank rank = core::LockRank::kIndexConnection) : rank_(rank) {}
  void lock();
  bool try_lock();
  void unlock();
  bool HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  const core::LockRank rank_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// "?, ?, ?" for n bound values of an IN list.
inline std::string sqlPlaceholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}
// The ids a few hundred at a time, well within SQLite's limit on bound values; stops at
// the first failure.
template <class F>
core::Status forEachIDChunk(std::span<const std::string> ids, F&& fn) {
  constexpr std::size_t kChunk = 200;
  for (std::size_t at = 0; at < ids.size(); at += kChunk) {
    if (auto st = fn(ids.subspan(at, std::min(kChunk, ids.size() - at))); !st) return st;
  }
  return {};
}

// "index not initialized": every index operation answers it while no database is open.
core::Error notInitialized();
// A database failure as an error value, with SQLite's own text unchanged.
core::Error sqlError(const std::exception& e);
// True when the failure is a primary-key conflict.
bool isPrimaryKeyConflict(const std::exception& e);

// A text column of the statement's current row, as a view valid until the next step (NULL
// reads as empty).
inline std::string_view columnView(SQLite::Statement& q, int i) {
  const char* p = q.getColumn(i).getText("");
  return {p, static_cast<std::size_t>(q.getColumn(i).getBytes())};
}

// A cached prepared statement in use: reset and unbound when the handle goes away, so a
// statement never keeps a read cursor open past its caller.
class StatementUse {
 public:
  explicit StatementUse(SQLite::Statement& s) : s_(&s) {}
  StatementUse(StatementUse&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse();
  SQLite::Statement* operator->() const { return s_; }
  SQLite::Statement& operator*() const { return *s_; }

 private:
  SQLite::Statement* s_;
};

// A statement of the C interface, finalized when it goes away.
struct RawStatementFinalize {
  void operator()(sqlite3_stmt* s) const;
};
using RawStatement = std::unique_ptr<sqlite3_stmt, RawStatementFinalize>;

// A kept statement of the C interface in use: reset and unbound when the handle goes away.
class RawStatementUse {
 public:
  explicit RawStatementUse(sqlite3_stmt* s) : s_(s) {}
  RawStatementUse(RawStatementUse&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  RawStatementUse(const RawStatementUse&) = delete;
  RawStatementUse& operator=(const RawStatementUse&) = delete;
  ~RawStatementUse();
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// An open database with the statements prepared on it.
struct IndexConnection {
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
  std::unordered_map<std::string, RawStatement> raw_statements;
};

// Holds a connection (the write connection, or one reader) for its lifetime. Moved, never
// copied.
class IndexLease {
 public:
  IndexLease(IndexLease&&) noexcept = default;
  IndexLease& operator=(IndexLease&&) noexcept = default;
  SQLite::Database& db() const { return *conn_->db; }
  // The statement for this SQL text, prepared once per open connection. Throws what
  // SQLite throws for a bad statement, like every SQLite call.
  StatementUse Prepare(const std::string& sql) const;
  // The same for a statement stepped through the C interface, for reads of so many rows
  // that a wrapper object per column would cost more than the read. Never shared across
  // threads: it belongs to this lease's connection.
  RawStatementUse PrepareRaw(const std::string& sql) const;

 private:
  friend core::Result<IndexLease> UseIndex();
  friend core::Result<IndexLease> UseIndexReader();
  IndexLease(std::unique_lock<ConnectionMutex> lock, IndexConnection* conn) : lock_(std::move(lock)), conn_(conn) {}
  std::unique_lock<ConnectionMutex> lock_;
  IndexConnection* conn_;
};

// Waits for the write connection; "index not initialized" while the database is closed.
core::Result<IndexLease> UseIndex();
// A free reader connection (waiting for one when all are busy), read-only: for reads that
// need no transaction of their own writes. It may be taken while the write lease is held,
// never the other way round, and one at a time per thread.
core::Result<IndexLease> UseIndexReader();

// When a commit reaches the disk. kEveryCommit flushes the log before COMMIT returns.
// kWithTheLog leaves the commit in the log file for the next flush (a later commit of
// this kind or at a checkpoint): it survives a killed process, and a power cut can take
// only the newest such commits, never leaving the database inconsistent. For rows the
// start-up rebuild derives again (the documents' rows and relations, a PDF's relations).
enum class CommitFlush { kEveryCommit, kWithTheLog };

// Sets how commits of `db` are flushed until it goes away, then puts back what was set.
// Only outside a transaction: SQLite refuses to change this inside one.
class ScopedCommitFlush {
 public:
  ScopedCommitFlush(SQLite::Database& db, CommitFlush flush);
  ~ScopedCommitFlush();
  ScopedCommitFlush(const ScopedCommitFlush&) = delete;
  ScopedCommitFlush& operator=(const ScopedCommitFlush&) = delete;

 private:
  SQLite::Database* db_ = nullptr;  // null when nothing was changed
  int previous_ = 0;
};

// BEGIN IMMEDIATE on the leased connection: the write lock of the file is taken at once,
// so the transaction cannot fail half-way for a writer of another connection (the
// resource history). Rolled back when it goes away uncommitted.
class WriteTransaction {
 public:
  static core::Result<WriteTransaction> Begin(const IndexLease& lease,
                                              CommitFlush flush = CommitFlush::kEveryCommit);
  WriteTransaction(WriteTransaction&& o) noexcept
      : db_(o.db_), flush_(std::move(o.flush_)), mark_(std::move(o.mark_)) {
    o.db_ = nullptr;
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  core::Status Commit();

 private:
  WriteTransaction(SQLite::Database* db, std::unique_ptr<ScopedCommitFlush> flush)
      : db_(db), flush_(std::move(flush)) {}
  SQLite::Database* db_;  // null once committed or rolled back
  // Put back once the transaction has ended: members go after the destructor's rollback.
  std::unique_ptr<ScopedCommitFlush> flush_;
  // Lets the process's other connections to the file (the history's) wait this transaction
  // out instead of failing behind it.
  filesys::WorkspaceWriteMark mark_;
};

// Runs a statement when the scope ends, however it ends. Its failure is dropped: the end of
// a read transaction does not fail, and temporary rows are emptied again before their next use.
struct ExecAtEnd {
  SQLite::Database& db;
  const char* sql;
  ~ExecAtEnd() {
    try {
      db.exec(sql);
    } catch (...) {
      // See above.
    }
  }
};

// Runs `fn` (returning core::Status) and turns anything SQLite throws into an error.
template <class F>
core::Status Guard(F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
}

// Rises with every row of the resources table that this connection inserts, changes or
// deletes (counted as the statement runs, so before its commit), and when the connection
// opens or closes. A row read while the value was v is unchanged as long as it stays v:
// memory of a resource row can be trusted without reading it again. The resource
// history's own connection only ever adds rows or changes their history columns, never a
// row's kind or file name, so it does not count.
uint64_t ResourceCatalogueVersion();
// The same for the rows a database listing is read from (database_rows and
// database_index_meta), on the write connection. Not counted: a DELETE without a WHERE
// (SQLite empties the table without visiting its rows), which no writer of these tables runs.
uint64_t DatabaseRowsVersion();
// Rises whenever a database is opened as the connection or closed: what was read from one
// database file is never taken for another's.
uint64_t ConnectionGeneration();

// For tests that check how much a call reads: while counting, every statement that ends
// on any of the index's connections adds the steps SQLite's machine took for it (a row
// read, compared or written is a few). Off unless a test turns it on.
void CountIndexStepsForTest(bool on);
uint64_t IndexStepsForTest();

// Passive checkpoints of the write connection's log run so far by the thread that runs them.
uint64_t IndexCheckpointsForTest();

// --- the owner's side: only the index's open and close use these -------------------------

// The SQL functions the workspace's statements and migrations call, installed on a
// database before its first statement. search_fold(text) is the search's case folding
// (core::ToLower: every code point lower-cased), NULL for NULL; title_key(text) is the
// same of the text trimmed (core::TrimLower), the key of a wiki title. Only this process's
// connection has them, so no trigger or schema object may call them: other connections
// (the resource history's, tools) write the same file.
core::Status installIndexFunctions(SQLite::Database& db);

// Installs an opened database as the connection (replacing none: the caller checks).
void adoptConnection(std::unique_ptr<SQLite::Database> db);
// Drops the cached statements and closes the database and its readers; nothing when closed.
void releaseConnection();
bool connectionOpen();

// The raw pair for code that locks by hand: DBMutex() is the connection's checked lock,
// DB() the database while it is open. New code takes a lease instead.
SQLite::Database* DB();
ConnectionMutex& DBMutex();

}  // namespace tarnwick::index
