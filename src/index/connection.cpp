#include "index/connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include <SQLiteCpp/Exception.h>

#include "core/lock_order.h"
#include "core/unicode.h"

namespace tarnwick::index {

namespace {

ConnectionMutex g_conn_mu;
// Guarded by g_conn_mu. The flag mirrors g_db for readers that only ask whether the
// index is open.
std::unique_ptr<SQLite::Database> g_db;
std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> g_statements;
std::atomic<bool> g_open{false};

}  // namespace

void ConnectionMutex::lock() {
  if (HeldByThisThread()) {
    static constexpr char kMsg[] =
        "fatal: workspace index connection used again on the thread that holds it\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)ignored;
    std::abort();
  }
  if constexpr (core::kLockOrderChecks) core::lock_order::Check(core::LockRank::kIndexConnection, this, {}, false);
  mu_.lock();
  owner_.store(std::this_thread::get_id());
  if constexpr (core::kLockOrderChecks) core::lock_order::Acquired(core::LockRank::kIndexConnection, this, {});
}

void ConnectionMutex::unlock() {
  if constexpr (core::kLockOrderChecks) core::lock_order::Released(this, {});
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

SQLite::Database& IndexLease::db() const { return *g_db; }

StatementUse IndexLease::Prepare(const std::string& sql) const {
  auto it = g_statements.find(sql);
  if (it == g_statements.end()) {
    it = g_statements.emplace(sql, std::make_unique<SQLite::Statement>(*g_db, sql)).first;
  }
  return StatementUse(*it->second);
}

core::Result<IndexLease> UseIndex() {
  std::unique_lock lock(g_conn_mu);
  if (!g_db) return core::Fail(notInitialized());
  return IndexLease(std::move(lock));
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
  return {};
}

namespace {

std::atomic<uint64_t> g_resource_writes{0};

// Called by SQLite for every row this connection inserts, updates or deletes.
void noteRowChange(void*, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "resources") == 0) g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

uint64_t ResourceCatalogueVersion() { return g_resource_writes.load(std::memory_order_acquire); }

namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

uint64_t ConnectionGeneration() { return g_generation.load(std::memory_order_acquire); }

namespace {

void searchFold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folded = core::ToLower(std::string_view(p ? p : "", sqlite3_value_bytes(argv[0])));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

core::Status installIndexFunctions(SQLite::Database& db) {
  const int rc = sqlite3_create_function_v2(db.getHandle(), "search_fold", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            searchFold, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Fail(sqlError(SQLite::Exception(db.getHandle(), rc)));
  return {};
}

void adoptConnection(std::unique_ptr<SQLite::Database> db) {
  std::lock_guard lock(g_conn_mu);
  g_db = std::move(db);
  if (g_db) sqlite3_update_hook(g_db->getHandle(), noteRowChange, nullptr);
  g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  g_open.store(g_db != nullptr);
}

void releaseConnection() {
  std::lock_guard lock(g_conn_mu);
  g_statements.clear();  // statements first: a database with live statements stays open
  g_db.reset();
  g_resource_writes.fetch_add(1, std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  g_open.store(false);
}

bool connectionOpen() { return g_open.load(); }

SQLite::Database* DB() { return g_db.get(); }

ConnectionMutex& DBMutex() { return g_conn_mu; }

}  // namespace tarnwick::index
