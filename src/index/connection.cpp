#include "index/connection.h"


#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "core/lock_order.h"
#include "core/unicode.h"
#include "filesys/sqlite_busy.h"
#include "index/block_links.h"

namespace tarnwick::index {

namespace {

ConnectionMutex g_conn_mu;
// Guarded by g_conn_mu. The flag mirrors g_writer.db for readers that only ask whether
// the index is open.
IndexConnection g_writer;
std::atomic<bool> g_open{false};

// Enough for a search, a lookup and a listing at once; more would only hold page caches.
constexpr std::size_t kReaders = 4;
struct ReaderSlot {
  ConnectionMutex mu{core::LockRank::kIndexReader};
  IndexConnection conn;  // guarded by mu; opened on first use, closed by releaseConnection
};
std::array<ReaderSlot, kReaders> g_readers;
std::atomic<std::size_t> g_next_reader{0};
std::mutex g_path_mu;
std::string g_path;  // guarded by g_path_mu: the file of the open write connection

// Reader leases this thread holds: a second one could wait for a reader the thread itself
// holds once all are busy.
thread_local int t_readers_held = 0;

// Whether statements count their steps (CountIndexStepsForTest), and the count.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_steps{0};

int countSteps(unsigned, void*, void* stmt, void*) {
  g_steps.fetch_add(sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1));
  return 0;
}

void traceSteps(SQLite::Database* db) {
  if (!db) return;
  // Cached statements kept their counts while nobody counted.
  for (sqlite3_stmt* p = sqlite3_next_stmt(db->getHandle(), nullptr); p; p = sqlite3_next_stmt(db->getHandle(), p)) {
    sqlite3_stmt_status(p, SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  sqlite3_trace_v2(db->getHandle(), g_counting.load() ? SQLITE_TRACE_PROFILE : 0,
                   g_counting.load() ? countSteps : nullptr, nullptr);
}

[[noreturn]] void abortWith(std::string_view msg) {
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  std::abort();
}

}  // namespace

void ConnectionMutex::lock() {
  if (HeldByThisThread()) abortWith("fatal: workspace index connection used again on the thread that holds it\n");
  if (rank_ == core::LockRank::kIndexReader && t_readers_held > 0) {
    abortWith("fatal: a second workspace index reader taken on the thread that holds one\n");
  }
  if constexpr (core::kLockOrderChecks) core::lock_order::Check(rank_, this, {}, false);
  mu_.lock();
  owner_.store(std::this_thread::get_id());
  if (rank_ == core::LockRank::kIndexReader) ++t_readers_held;
  if constexpr (core::kLockOrderChecks) core::lock_order::Acquired(rank_, this, {});
}

bool ConnectionMutex::try_lock() {
  if (HeldByThisThread()) abortWith("fatal: workspace index connection used again on the thread that holds it\n");
  if (rank_ == core::LockRank::kIndexReader && t_readers_held > 0) {
    abortWith("fatal: a second workspace index reader taken on the thread that holds one\n");
  }
  if constexpr (core::kLockOrderChecks) core::lock_order::Check(rank_, this, {}, false);
  if (!mu_.try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  if (rank_ == core::LockRank::kIndexReader) ++t_readers_held;
  if constexpr (core::kLockOrderChecks) core::lock_order::Acquired(rank_, this, {});
  return true;
}

void ConnectionMutex::unlock() {
  if constexpr (core::kLockOrderChecks) core::lock_order::Released(this, {});
  if (rank_ == core::LockRank::kIndexReader) --t_readers_held;
  owner_.store(std::thread::id());
  mu_.unlock();
}

core::Error notInitialized() { return core::MakeError("index not initialized"); }

core::Error sqlError(const std::exception& e) { return core::MakeError(e.what()); }

bool isPrimaryKeyConflict(const std::exception& e) {
  const auto* s = dynamic_cast<const SQLite::Exception*>(&e);
  return s && s->getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

StatementUse::~StatementUse() {
  if (!s_) return;
  try {
    s_->reset();
  } catch (...) {
    // reset reports the statement's last failure again; it is already handled.
  }
  s_->clearBindings();
}

void RawStatementFinalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

RawStatementUse::~RawStatementUse() {
  if (!s_) return;
  sqlite3_reset(s_);  // reports the last step's failure again; it is already handled
  sqlite3_clear_bindings(s_);
}

RawStatementUse IndexLease::PrepareRaw(const std::string& sql) const {
  auto& statements = conn_->raw_statements;
  auto it = statements.find(sql);
  if (it == statements.end()) {
    sqlite3* db = conn_->db->getHandle();
    sqlite3_stmt* st = nullptr;
    if (const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr); rc != SQLITE_OK) {
      sqlite3_finalize(st);
      throw SQLite::Exception(db, rc);
    }
    it = statements.emplace(sql, RawStatement(st)).first;
  }
  return RawStatementUse(it->second.get());
}

StatementUse IndexLease::Prepare(const std::string& sql) const {
  auto& statements = conn_->statements;
  auto it = statements.find(sql);
  if (it == statements.end()) {
    it = statements.emplace(sql, std::make_unique<SQLite::Statement>(*conn_->db, sql)).first;
  }
  return StatementUse(*it->second);
}

core::Result<IndexLease> UseIndex() {
  std::unique_lock lock(g_conn_mu);
  if (!g_writer.db) return core::Fail(notInitialized());
  return IndexLease(std::move(lock), &g_writer);
}

namespace {

core::Status openReader(IndexConnection& conn) {
  std::string path;
  {
    std::lock_guard lock(g_path_mu);
    path = g_path;
  }
  if (path.empty()) return core::Fail(notInitialized());
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    filesys::SetBusyWait(*db, std::chrono::seconds(5));
    // Searches read rows all over the file: mapped, its pages are read without a copy
    // into each reader's own cache.
    db->exec("PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 1073741824;");
    if (auto st = installIndexFunctions(*db); !st) return st;
    traceSteps(db.get());
    conn.db = std::move(db);
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  return {};
}

}  // namespace

void CountIndexStepsForTest(bool on) {
  g_counting.store(on);
  g_steps.store(0);
  {
    std::lock_guard lock(g_conn_mu);
    traceSteps(g_writer.db.get());
  }
  for (ReaderSlot& r : g_readers) {
    std::lock_guard lock(r.mu);
    traceSteps(r.conn.db.get());
  }
}

uint64_t IndexStepsForTest() { return g_steps.load(); }

core::Result<IndexLease> UseIndexReader() {
  if (!g_open.load()) return core::Fail(notInitialized());
  std::unique_lock<ConnectionMutex> lock;
  ReaderSlot* slot = nullptr;
  for (ReaderSlot& r : g_readers) {
    if (std::unique_lock l(r.mu, std::try_to_lock); l.owns_lock()) {
      lock = std::move(l);
      slot = &r;
      break;
    }
  }
  if (!slot) {
    slot = &g_readers[g_next_reader.fetch_add(1) % kReaders];
    lock = std::unique_lock(slot->mu);
  }
  // Checked again under the slot's lock: a close empties each slot under its lock after
  // clearing the flag, so a reader opened here is never one of a closed database.
  if (!g_open.load()) return core::Fail(notInitialized());
  if (!slot->conn.db) {
    if (auto st = openReader(slot->conn); !st) return core::Fail(st.error());
  }
  return IndexLease(std::move(lock), &slot->conn);
}

ScopedCommitFlush::ScopedCommitFlush(SQLite::Database& db, CommitFlush flush) {
  // NORMAL: in WAL mode the log is flushed at checkpoints only.
  const int want = flush == CommitFlush::kWithTheLog ? 1 : 2;
  try {
    previous_ = db.execAndGet("PRAGMA synchronous").getInt();
    if (previous_ == want) return;
    db.exec(want == 1 ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
    db_ = &db;
  } catch (const std::exception&) {
    // Left as it was: commits are then flushed as before, which is never less safe.
  }
}

ScopedCommitFlush::~ScopedCommitFlush() {
  if (!db_) return;
  try {
    db_->exec("PRAGMA synchronous = " + std::to_string(previous_));
  } catch (...) {
    // Only inside a transaction can this fail, and none is open here.
  }
}

core::Result<WriteTransaction> WriteTransaction::Begin(const IndexLease& lease, CommitFlush flush) {
  std::unique_ptr<ScopedCommitFlush> scoped;
  if (flush != CommitFlush::kEveryCommit) {
    scoped = std::make_unique<ScopedCommitFlush>(lease.db(), flush);
  }
  try {
    lease.db().exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  return WriteTransaction(&lease.db(), std::move(scoped));
}

WriteTransaction::~WriteTransaction() {
  if (!db_) return;
  try {
    db_->exec("ROLLBACK");
  } catch (...) {
    // A failed statement may have ended the transaction already.
  }
}

core::Status WriteTransaction::Commit() {
  if (!db_) return core::Fail("transaction already finished");
  try {
    db_->exec("COMMIT");
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));  // the destructor rolls back
  }
  db_ = nullptr;
  flush_.reset();
  mark_.Release();
  return {};
}

namespace {

std::atomic<uint64_t> g_resource_writes{0};
std::atomic<uint64_t> g_database_row_writes{0};

// Called by SQLite for every row this connection inserts, updates or deletes.
void noteRowChange(void*, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "resources") == 0) {
    g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
  } else if (std::strcmp(table, "database_rows") == 0 || std::strcmp(table, "database_index_meta") == 0) {
    g_database_row_writes.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace

uint64_t ResourceCatalogueVersion() { return g_resource_writes.load(std::memory_order_acquire); }
uint64_t DatabaseRowsVersion() { return g_database_row_writes.load(std::memory_order_acquire); }

namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

uint64_t ConnectionGeneration() { return g_generation.load(std::memory_order_acquire); }

namespace {

template <std::string (*Fold)(std::string_view)>
void foldText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folded = Fold(std::string_view(p ? p : "", sqlite3_value_bytes(argv[0])));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

core::Status installIndexFunctions(SQLite::Database& db) {
  using Fn = void (*)(sqlite3_context*, int, sqlite3_value**);
  for (const auto& [name, fn] : {std::pair<const char*, Fn>{"search_fold", foldText<core::ToLower>},
                                 std::pair<const char*, Fn>{"title_key", foldText<core::TrimLower>}}) {
    const int rc = sqlite3_create_function_v2(db.getHandle(), name, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, fn,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return core::Fail(sqlError(SQLite::Exception(db.getHandle(), rc)));
  }
  return installBlockLinkFunctions(db);
}

namespace {

// The write connection's log is checkpointed on a thread of its own, through a connection
// of its own: SQLite's automatic checkpoint would run inside the commit that crosses its
// threshold and copy a thousand pages back into a large file, with a flush, before that
// commit returns. A passive checkpoint never waits for the writer or the readers and never
// holds either up; the log is emptied (a truncating checkpoint, which briefly holds off
// writers) only once everything in it was copied and no commit came for a while.
constexpr int kCheckpointPages = 1000;
constexpr auto kCheckpointIdle = std::chrono::milliseconds(250);

std::mutex g_ckpt_mu;
std::condition_variable g_ckpt_cv;
bool g_ckpt_stop = false;  // guarded by g_ckpt_mu
bool g_ckpt_due = false;   // guarded by g_ckpt_mu: the log passed kCheckpointPages
std::thread g_ckpt_thread;  // started and joined with g_conn_mu held
// The log's pages after the last commit, and when that commit came (steady clock).
std::atomic<int> g_wal_pages{0};
// The log's pages the last checkpoint found copied: only new pages make one due.
std::atomic<int> g_wal_copied{0};
std::atomic<int64_t> g_last_commit_ns{0};
std::atomic<uint64_t> g_checkpoints{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called by SQLite on the writing thread after each commit of the write connection.
int noteCommit(void*, sqlite3*, const char*, int pages) {
  g_wal_pages.store(pages);
  g_last_commit_ns.store(nowNs());
  // Fewer pages than were copied: the log started again from its beginning.
  const int copied = g_wal_copied.load();
  if (pages - (pages < copied ? 0 : copied) >= kCheckpointPages) {
    {
      std::lock_guard lock(g_ckpt_mu);
      g_ckpt_due = true;
    }
    g_ckpt_cv.notify_one();
  }
  return SQLITE_OK;
}

void runCheckpoints(const std::string& path) {
  std::unique_ptr<SQLite::Database> db;
  try {
    // No busy wait: a checkpoint that finds the log in use gives way and is tried again.
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    // A connection checkpoints only a log it has opened, which its first read does.
    db->exec("SELECT count(*) FROM sqlite_schema");
  } catch (const std::exception&) {
    return;  // the commits' log then grows until the database is closed, which checkpoints it
  }
  sqlite3* h = db->getHandle();
  std::unique_lock lock(g_ckpt_mu);
  while (!g_ckpt_stop) {
    g_ckpt_cv.wait_for(lock, kCheckpointIdle, [] { return g_ckpt_stop || g_ckpt_due; });
    if (g_ckpt_stop) break;
    const bool due = std::exchange(g_ckpt_due, false);
    const bool idle = nowNs() - g_last_commit_ns.load() >=
                      std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckpointIdle).count();
    if (!due && !(idle && g_wal_pages.load() > 0)) continue;
    lock.unlock();
    int log = -1, copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK && log >= 0) {
      g_wal_copied.store(copied);
      g_checkpoints.fetch_add(1);
    }
    if (rc == SQLITE_OK && idle && log == copied) {
      // What is left to copy is nothing; the truncation fails at once if a writer or a
      // reader of the log is busy, and is tried again at the next idle moment.
      rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
      if (rc == SQLITE_OK && log == 0) {
        g_wal_pages.store(0);
        g_wal_copied.store(0);
      }
    }
    lock.lock();
  }
  lock.unlock();
  db.reset();
}

void startCheckpointsLocked(sqlite3* writer, const std::string& path) {
  sqlite3_wal_hook(writer, noteCommit, nullptr);
  {
    std::lock_guard lock(g_ckpt_mu);
    g_ckpt_stop = false;
    g_ckpt_due = false;
  }
  g_wal_pages.store(0);
  g_wal_copied.store(0);
  g_last_commit_ns.store(nowNs());
  g_ckpt_thread = std::thread(runCheckpoints, path);
  filesys::SetWorkspaceLogCheckpointer(true);
}

void stopCheckpointsLocked() {
  if (!g_ckpt_thread.joinable()) return;
  filesys::SetWorkspaceLogCheckpointer(false);
  {
    std::lock_guard lock(g_ckpt_mu);
    g_ckpt_stop = true;
  }
  g_ckpt_cv.notify_one();
  g_ckpt_thread.join();
}

}  // namespace

uint64_t IndexCheckpointsForTest() { return g_checkpoints.load(); }

void adoptConnection(std::unique_ptr<SQLite::Database> db) {
  std::lock_guard lock(g_conn_mu);
  stopCheckpointsLocked();
  g_writer.db = std::move(db);
  if (g_writer.db) sqlite3_update_hook(g_writer.db->getHandle(), noteRowChange, nullptr);
  if (g_writer.db) startCheckpointsLocked(g_writer.db->getHandle(), g_writer.db->getFilename());
  traceSteps(g_writer.db.get());
  {
    std::lock_guard path_lock(g_path_mu);
    g_path = g_writer.db ? g_writer.db->getFilename() : std::string();
  }
  g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
  g_database_row_writes.fetch_add(1, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  g_open.store(g_writer.db != nullptr);
}

namespace {

void closeConnection(IndexConnection& conn) {
  conn.statements.clear();  // statements first: a database with live statements stays open
  conn.raw_statements.clear();
  conn.db.reset();
}

}  // namespace

void releaseConnection() {
  {
    std::lock_guard lock(g_conn_mu);
    stopCheckpointsLocked();
    closeConnection(g_writer);
    {
      std::lock_guard path_lock(g_path_mu);
      g_path.clear();
    }
    g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
    g_database_row_writes.fetch_add(1, std::memory_order_acq_rel);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_open.store(false);
  }
  // Each reader waits for the lease that holds it; none is taken anew once the flag is clear.
  for (ReaderSlot& r : g_readers) {
    std::lock_guard lock(r.mu);
    closeConnection(r.conn);
  }
}

bool connectionOpen() { return g_open.load(); }

SQLite::Database* DB() { return g_writer.db.get(); }

ConnectionMutex& DBMutex() { return g_conn_mu; }

}  // namespace tarnwick::index
