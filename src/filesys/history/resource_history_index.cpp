// The history's tables in the workspace database: schema, resource rows, counters and the
// entry rows. Every function takes a connection for itself from a pool of long-lived ones
// and gives it back before it returns; WAL and the busy time-out let these work beside the
// index's own connection.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <vector>

#include "core/revision.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "filesys/history/resource_history_internal.h"
#include "filesys/sqlite_busy.h"

namespace tarnwick::filesys {

namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS lets these run again on a file that has the tables, but it also leaves an older
// table as it is; kColumns and ensureHistoryColumn fill in the columns such a table lacks.
constexpr const char* kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS resources ("
    "id TEXT PRIMARY KEY, kind TEXT NOT NULL, source_kind TEXT, name TEXT NOT NULL, "
    "original_name TEXT, file_name TEXT NOT NULL, content_type TEXT, size INTEGER DEFAULT 0, "
    "doc_id TEXT, folder_id TEXT, type TEXT, path TEXT, "
    "current_revision INTEGER NOT NULL DEFAULT 0, "
    "last_snapshot_revision INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT, updated_at TEXT, deleted_at TEXT)",
    "CREATE TABLE IF NOT EXISTS history_entries ("
    "id TEXT PRIMARY KEY, resource_id TEXT NOT NULL, resource_type TEXT NOT NULL, "
    "revision INTEGER NOT NULL, history_revision INTEGER NOT NULL DEFAULT 0, "
    "current_revision INTEGER NOT NULL DEFAULT 0, kind TEXT NOT NULL, path TEXT NOT NULL, "
    "size INTEGER NOT NULL, hash TEXT NOT NULL, created_at TEXT NOT NULL, reason TEXT, "
    "UNIQUE(resource_id, revision))",
    "CREATE INDEX IF NOT EXISTS idx_history_entries_resource ON history_entries(resource_id, revision)",
    "CREATE INDEX IF NOT EXISTS idx_history_entries_created ON history_entries(created_at)",
};

// The declaration is the text used by ALTER TABLE, so it can differ from the one in
// kCreateStatements: SQLite adds a NOT NULL column only with a non-null default, hence DEFAULT ''
// for name here and none there.
struct HistoryColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
// The only identifiers the schema check ever splices into SQL.
constexpr HistoryColumn kColumns[] = {
    {"resources", "kind", "TEXT NOT NULL DEFAULT ''"},
    {"resources", "name", "TEXT NOT NULL DEFAULT ''"},
    {"resources", "file_name", "TEXT NOT NULL DEFAULT ''"},
    {"resources", "type", "TEXT"},
    {"resources", "path", "TEXT"},
    {"resources", "current_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"resources", "last_snapshot_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"resources", "deleted_at", "TEXT"},
    {"history_entries", "history_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"history_entries", "current_revision", "INTEGER NOT NULL DEFAULT 0"},
};

core::Error sqlError(std::string_view what, const std::exception& e) {
  return core::MakeError(std::string(what) + ": " + e.what());
}

core::Result<bool> hasColumn(SQLite::Database& db, std::string_view table, std::string_view column) {
  try {
    SQLite::Statement q(db, "PRAGMA table_info(" + std::string(table) + ")");
    while (q.executeStep()) {
      // position, name, type, not-null flag, default, key position
      if (q.getColumn(1).getString() == column) return true;
    }
  } catch (const std::exception& e) {
    return core::Fail(sqlError("read table info", e));
  }
  return false;
}

// Takes either kind of slash: "docs\a.md" gives "a.md", a path without slashes comes back whole,
// and one that ends in a slash gives an empty name.
std::string fileNameOf(std::string_view source_path) {
  const std::string p = slashPath(source_path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string nowUTC() { return core::FormatRFC3339(historyNow(), true); }

}  // namespace

std::string slashPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

namespace {

}  // namespace

// Keyed by the full SQL text. Each statement sits behind its own pointer, so a rehash of the map
// does not move it. All of them must be finalised before their connection closes, which is why the
// code below takes such care over the order.
struct HistoryDB::Statements {
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> by_sql;
};

namespace {

// An idle connection and its statements (which go first).
struct IdleHistoryDB {
  HistoryDB::Key key;
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<HistoryDB::Statements> statements;
  IdleHistoryDB(HistoryDB::Key k, std::unique_ptr<SQLite::Database> d, std::unique_ptr<HistoryDB::Statements> s)
      : key(std::move(k)), db(std::move(d)), statements(std::move(s)) {}
  // Has to be declared, as the destructor written below suppresses the implicit move and the
  // unique_ptr members rule out copying; the pool's vector needs it.
  IdleHistoryDB(IdleHistoryDB&&) noexcept = default;
  // Written out for its order, which vector::erase depends on when it shifts elements down. A
  // memberwise move would replace db first and close the old connection while its statements were
  // still alive.
  IdleHistoryDB& operator=(IdleHistoryDB&& o) noexcept {
    statements = std::move(o.statements);
    db = std::move(o.db);
    key = std::move(o.key);
    return *this;
  }
  ~IdleHistoryDB() { statements.reset(); }
};

// One process-wide pool. Its mutex is not recursive, so nothing that opens or returns a HistoryDB
// may run while it is held.
struct HistoryDBPool {
  std::mutex mu;
  // May hold connections to a file that has since been replaced; the next openHistoryDB that finds
  // the file there weeds them out.
  std::vector<IdleHistoryDB> idle;  // guarded by mu
  // Remembers one file, the last one checked. Another file overwrites the mark, and going back to
  // the first merely repeats a check that changes nothing.
  std::optional<HistoryDB::Key> schema_checked;  // guarded by mu
};

HistoryDBPool& historyDBPool() {
  static auto* p = new HistoryDBPool;  // flush timers may record during exit
  return *p;
}

// Limits the idle connections, not the open ones: if six threads hold one each and all give them
// back, four are kept and two are closed.
constexpr std::size_t kMaxIdleHistoryConnections = 4;

// The file's identity: a connection kept on a file that was removed or replaced would
// read and write a file nobody else sees.
std::optional<HistoryDB::Key> historyDBKey(const fs::path& file) {
  // Path, device and inode together: a file swapped in by rename keeps its path but has another
  // inode, so the keys differ. Nullopt means that stat failed, as it does before the file is first
  // created.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return HistoryDB::Key{file.string(), static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// Resets instead of finalising, since the statement stays in the connection's cache. Without it a
// SELECT stopped after its first row would keep its read transaction open in the pool. tryReset
// returns a code where reset would throw, which a destructor must not do.
HistoryStatement::~HistoryStatement() { (void)s_.tryReset(); }

// Runs for a new connection and for one out of the pool alike, so the checkpoint setting is
// applied at each hand-out. A null db gives an empty object whose reset does nothing.
HistoryDB::HistoryDB(std::unique_ptr<SQLite::Database> db, Key key, std::unique_ptr<Statements> statements)
    : db_(std::move(db)), statements_(std::move(statements)), key_(std::move(key)) {
  if (db_) UseWorkspaceCheckpointing(*db_);
}

// The source is left with a null db_, so its destructor returns early and the connection goes back
// to the pool once, not twice.
HistoryDB::HistoryDB(HistoryDB&& other) noexcept
    : db_(std::move(other.db_)), statements_(std::move(other.statements_)), key_(std::move(other.key_)) {}

HistoryDB& HistoryDB::operator=(HistoryDB&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: reset files the old connection under key_, which
    // still has to be the old key.
    reset();
    db_ = std::move(other.db_);
    statements_ = std::move(other.statements_);
    key_ = std::move(other.key_);
  }
  return *this;
}

HistoryDB::~HistoryDB() { reset(); }

// The result borrows a statement owned by this object, so it must be gone before the HistoryDB is;
// declaring it after the HistoryDB ensures that. Asking for the same text again while the first
// result is in use resets that one too, as both share a statement. Throws if the SQL cannot be
// prepared.
HistoryStatement HistoryDB::Prepared(const std::string& sql) {
  if (!statements_) statements_ = std::make_unique<Statements>();
  // The texts are the code's own, a few: every one stays prepared. A statement handed out
  // stays where it is while others are added.
  std::unique_ptr<SQLite::Statement>& s = statements_->by_sql[sql];
  // Null for a text seen for the first time, and also for one whose preparation threw earlier: the
  // map entry was made before the throw, so the next call simply tries again.
  if (!s) {
    s = std::make_unique<SQLite::Statement>(*db_, sql);
  } else {
    (void)s->tryReset();
    // A reset keeps the bound values, so without this a parameter left unbound would silently take
    // the previous caller's value.
    s->clearBindings();
  }
  return HistoryStatement(*s);
}

// Gives the connection back to the pool or closes it. The members are moved out first, which makes
// a second call a no-op.
void HistoryDB::reset() {
  if (!db_) return;
  std::unique_ptr<Statements> statements = std::move(statements_);
  std::unique_ptr<SQLite::Database> db = std::move(db_);
  // Pooling such a connection would hand the next user a half-finished transaction; closing it
  // makes SQLite roll the work back. The statements are dropped explicitly because locals die in
  // reverse order, which would close db before them.
  if (sqlite3_get_autocommit(db->getHandle()) == 0) {  // a transaction left open
    statements.reset();
    return;
  }
  HistoryDBPool& pool = historyDBPool();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kMaxIdleHistoryConnections) {
    pool.idle.emplace_back(key_, std::move(db), std::move(statements));
  } else {
    // The pool is full, so db closes on return; the statements have to go first here as well.
    statements.reset();
  }
}

// Prefers an idle connection to the file now at the path and opens a new one otherwise. Directory
// creation, the busy time-out and the journal switch belong to the second way only. Creates no
// tables: callers that need them run ensureHistoryIndexTables first.
core::Result<HistoryDB> openHistoryDB() {
  const fs::path dir = DataDir() / "indexes";
  const fs::path file = dir / "workspace.db";
  if (auto key = historyDBKey(file)) {
    HistoryDBPool& pool = historyDBPool();
    std::optional<IdleHistoryDB> reuse;
    std::vector<IdleHistoryDB> stale;
    {
      std::lock_guard lock(pool.mu);
      for (auto it = pool.idle.begin(); it != pool.idle.end();) {
        // The first match is taken, further matches stay idle, and entries for another identity
        // move to stale. With idle entries old, current, current, the first goes to stale, the
        // second is reused and the third remains.
        if (it->key == *key) {
          if (!reuse) reuse.emplace(std::move(*it)), it = pool.idle.erase(it);
          else ++it;
        } else {
          stale.push_back(std::move(*it));
          it = pool.idle.erase(it);
        }
      }
    }
    stale.clear();  // closed outside the pool's lock
    if (reuse) return HistoryDB(std::move(reuse->db), *key, std::move(reuse->statements));
  }
  // Needed before the open, since SQLite creates a missing database file but not its directory.
  if (auto st = MakeDirs(dir, 0755); !st) return core::Fail(st.error());
  try {
    auto db = std::make_unique<SQLite::Database>(file.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Set before the journal switch, which may itself have to wait for a lock.
    SetBusyWait(*db, std::chrono::seconds(5));
    // In WAL mode readers do not block the writer, nor the writer them, so history reads can go on
    // beside other connections' commits.
    db->exec("PRAGMA journal_mode=WAL;");
    // Read again after the open, because the file may only now have come into being and so had no
    // identity at the first look.
    auto key = historyDBKey(file);
    return HistoryDB(std::move(db), key ? *key : HistoryDB::Key{file.string()});
  } catch (const std::exception& e) {
    return core::Fail(sqlError("open history index", e));
  }
}

namespace {

// While it lives, commits of the connection stay in the WAL file until its next flush (a
// checkpoint or a commit that flushes); then every commit is flushed again.
class LogFlushedCommits {
 public:
  explicit LogFlushedCommits(HistoryDB& db) : db_(db), previous_(level(db)) {
    db_.Prepared("PRAGMA synchronous = NORMAL")->exec();
  }
  ~LogFlushedCommits() {
    try {
      db_.Prepared("PRAGMA synchronous = " + std::to_string(previous_))->exec();
    } catch (...) {
      // Fails only inside a transaction, and the statement above has ended.
    }
  }
  LogFlushedCommits(const LogFlushedCommits&) = delete;
  LogFlushedCommits& operator=(const LogFlushedCommits&) = delete;

 private:
  static int level(HistoryDB& db) {
    HistoryStatement q = db.Prepared("PRAGMA synchronous");
    if (!q->executeStep()) throw SQLite::Exception("no synchronous level");
    return q->getColumn(0).getInt();
  }
  HistoryDB& db_;
  int previous_;
};

}  // namespace

// Adds one column if the table lacks it and succeeds quietly if it is there, so it can be
// repeated. The three texts must match one kColumns row as a whole: "resources", "path", "TEXT"
// passes, while the same column declared INTEGER is refused before the database is touched.
core::Status ensureHistoryColumn(SQLite::Database& db, std::string_view table,
                                 std::string_view column, std::string_view declaration) {
  bool known = false;
  for (const auto& c : kColumns) {
    if (c.table == table && c.column == column && c.declaration == declaration) known = true;
  }
  if (!known) {
    return core::Fail("unknown history column: " + std::string(table) + "." + std::string(column),
                      std::string(core::kInvalid));
  }
  auto has = hasColumn(db, table, column);
  if (!has) return core::Fail(has.error());
  if (*has) return {};
  try {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, hence the check above. Existing rows read the
    // declared default, so an old entry gets history_revision 0, a case
    // listResourceHistoryFromIndex allows for.
    db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
            std::string(declaration));
  } catch (const std::exception& e) {
    // Another connection may have added it between the check and the change.
    if (auto again = hasColumn(db, table, column); again && *again) return {};
    return core::Fail(sqlError("add column " + std::string(column), e));
  }
  return {};
}

namespace {

// The tables, indexes and missing columns of the history, made on `db`.
core::Status makeHistoryIndexTables(SQLite::Database& db) {
  // Opens no transaction itself. Called bare, each statement commits alone, and a failure halfway
  // leaves the earlier ones in place for the next run to continue from.
  try {
    for (const char* sql : kCreateStatements) db.exec(sql);
  } catch (const std::exception& e) {
    return core::Fail(sqlError("create history tables", e));
  }
  // Comes after the CREATE statements because ALTER needs the table to exist. On a new file every
  // column is found and nothing is altered.
  for (const auto& c : kColumns) {
    if (auto st = ensureHistoryColumn(db, c.table, c.column, c.declaration); !st) return st;
  }
  return {};
}

// To be called once the tables exist. The identity is read afresh, as the file may have been
// created by the very call that made them; if stat fails the old mark stays and the next check
// runs in full.
void markHistoryIndexTablesChecked(const fs::path& file) {
  if (auto made = historyDBKey(file)) {
    HistoryDBPool& pool = historyDBPool();
    std::lock_guard lock(pool.mu);
    pool.schema_checked = made;
  }
}

}  // namespace

// Nearly every entry point calls this first, so the usual case costs one stat and a short lock.
// The mark is tied to the file's identity: a database replaced while the process runs gets its
// tables again.
core::Status ensureHistoryIndexTables() {
  const fs::path file = DataDir() / "indexes" / "workspace.db";
  const auto key = historyDBKey(file);
  if (key) {
    HistoryDBPool& pool = historyDBPool();
    // Released at the end of this block, before openHistoryDB takes the same mutex. Two threads
    // may therefore both go on to the full check, which is harmless because its steps can be
    // repeated.
    std::lock_guard lock(pool.mu);
    if (pool.schema_checked == key) return {};
  }
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  if (auto st = makeHistoryIndexTables(**db); !st) return st;
  markHistoryIndexTablesChecked(file);
  return {};
}

// Works on the caller's connection instead of one from the pool. The path serves only to mark the
// file as checked, so it must name the file that db has open.
core::Status EnsureHistoryIndexTablesOn(SQLite::Database& db, const fs::path& file) {
  // One savepoint for all of them: a new file gets its tables, indexes and columns in one
  // commit (one flush, not one per statement), inside or outside a caller's transaction.
  try {
    db.exec("SAVEPOINT history_tables");
  } catch (const std::exception& e) {
    return core::Fail(sqlError("create history tables", e));
  }
  core::Status made = makeHistoryIndexTables(db);
  try {
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so the RELEASE below
    // is needed after a failure too; otherwise the connection would stay inside a transaction.
    if (!made) db.exec("ROLLBACK TO history_tables");
    db.exec("RELEASE history_tables");
  } catch (const std::exception& e) {
    return core::Fail(sqlError("create history tables", e));
  }
  // The error from making the tables is returned only now, after the savepoint has been closed.
  if (!made) return made;
  markHistoryIndexTablesChecked(file);
  return {};
}

// Makes sure a row exists without disturbing its counters. On an existing row only type, path and
// updated_at change, and an empty type or path keeps the stored one. The revisions and deleted_at
// passed in count for a new row alone: a row at revision 7 stays at 7 when this is called with 0.
core::Status ensureResourceHistoryRow(std::string_view resource_id, std::string_view resource_type,
                                      std::string_view source_path, std::string_view timestamp,
                                      int64_t current_revision, int64_t last_snapshot_revision,
                                      std::string_view deleted_at) {
  if (auto st = ensureHistoryIndexTables(); !st) return st;
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  const std::string ts = timestamp.empty() ? nowUTC() : std::string(timestamp);
  const std::string path = slashPath(source_path);
  try {
    SQLite::Statement q(**db,
                        "INSERT INTO resources (id, kind, name, file_name, type, path, current_revision, "
                        "last_snapshot_revision, created_at, updated_at, deleted_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT(id) DO UPDATE SET "
                        "type = CASE WHEN excluded.type <> '' THEN excluded.type ELSE resources.type END, "
                        "path = CASE WHEN excluded.path <> '' THEN excluded.path ELSE resources.path END, "
                        "updated_at = excluded.updated_at");
    q.bind(1, std::string(resource_id));
    q.bind(2, std::string(resource_type));
    // name may not be null, so a new row takes the id for it, just as kind takes the type. Neither
    // is in the update list, so a name already stored survives.
    q.bind(3, std::string(resource_id));
    q.bind(4, fileNameOf(source_path));
    q.bind(5, std::string(resource_type));
    q.bind(6, path);
    q.bind(7, current_revision);
    q.bind(8, last_snapshot_revision);
    q.bind(9, ts);
    q.bind(10, ts);
    q.bind(11, std::string(deleted_at));
    q.exec();
  } catch (const std::exception& e) {
    return core::Fail(sqlError("ensure history row", e));
  }
  return {};
}

namespace {

// The counters' row of one resource, as updateResourceCurrentRevision writes it.
struct CurrentRevisionRow {
  // Owned strings, not views: a held row outlives the call that built it.
  std::string type, id, path;
  int64_t current_revision = 0, last_snapshot_revision = 0;
  // Set when the revision was recorded, so a row written after a hold still carries the time of
  // the change.
  std::string now;
};

// Throws on a database error; both callers catch it. Unlike ensureResourceHistoryRow it overwrites
// the counters with whatever it is given and clears deleted_at, so recording a revision brings a
// deleted resource's row back to life. created_at keeps its first value.
void writeCurrentRevisionRow(HistoryDB& db, const CurrentRevisionRow& row) {
  // meta.json, written next (or with pending.json) and flushed, is where the counters are
  // read from; this row only follows it (the loaders take the larger of the two), so its
  // commit may wait in the log for the next flush: a killed process loses nothing, and
  // after a power cut the row is at most behind meta.json.
  const LogFlushedCommits flush_later(db);
  HistoryStatement q = db.Prepared(
                      "INSERT INTO resources (id, kind, name, file_name, type, path, current_revision, "
                      "last_snapshot_revision, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(id) DO UPDATE SET "
                      "type = CASE WHEN excluded.type <> '' THEN excluded.type ELSE resources.type END, "
                      "path = CASE WHEN excluded.path <> '' THEN excluded.path ELSE resources.path END, "
                      "current_revision = excluded.current_revision, "
                      "last_snapshot_revision = excluded.last_snapshot_revision, "
                      "updated_at = excluded.updated_at, deleted_at = NULL");
  q->bind(1, row.id);
  q->bind(2, row.type);
  q->bind(3, row.id);
  q->bind(4, fileNameOf(row.path));
  q->bind(5, row.type);
  q->bind(6, slashPath(row.path));
  q->bind(7, row.current_revision);
  q->bind(8, row.last_snapshot_revision);
  q->bind(9, row.now);
  q->bind(10, row.now);
  q->exec();
}

// Rows held back while the workspace database is rewritten (HoldHistoryCounterRows).
struct HeldRows {
  std::mutex mu;
  // A count, so holds may overlap: with two holders the first release goes from 2 to 1 and the
  // rows stay back until the second.
  int holds = 0;                                 // guarded by mu
  std::map<std::string, CurrentRevisionRow> rows;  // guarded by mu: the latest per resource
};

HeldRows& heldRows() {
  static HeldRows* h = new HeldRows();
  return *h;
}

// True when the row was taken to be written later.
bool holdRow(CurrentRevisionRow& row) {
  HeldRows& h = heldRows();
  std::lock_guard lock(h.mu);
  // The row is left untouched in this case, and the caller goes on to write it.
  if (h.holds == 0) return false;
  // Copied, not moved, because the row is stored whole and still needs its id. A later row for the
  // same id replaces the earlier one, so ten changes during a hold cost one write.
  std::string key = row.id;
  h.rows.insert_or_assign(std::move(key), std::move(row));
  return true;
}

}  // namespace

// Each call with true needs its matching call with false. The release that brings the count to
// zero writes the held rows, and failures there are not reported.
void HoldHistoryCounterRows(bool hold) {
  HeldRows& h = heldRows();
  std::map<std::string, CurrentRevisionRow> rows;
  {
    std::lock_guard lock(h.mu);
    h.holds += hold ? 1 : -1;
    if (h.holds > 0 || h.rows.empty()) return;
    // Taken out under the lock and written after it, so that threads recording meanwhile do not
    // wait for the database.
    rows.swap(h.rows);
  }
  auto db = openHistoryDB();
  if (!db) return;  // the rows follow meta.json, which holds the counters
  for (const auto& [id, row] : rows) {
    // One try per row, so a row that fails does not keep the rest from being written.
    try {
      writeCurrentRevisionRow(*db, row);
    } catch (const std::exception&) {
      // As above: meta.json is where the counters are read from.
    }
  }
}

// Stores the counters twice, first in the resources row and then in the meta file. The history
// revision, the patch count and the time of the last snapshot go to the meta file alone. If the
// row cannot be written the call fails before the meta file is touched.
core::Status updateResourceCurrentRevision(std::string_view resource_type,
                                           std::string_view resource_id,
                                           std::string_view source_path, int64_t current_revision,
                                           int64_t history_revision,
                                           int64_t last_snapshot_revision,
                                           int64_t patch_count_since_snapshot,
                                           std::string_view last_snapshot_at, bool flush_folder,
                                           HistoryFileWrite* deferred) {
  if (auto st = ensureHistoryIndexTables(); !st) return st;
  const std::string now = nowUTC();
  CurrentRevisionRow row{std::string(resource_type), std::string(resource_id), std::string(source_path),
                         current_revision, last_snapshot_revision, now};
  // holdRow moves from the row only when it returns true, so it is still whole inside this branch.
  // A held row counts as done here and the meta file is written at once.
  if (!holdRow(row)) {
    auto db = openHistoryDB();
    if (!db) return core::Fail(db.error());
    try {
      writeCurrentRevisionRow(*db, row);
    } catch (const std::exception& e) {
      return core::Fail(sqlError("update history counters", e));
    }
  }
  // Filled from the parameters and not from row, whose strings may have been moved away by
  // holdRow. Both records share the same now.
  ResourceHistoryMeta m;
  m.ID = std::string(resource_id);
  m.Type = std::string(resource_type);
  m.CurrentRevision = current_revision;
  m.HistoryRevision = history_revision;
  m.LastSnapshotRevision = last_snapshot_revision;
  m.PatchCountSinceSnapshot = patch_count_since_snapshot;
  m.UpdatedAt = now;
  m.LastSnapshotAt = std::string(last_snapshot_at);
  return writeResourceHistoryMeta(m, flush_folder, deferred);
}

// Counts a change that gets no history entry: the current revision advances while the history
// revision, the snapshot fields and the patch count are carried over as loaded. With history
// switched off it succeeds without writing anything.
core::Status recordResourceCurrentRevision(std::string_view resource_type,
                                           std::string_view resource_id,
                                           std::string_view source_path, bool flush_folder,
                                           HistoryFileWrite* deferred) {
  if (!normalizedHistorySettings().HistoryEnabled) return {};
  auto meta = loadResourceHistoryMetaForWrite(resource_type, resource_id);
  if (!meta) return core::Fail(meta.error());
  // Empty when the revision cannot go any higher; the call then fails before either record is
  // changed.
  const auto next = core::NextRevision(meta->CurrentRevision);
  if (!next) return core::Fail(historyRevisionOverflow(resource_id));
  return updateResourceCurrentRevision(resource_type, resource_id, source_path,
                                       *next, meta->HistoryRevision,
                                       meta->LastSnapshotRevision, meta->PatchCountSinceSnapshot,
                                       meta->LastSnapshotAt, flush_folder, deferred);
}

// Writes the resource row and then the entry on the caller's connection. It begins no transaction,
// so a caller that needs both or neither must have one open. Here the type and path replace the
// stored ones even when empty.
core::Status writeHistoryEntryRows(SQLite::Database& db, const ResourceHistoryEntry& entry,
                                   std::string_view source_path, int64_t last_snapshot_revision,
                                   std::string_view now) {
  try {
    SQLite::Statement up(db,
                         "INSERT INTO resources (id, kind, name, file_name, type, path, current_revision, "
                         "last_snapshot_revision, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET type = excluded.type, path = excluded.path, "
                         "current_revision = excluded.current_revision, "
                         "last_snapshot_revision = excluded.last_snapshot_revision, "
                         "updated_at = excluded.updated_at, deleted_at = NULL");
    up.bind(1, entry.ResourceID);
    up.bind(2, entry.ResourceType);
    up.bind(3, entry.ResourceID);
    up.bind(4, fileNameOf(source_path));
    up.bind(5, entry.ResourceType);
    up.bind(6, slashPath(source_path));
    up.bind(7, entry.CurrentRevision);
    up.bind(8, last_snapshot_revision);
    up.bind(9, std::string(now));
    up.bind(10, std::string(now));
    up.exec();

    // OR REPLACE removes a row that has the same id or the same resource and revision, so
    // recording an entry again overwrites it instead of failing on the unique constraint.
    SQLite::Statement ins(db,
                          "INSERT OR REPLACE INTO history_entries (id, resource_id, resource_type, "
                          "revision, history_revision, current_revision, kind, path, size, hash, "
                          "created_at, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, entry.ID);
    ins.bind(2, entry.ResourceID);
    ins.bind(3, entry.ResourceType);
    // Both revision columns get HistoryRevision, and entry.Revision is not stored. The unique pair
    // of resource and revision therefore counts history revisions, not current ones.
    ins.bind(4, entry.HistoryRevision);
    ins.bind(5, entry.HistoryRevision);
    ins.bind(6, entry.CurrentRevision);
    ins.bind(7, entry.Kind);
    ins.bind(8, entry.Path);
    ins.bind(9, entry.Size);
    ins.bind(10, entry.Hash);
    ins.bind(11, entry.CreatedAt);
    ins.bind(12, entry.Reason);
    ins.exec();
  } catch (const std::exception& e) {
    return core::Fail(sqlError("write history entry", e));
  }
  return {};
}

// Newest first, ordered by history_revision or, where that is 0, by revision: a row with 0 and 5
// sorts as 5. newest_only asks for the rows at the top value, which can be more than one. A
// resource without entries gives an empty list, not an error.
core::Result<std::vector<ResourceHistoryEntry>> listResourceHistoryFromIndex(
    std::string_view resource_id, bool newest_only) {
  if (auto st = ensureHistoryIndexTables(); !st) return core::Fail(st.error());
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  std::vector<ResourceHistoryEntry> out;
  try {
    static constexpr const char* kAll =
        "SELECT id, resource_id, resource_type, COALESCE(current_revision, 0), "
        "COALESCE(history_revision, 0), COALESCE(revision, 0), kind, path, size, hash, "
        "created_at, COALESCE(reason, '') FROM history_entries WHERE resource_id = ? "
        "ORDER BY COALESCE(NULLIF(history_revision, 0), revision) DESC";
    // Only the rows at the highest revision, in the same order.
    static constexpr const char* kNewest =
        "SELECT id, resource_id, resource_type, COALESCE(current_revision, 0), "
        "COALESCE(history_revision, 0), COALESCE(revision, 0), kind, path, size, hash, "
        "created_at, COALESCE(reason, '') FROM history_entries WHERE resource_id = ?1 "
        "AND COALESCE(NULLIF(history_revision, 0), revision) = (SELECT "
        "MAX(COALESCE(NULLIF(history_revision, 0), revision)) FROM history_entries "
        "WHERE resource_id = ?1) "
        "ORDER BY COALESCE(NULLIF(history_revision, 0), revision) DESC";
    // ?1 appears twice in the second query but is a single parameter, so one bind serves both
    // texts.
    HistoryStatement q = db->Prepared(newest_only ? kNewest : kAll);
    q->bind(1, std::string(resource_id));
    while (q->executeStep()) {
      ResourceHistoryEntry e;
      e.ID = q->getColumn(0).getString();
      e.ResourceID = q->getColumn(1).getString();
      e.ResourceType = q->getColumn(2).getString();
      e.CurrentRevision = q->getColumn(3).getInt64();
      e.HistoryRevision = q->getColumn(4).getInt64();
      e.Revision = q->getColumn(5).getInt64();
      e.Kind = q->getColumn(6).getString();
      e.Path = q->getColumn(7).getString();
      e.Size = q->getColumn(8).getInt64();
      e.Hash = q->getColumn(9).getString();
      e.CreatedAt = q->getColumn(10).getString();
      e.Reason = q->getColumn(11).getString();
      // Follows the rule of the ORDER BY, so callers can read either field: stored as 0 and 5,
      // both come out as 5. The next line covers the opposite case, and two zeros stay zero.
      if (e.HistoryRevision == 0) e.HistoryRevision = e.Revision;
      if (e.Revision == 0) e.Revision = e.HistoryRevision;
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return core::Fail(sqlError("list history", e));
  }
  return out;
}

// A best-effort lookup: an unknown id, a failed open and a failed query all give two empty
// strings, so the caller cannot tell them apart.
std::pair<std::string, std::string> resourceTypeAndPath(std::string_view resource_id) {
  if (!ensureHistoryIndexTables()) return {};
  auto db = openHistoryDB();
  if (!db) return {};
  try {
    HistoryStatement q = db->Prepared("SELECT COALESCE(type, ''), COALESCE(path, '') FROM resources WHERE id = ?");
    q->bind(1, std::string(resource_id));
    if (q->executeStep()) return {q->getColumn(0).getString(), q->getColumn(1).getString()};
  } catch (const std::exception&) {
  }
  return {};
}

std::pair<std::string, std::string> ResourceTypeAndPathForHistory(std::string_view resource_id) {
  return resourceTypeAndPath(resource_id);
}

core::Status MarkResourceHistoryDeleted(std::string_view resource_id) {
  return MarkResourceHistoriesDeleted({std::string(resource_id)});
}

// Marks all the ids or none: if a statement throws, the transaction's destructor rolls back before
// the connection returns to the pool. An id without a row changes nothing and is no error. Only
// the resources rows are stamped, all with the same time; their history entries stay.
core::Status MarkResourceHistoriesDeleted(const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return {};
  if (auto st = ensureHistoryIndexTables(); !st) return st;
  auto db = openHistoryDB();
  if (!db) return core::Fail(db.error());
  try {
    SQLite::Transaction tx(**db);
    SQLite::Statement q(**db, "UPDATE resources SET deleted_at = ? WHERE id = ?");
    const std::string now = nowUTC();
    for (const std::string& id : resource_ids) {
      q.bind(1, now);
      q.bind(2, id);
      q.exec();
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next id
      // would fail without this.
      q.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(sqlError("mark history deleted", e));
  }
  return {};
}

}  // namespace tarnwick::filesys
