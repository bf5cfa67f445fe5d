/*
 * Keeps one PDF's page statuses and text lines in a SQLite database and searches those lines.
 * openIndexDB opens a connection and brings the schema up to date, which the other functions rely
 * on. replacePageIndex writes a page's status, line rows, full-text entries and packed details in
 * one transaction, and readPageLines puts rows and details together again by position. Both depend
 * on a page's rows having consecutive keys, recorded in line_details. The full-text table stores
 * no text of its own, so its entries have to change together with the rows. Searches try the
 * full-text index first and fill up with a substring scan.
 */
#include "pdfindex/text_index_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <unordered_set>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "core/gzip.h"
#include "core/unicode.h"
#include "pdfindex/page_storage.h"

namespace tarnwick::pdfindex {

namespace {

core::Error sqlError(const std::exception& e) { return core::MakeError(e.what()); }

// Interrupts the connection's statements once the caller's context ends, so a client
// that goes away does not keep a long query running.
class ContextGuard {
 public:
  // SQLite calls poll about every 1000 virtual machine steps while a statement runs. A connection
  // has one progress handler, so a second guard on the same connection would replace this one, and
  // its destructor would leave the outer guard without a handler.
  ContextGuard(const core::Context& ctx, SQLite::Database& db) : ctx_(ctx), db_(db) {
    sqlite3_progress_handler(db_.getHandle(), 1000, &ContextGuard::poll, this);
  }
  // The handler holds a pointer to this guard, so it has to be removed before the guard goes away.
  ~ContextGuard() { sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  // The context's own error when it ended, else the database's.
  core::Error error(const std::exception& e) const {
    // An interrupted statement throws like any database failure; asking the context first tells a
    // caller that gave up from a real database error.
    if (auto err = ctx_.Err()) return *err;
    return sqlError(e);
  }
  // Asked before work starts, since a short statement can finish before poll is ever called.
  std::optional<core::Error> ended() const { return ctx_.Err(); }

 private:
  // A non-zero result makes SQLite abort the running statement, which then surfaces as an
  // exception in the guarded function.
  static int poll(void* self) { return static_cast<ContextGuard*>(self)->ctx_.Done() ? 1 : 0; }
  // Both are references, so the context and the connection must outlive the guard.
  const core::Context& ctx_;
  SQLite::Database& db_;
};

// With external content SQLite does not keep the index in step with text_items: replacePageIndex
// adds and removes the entries itself, and upgradeLineRows rebuilds them. UNINDEXED columns can be
// selected but do not match a query.
constexpr const char* kFTSTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts_text USING fts5(\n"
    "  text,\n"
    "  page UNINDEXED,\n"
    "  item_id UNINDEXED,\n"
    "  content='fts_text_source',\n"
    "  content_rowid='rid',\n"
    "  tokenize='unicode61',\n"
    // Ranking measures the few lines it ranks from their text instead.
    "  columnsize=0\n"
    ")";

// Run on every opening, hence IF NOT EXISTS throughout. The pages table gets scanned_page from
// kAddedColumns even in a new database, so both lists must have run before kUpsertPage or
// kSelectPage can be prepared.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS pages (\n"
    "  page INTEGER PRIMARY KEY,\n"
    "  width REAL NOT NULL,\n"
    "  height REAL NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  has_native_text INTEGER NOT NULL DEFAULT 0,\n"
    "  native_text_status TEXT NOT NULL DEFAULT '',\n"
    "  ocr_status TEXT NOT NULL DEFAULT '',\n"
    "  final_text_source TEXT NOT NULL DEFAULT '',\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  error TEXT\n"
    ")",
    // One row per line, a page's rows under consecutive keys (line_details); the box in
    // hundredths of a point. The line's other fields (its id among them) are in
    // line_details. Small keys keep the full-text index small.
    "CREATE TABLE IF NOT EXISTS text_items (\n"
    "  rid INTEGER PRIMARY KEY,\n"
    "  page INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL,\n"
    "  x0 INTEGER NOT NULL,\n"
    "  y0 INTEGER NOT NULL,\n"
    "  x1 INTEGER NOT NULL,\n"
    "  y1 INTEGER NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  confidence REAL\n"
    ")",
    // Per page with lines: where its rows begin, how many there are, and the gzipped list
    // of their other fields in row order (lineDetailsJSON; null for rows carried over
    // from an older database).
    "CREATE TABLE IF NOT EXISTS line_details (\n"
    "  page INTEGER PRIMARY KEY,\n"
    "  first_rid INTEGER NOT NULL,\n"
    "  rows INTEGER NOT NULL,\n"
    "  lines BLOB\n"
    ")",
    // The full-text table keeps only its index: its columns are read from the line rows
    // through this view, so the text is stored once. The rows' keys are the entries' rowids.
    "CREATE VIEW IF NOT EXISTS fts_text_source AS SELECT rid, text, page, rid AS item_id FROM text_items",
    kFTSTable,
};

// Columns older databases lack; each fails harmlessly where the column exists.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE pages ADD COLUMN scanned_page INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pages ADD COLUMN native_text_status TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pages ADD COLUMN ocr_status TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pages ADD COLUMN final_text_source TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pages ADD COLUMN reason TEXT NOT NULL DEFAULT ''",
};

// The placeholders follow the bind order in putPageStatusRow. On conflict every column but the key
// is overwritten, so a caller that wants to keep part of a row has to read it first, as
// updatePageStatuses allows.
constexpr const char* kUpsertPage =
    "INSERT INTO pages (page, width, height, status, has_native_text, scanned_page, native_text_status, "
    "ocr_status, final_text_source, reason, updated_at, error) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(page) DO UPDATE SET width=excluded.width, height=excluded.height, status=excluded.status, "
    "has_native_text=excluded.has_native_text, scanned_page=excluded.scanned_page, "
    "native_text_status=excluded.native_text_status, ocr_status=excluded.ocr_status, "
    "final_text_source=excluded.final_text_source, reason=excluded.reason, updated_at=excluded.updated_at, "
    "error=excluded.error";

// scanHits reads these columns by position, and the text appended to them must name the line rows
// ti and the pages p. With the LEFT JOIN, a line whose page has no status row is still found, with
// width and height 0.
constexpr const char* kHitColumns =
    "SELECT ti.page, COALESCE(p.width, 0), COALESCE(p.height, 0), ti.text, ti.x0, ti.y0, ti.x1, ti.y1, ti.source, ti.rid ";

// Boxes are stored as whole hundredths of a point: 7250 becomes 72.5.
double fromCenti(const SQLite::Column& c) { return static_cast<double>(c.getInt64()) / 100; }

// The keys of a page's rows, [first, first + rows); none without a details row.
struct PageRows {
  // The defaults describe a page without lines: BETWEEN first AND first + rows - 1 becomes BETWEEN
  // 0 AND -1, which selects nothing.
  int64_t first = 0, rows = 0;
  // Unset when the details were not asked for, when the page has no row in line_details, or when
  // the stored column is null.
  std::optional<std::string> details;  // gzipped
};

// A caller that needs the key range alone passes false, so the packed details are not fetched.
PageRows pageRows(SQLite::Database& db, int page, bool with_details) {
  SQLite::Statement q(db, with_details ? "SELECT first_rid, rows, lines FROM line_details WHERE page = ?"
                                       : "SELECT first_rid, rows FROM line_details WHERE page = ?");
  q.bind(1, page);
  PageRows r;
  if (!q.executeStep()) return r;
  r.first = q.getColumn(0).getInt64();
  r.rows = q.getColumn(1).getInt64();
  if (with_details && !q.getColumn(2).isNull()) {
    // The blob's memory belongs to the statement and lasts only until it moves on, so the bytes
    // are copied out.
    const SQLite::Column blob = q.getColumn(2);
    r.details.emplace(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
  }
  return r;
}

// Database errors leave here as exceptions and become a failed result in runHitQuery, where the
// guard can tell an interruption from another error.
core::Result<std::vector<SearchHit>> scanHits(SQLite::Statement& q) {
  std::vector<SearchHit> hits;
  while (q.executeStep()) {
    SearchHit h;
    h.Page = q.getColumn(0).getInt();
    h.Width = q.getColumn(1).getDouble();
    h.Height = q.getColumn(2).getDouble();
    h.Text = q.getColumn(3).getString();
    h.Box = {fromCenti(q.getColumn(4)), fromCenti(q.getColumn(5)), fromCenti(q.getColumn(6)),
             fromCenti(q.getColumn(7))};
    h.Source = q.getColumn(8).getString();
    h.Row = q.getColumn(9).getInt64();
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

core::OrderedJson ToJSON(const IndexStatus& s) {
  core::OrderedJson o;
  o["resourceId"] = s.ResourceID;
  o["pdfHash"] = s.PDFHash;
  if (!s.Fingerprint.empty()) o["fingerprint"] = s.Fingerprint;
  o["pageCount"] = s.PageCount;
  o["ready"] = s.Ready;
  o["partial"] = s.Partial;
  o["readyPages"] = s.ReadyPages;
  o["pendingPages"] = s.PendingPages;
  o["processingPages"] = s.ProcessingPages;
  o["errorPages"] = s.ErrorPages;
  o["updatedAt"] = s.UpdatedAt;
  return o;
}

// A size of 0 means the page had no known size, so it is left out rather than sent as a real
// measure. Row serves to merge results in searchLines and is not sent.
core::OrderedJson ToJSON(const SearchHit& h) {
  core::OrderedJson o;
  o["page"] = h.Page;
  if (h.Width != 0) o["width"] = h.Width;
  if (h.Height != 0) o["height"] = h.Height;
  o["text"] = h.Text;
  o["bbox"] = core::OrderedJson::array({h.Box[0], h.Box[1], h.Box[2], h.Box[3]});
  o["source"] = h.Source;
  return o;
}

// Fills in only the decisions that are still empty, so a value set explicitly stays. A ready,
// scanned page without native text gets "empty", "pending" and "ocr". It runs both before a row is
// written and after it is read, so rows whose added columns hold the default '' read like new
// ones; applying it twice changes nothing more.
PageStatus normalizePageStatusDecision(PageStatus s) {
  if (s.NativeTextStatus.empty()) {
    if (s.HasNativeText) {
      s.NativeTextStatus = "ready";
    } else if (s.Status == "ready") {
      s.NativeTextStatus = "empty";
    }
  }
  if (s.OCRStatus.empty()) s.OCRStatus = s.ScannedPage ? "pending" : "not_required";
  if (s.FinalTextSource.empty()) {
    // Scanned is asked first: a scanned page that also has native text still gets "ocr". With
    // neither, the source stays empty.
    if (s.ScannedPage) {
      s.FinalTextSource = "ocr";
    } else if (s.HasNativeText) {
      s.FinalTextSource = "native";
    }
  }
  return s;
}

void IndexDBCloser::operator()(SQLite::Database* db) const noexcept { delete db; }

core::Result<IndexDB> openIndexDB(std::string_view hash) {
  // A hash for which there is no cache directory is turned away before anything is held, made or
  // opened.
  if (auto dir = CacheDir(hash); !dir) return core::Fail(dir.error());
  // Held before the directory is made, so that a removal under way finishes first.
  auto hold = holdCacheDir(hash);
  if (auto ok = ensureCacheDirs(hash); !ok) return core::Fail(ok.error());
  // The deleter carries the hold, so the hold travels with the handle that owns the connection. If
  // a later step fails, the handle goes out of scope and closes the connection.
  IndexDB db(nullptr, IndexDBCloser{hold});
  try {
    db.reset(new SQLite::Database(indexDBPath(hash)->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
    // The busy time-out first: switching the journal mode takes a lock, and without the
    // time-out a connection opened while another one writes fails at once.
    db->exec("PRAGMA busy_timeout=5000;");
    // A new database gives the pages freed by re-indexed pages and full-text merges back to
    // the file system. Set only before its first table (where it takes effect), since the
    // pragma on an existing database slows every opening.
    if (SQLite::Statement q(*db, "SELECT COUNT(*) FROM sqlite_master"); q.executeStep() && q.getColumn(0).getInt() == 0) {
      db->exec("PRAGMA auto_vacuum=FULL;");
    }
    // WAL lets other connections read while one writes. With synchronous=NORMAL a power failure
    // may lose the latest commits but does not corrupt the database.
    db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  if (auto ok = ensureSchema(*db); !ok) return core::Fail(ok.error());
  return db;
}

namespace {

bool hasColumn(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

// An older database keys its line rows by line id, with boxes in points, and its
// full-text table may hold its own copy of every line. Its rows are carried over into the
// current form (their page files hold the lines whole) and the full-text index rebuilt.
bool olderLineRows(SQLite::Database& db) {
  // The existence check keeps a new database, which has no text_items yet, from being taken for an
  // older one.
  return db.tableExists("text_items") && !hasColumn(db, "text_items", "rid");
}

void upgradeLineRows(SQLite::Database& db) {
  // Checked once without a lock, so that the usual opening of a current database does not wait for
  // a writer, and again below under the write lock.
  if (!olderLineRows(db)) return;
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!olderLineRows(db)) return;  // another connection did it first
  // The old view and full-text table have to go, or IF NOT EXISTS in kSchema would keep them in
  // their old form.
  db.exec("DROP VIEW IF EXISTS fts_text_source");
  db.exec("DROP TABLE IF EXISTS fts_text");
  db.exec("DROP INDEX IF EXISTS idx_text_items_page");
  db.exec("ALTER TABLE text_items RENAME TO text_items_older");
  for (const char* sql : kSchema) db.exec(sql);
  // Inserting in page order into an empty table gives each page one unbroken run of keys. Three
  // rows on page 1 and two on page 2 get keys 1 to 3 and 4 to 5. An x0 of 72.346 points is stored
  // as 7235.
  db.exec(
      "INSERT INTO text_items (page, text, x0, y0, x1, y1, source, confidence) "
      "SELECT page, text, CAST(round(x0 * 100) AS INTEGER), CAST(round(y0 * 100) AS INTEGER), "
      "CAST(round(x1 * 100) AS INTEGER), CAST(round(y1 * 100) AS INTEGER), source, confidence "
      "FROM text_items_older ORDER BY page, rowid");
  // Works out each page's range from the keys just given: (1, 3) and (4, 2) in the example above.
  // The NULL tells readPageLines that these rows have no stored details.
  db.exec(
      "INSERT INTO line_details (page, first_rid, rows, lines) "
      "SELECT page, MIN(rid), COUNT(*), NULL FROM text_items GROUP BY page");
  db.exec("DROP TABLE text_items_older");
  // Reads every line through the view, so it has to come after the rows are in place.
  db.exec("INSERT INTO fts_text(fts_text) VALUES('rebuild')");
  tx.commit();
}

}  // namespace

core::Status ensureSchema(SQLite::Database& db) {
  try {
    // Must come before kSchema: CREATE TABLE IF NOT EXISTS would accept the older text_items as it
    // is, and the new view would then name a rid column that table lacks.
    upgradeLineRows(db);
    for (const char* sql : kSchema) db.exec(sql);
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  for (const char* sql : kAddedColumns) {
    // SQLite has no ADD COLUMN IF NOT EXISTS. A try block for each statement lets the remaining
    // columns be added after one turns out to exist.
    try {
      db.exec(sql);
    } catch (const std::exception&) {
      // The column is there already.
    }
  }
  return {};
}

namespace {

// getPageStatusRow reads these columns by position. The error column may be null and is read as an
// empty text.
constexpr const char* kSelectPage =
    "SELECT page, width, height, status, has_native_text, scanned_page, "
    "COALESCE(native_text_status, ''), COALESCE(ocr_status, ''), "
    "COALESCE(final_text_source, ''), COALESCE(reason, ''), updated_at, COALESCE(error, '') "
    "FROM pages WHERE page = ?";

// Binds the normalised status to kUpsertPage and runs it.
void putPageStatusRow(SQLite::Statement& q, const PageStatus& in) {
  const PageStatus s = normalizePageStatusDecision(in);
  // The same prepared statement serves many pages, and SQLite refuses new bindings on a statement
  // that has run and was not reset.
  q.reset();
  q.bind(1, s.Page);
  q.bind(2, s.Width);
  q.bind(3, s.Height);
  q.bind(4, s.Status);
  q.bind(5, s.HasNativeText ? 1 : 0);
  q.bind(6, s.ScannedPage ? 1 : 0);
  q.bind(7, s.NativeTextStatus);
  q.bind(8, s.OCRStatus);
  q.bind(9, s.FinalTextSource);
  q.bind(10, s.Reason);
  q.bind(11, static_cast<int64_t>(s.UpdatedAt));
  q.bind(12, s.Error);
  q.exec();
}

// The page's row through kSelectPage, normalised; nullopt for a page without one.
std::optional<PageStatus> getPageStatusRow(SQLite::Statement& q, int page) {
  q.reset();
  q.bind(1, page);
  if (!q.executeStep()) return std::nullopt;
  PageStatus s;
  s.Page = q.getColumn(0).getInt();
  s.Width = q.getColumn(1).getDouble();
  s.Height = q.getColumn(2).getDouble();
  s.Status = q.getColumn(3).getString();
  s.HasNativeText = q.getColumn(4).getInt64() != 0;
  s.ScannedPage = q.getColumn(5).getInt64() != 0;
  s.NativeTextStatus = q.getColumn(6).getString();
  s.OCRStatus = q.getColumn(7).getString();
  s.FinalTextSource = q.getColumn(8).getString();
  s.Reason = q.getColumn(9).getString();
  s.UpdatedAt = q.getColumn(10).getInt64();
  s.Error = q.getColumn(11).getString();
  return normalizePageStatusDecision(std::move(s));
}

}  // namespace

// Makes no ContextGuard of its own: updatePageStatusOnly and replacePageIndex call it while theirs
// is active, and a second guard would clear the connection's handler on its way out. It opens no
// transaction either, so the caller decides what is committed with the status.
core::Status upsertPageStatus(const core::Context& ctx, SQLite::Database& db, const PageStatus& in) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  try {
    SQLite::Statement q(db, kUpsertPage);
    putPageStatusRow(q, in);
  } catch (const std::exception& e) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(sqlError(e));
  }
  return {};
}

core::Status updatePageStatuses(const core::Context& ctx, SQLite::Database& db, std::span<const int> pages,
                                const PageStatusChange& change) {
  // The pages change together or not at all. The callback runs while the write lock is held, so a
  // slow one keeps other writers waiting.
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    // Immediate: the write lock is held from the first read, so no other writer's row
    // comes between a page's read and its write.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement get(db, kSelectPage);
    SQLite::Statement put(db, kUpsertPage);
    for (const int page : pages) {
      if (auto err = guard.ended()) return core::Fail(*err);  // rolled back by tx
      // The callback gets the stored status, or nullopt for a page without a row, and returns the
      // status to write or nothing to leave the page alone. The row written is the one that
      // next->Page names.
      if (auto next = change(page, getPageStatusRow(get, page))) putPageStatusRow(put, *next);
    }
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return {};
}

// Leaves the page's lines and full-text entries as they are. The status row is replaced whole, not
// merged with the stored one.
core::Status updatePageStatusOnly(const core::Context& ctx, SQLite::Database& db, const PageStatus& status) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Transaction tx(db);
    if (auto ok = upsertPageStatus(ctx, db, status); !ok) return ok;  // rolled back by tx
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return {};
}

// Filtering, the check for duplicate ids and the compression come before the transaction, so a
// failure there leaves the database untouched and the write lock is held for less time. The old
// rows are then swapped for the new ones in one transaction. The lines must belong to the page
// that status names: the key range is filed under status.Page, while each row carries its line's
// own Page. With no line left to keep, the page ends up with a status row and no details row.
core::Status replacePageIndex(const core::Context& ctx, SQLite::Database& db, const std::vector<TextItem>& lines,
                              const PageStatus& status) {
  std::vector<const TextItem*> kept;
  // The views point into the caller's lines, which stay unchanged for the whole call.
  std::unordered_set<std::string_view> ids;
  for (const TextItem& line : lines) {
    // Skipped before the id check, so lines without text can share an id without failing the page.
    if (line.Text.empty()) continue;
    // A line is found again by its id within its page.
    if (!ids.insert(line.ID).second) {
      return core::Fail(fmt::format("line id \"{}\" appears twice on page {}", line.ID, status.Page),
                        std::string(core::kInvalid));
    }
    kept.push_back(&line);
  }
  std::string details;
  if (!kept.empty()) {
    core::OrderedJson all = core::OrderedJson::array();
    // Built from the same list, in the same order, as the rows below: entry i describes the row
    // with key first + i, and nothing else links the two.
    for (const TextItem* line : kept) all.push_back(lineDetailsJSON(*line));
    auto gz = core::GzipBytes(all.dump(), 9);
    if (!gz) return core::Fail(gz.error());
    details = std::move(*gz);
  }
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Transaction tx(db);
    // As the transaction's first statement this write takes the write lock, so the old key range
    // read next cannot be changed by another connection before it is deleted.
    if (auto ok = upsertPageStatus(ctx, db, status); !ok) return ok;
    if (const PageRows old = pageRows(db, status.Page, false); old.rows > 0) {
      // The full-text entries go first: removing one reads the line row it was made from.
      SQLite::Statement del_fts(db,
                                "INSERT INTO fts_text (fts_text, rowid, text, page, item_id) "
                                "SELECT 'delete', rid, text, page, rid FROM text_items WHERE rid BETWEEN ? AND ?");
      // BETWEEN includes both ends, hence the - 1: first 41 with 3 rows covers keys 41 to 43. The
      // 'delete' command needs the very text that was indexed, which the view's table still holds
      // at this point.
      del_fts.bind(1, old.first);
      del_fts.bind(2, old.first + old.rows - 1);
      del_fts.exec();
      SQLite::Statement del_items(db, "DELETE FROM text_items WHERE rid BETWEEN ? AND ?");
      del_items.bind(1, old.first);
      del_items.bind(2, old.first + old.rows - 1);
      del_items.exec();
    }
    SQLite::Statement del_details(db, "DELETE FROM line_details WHERE page = ?");
    del_details.bind(1, status.Page);
    del_details.exec();
    // New rows take the next keys, one after the other, within this transaction.
    SQLite::Statement ins(db,
                          "INSERT INTO text_items (page, text, x0, y0, x1, y1, source, confidence) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement ins_fts(db, "INSERT INTO fts_text (rowid, text, page, item_id) VALUES (?, ?, ?, ?)");
    // A first of 0 means no row has been inserted yet; the keys SQLite hands out here start at 1.
    int64_t first = 0, last = 0;
    for (const TextItem* line : kept) {
      ins.reset();
      ins.bind(1, line->Page);
      ins.bind(2, line->Text);
      // The four box values fill placeholders 3 to 6, in hundredths of a point.
      for (int k = 0; k < 4; ++k) ins.bind(3 + k, centiPoints(line->Box[k]));
      ins.bind(7, line->Source);
      ins.bind(8, line->Confidence);
      ins.exec();
      // Read before the full-text insert, which also sets the connection's last inserted key.
      const int64_t rid = db.getLastInsertRowid();
      if (first == 0) {
        first = rid;
      } else if (rid != last + 1) {
        // A gap would make the stored range cover the wrong rows on the next read or delete.
        // Throwing leads to the catch below, and the transaction rolls back with the old page
        // intact.
        throw SQLite::Exception("line rows of one page got keys that do not follow one another");
      }
      last = rid;
      ins_fts.reset();
      ins_fts.bind(1, rid);
      ins_fts.bind(2, line->Text);
      ins_fts.bind(3, line->Page);
      ins_fts.bind(4, rid);
      ins_fts.exec();
    }
    // A page without lines gets no details row, which pageRows reports as an empty range.
    if (!kept.empty()) {
      SQLite::Statement ins_details(db, "INSERT INTO line_details (page, first_rid, rows, lines) VALUES (?, ?, ?, ?)");
      ins_details.bind(1, status.Page);
      ins_details.bind(2, first);
      ins_details.bind(3, static_cast<int64_t>(kept.size()));
      ins_details.bind(4, details.data(), static_cast<int>(details.size()));
      ins_details.exec();
    }
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return {};
}

// Takes text, box, source and confidence from the row and the remaining fields from the details
// entry at the same position. A page without a details row gives an empty list, not an error.
core::Result<std::vector<TextItem>> readPageLines(const core::Context& ctx, SQLite::Database& db, int page) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  std::vector<TextItem> lines;
  try {
    // One read transaction: the rows and their details as one writer left them.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::DEFERRED);
    const PageRows rows = pageRows(db, page, true);
    SQLite::Statement q(db,
                        "SELECT page, text, x0, y0, x1, y1, source, COALESCE(confidence, 0) FROM text_items "
                        "WHERE rid BETWEEN ? AND ? ORDER BY rid");
    q.bind(1, rows.first);
    q.bind(2, rows.first + rows.rows - 1);
    core::Json details = core::Json::array();
    if (rows.details) {
      // The limit bounds how large the unpacked JSON may become.
      auto plain = core::GunzipBytes(*rows.details, kMaxStoredJSONBytes);
      if (!plain) return core::Fail(plain.error());
      auto parsed = core::ParseJSON(*plain);
      if (!parsed) return core::Fail(parsed.error());
      details = std::move(*parsed);
    }
    while (q.executeStep()) {
      const std::size_t at = lines.size();
      // Rows carried over from an older database have no details: their page files hold
      // the lines whole, so only search reads them.
      auto line = at < details.size() ? lineFromDetailsJSON(details[at]) : core::Result<TextItem>(TextItem{});
      if (!line) return core::Fail(line.error());
      // Filled in after the details are parsed, so the row's columns have the last word on these
      // fields.
      line->Page = q.getColumn(0).getInt();
      line->Text = q.getColumn(1).getString();
      line->Box = {fromCenti(q.getColumn(2)), fromCenti(q.getColumn(3)), fromCenti(q.getColumn(4)),
                   fromCenti(q.getColumn(5))};
      line->Source = q.getColumn(6).getString();
      line->Confidence = q.getColumn(7).getDouble();
      lines.push_back(std::move(*line));
    }
    // Fewer rows than the range promises, or a details list of another length, would pair lines
    // with the wrong fields, so the page fails as a whole. Rows carried over from an older
    // database have no details and skip the last comparison.
    if (!details.is_array() || static_cast<int64_t>(lines.size()) != rows.rows ||
        (rows.details && details.size() != lines.size())) {
      return core::Fail(fmt::format("the line details of page {} do not match its rows", page));
    }
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return lines;
}

core::Result<PageStatus> getPageStatus(const core::Context& ctx, SQLite::Database& db, int page) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Statement q(db, kSelectPage);
    auto s = getPageStatusRow(q, page);
    // A code of its own lets callers tell a page without a row from a database failure.
    if (!s) return core::Fail("sql: no rows in result set", std::string(kNoRows));
    return std::move(*s);
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
}

// Whatever is not "ready" counts as pending here, failed and processing pages and pages without a
// row included: 10 pages with 7 ready and 1 failed give 3. readIndexStatus counts more finely.
core::Result<int> countPendingPages(const core::Context& ctx, SQLite::Database& db, int page_count) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM pages WHERE status = ?");
    q.bind(1, "ready");
    q.executeStep();
    const int64_t ready = q.getColumn(0).getInt64();
    // More ready rows than page_count would give a negative number, so the result stops at 0.
    return static_cast<int>(std::max<int64_t>(0, page_count - ready));
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
}

namespace {

// Runs a query over `pages` grouped by `words` status columns, then COUNT(*) and the
// latest update; hands each group to `file` and returns the number of rows counted.
core::Result<int64_t> groupedPageCounts(const core::Context& ctx, SQLite::Database& db, const std::string& sql,
                                        int words, int64_t& updated,
                                        const std::function<void(const std::string&, const std::string&, int)>& file) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  int64_t total = 0;
  try {
    SQLite::Statement q(db, sql);
    while (q.executeStep()) {
      const std::string status = q.getColumn(0).getString();
      const std::string ocr = words > 1 ? q.getColumn(1).getString() : std::string();
      // The count follows the status columns: with one of them it is column 1 and the latest
      // update column 2, with two they are columns 2 and 3.
      const int n = q.getColumn(words).getInt();
      // Keeps the latest time over the groups, starting from the value the caller passed in.
      updated = std::max(updated, q.getColumn(words + 1).getInt64());
      file(status, ocr, n);
      total += n;
    }
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return total;
}

}  // namespace

core::Status readIndexStatus(const core::Context& ctx, SQLite::Database& db, std::string_view resource_id,
                             const Meta& meta, IndexStatus& out) {
  out = IndexStatus{};
  out.ResourceID = std::string(core::TrimSpace(resource_id));
  out.PDFHash = meta.PDFHash;
  out.Fingerprint = meta.PDFHash;
  out.PageCount = meta.PageCount;
  auto total = groupedPageCounts(
      ctx, db, "SELECT status, COUNT(*), COALESCE(MAX(updated_at), 0) FROM pages GROUP BY status", 1, out.UpdatedAt,
      [&](const std::string& status, const std::string&, int n) {
        if (status == "error") {
          out.ErrorPages += n;
        } else if (status == "ready") {
          out.ReadyPages += n;
        } else if (status == "processing") {
          out.ProcessingPages += n;
        } else {
          out.PendingPages += n;
        }
      });
  if (!total) return core::Fail(total.error());
  // Pages without a row are pending too. Of 10 pages with 6 ready, 1 failed and 1 processing, 8
  // have rows, so 2 are added; Ready is then false and Partial true.
  if (*total < out.PageCount) out.PendingPages += static_cast<int>(out.PageCount - *total);
  // The first condition keeps a document with no known pages from counting as ready.
  out.Ready = out.PageCount >= 1 && out.ReadyPages >= out.PageCount && out.ErrorPages == 0 && out.ProcessingPages == 0;
  out.Partial = !out.Ready && out.ReadyPages > 0;
  return {};
}

core::Status readOCRStatusSummary(const core::Context& ctx, SQLite::Database& db, std::string_view resource_id,
                                  const Meta& meta, OCRStatusSummary& out) {
  out = OCRStatusSummary{};
  out.ResourceID = std::string(core::TrimSpace(resource_id));
  out.PDFHash = meta.PDFHash;
  out.PageCount = meta.PageCount;
  auto total = groupedPageCounts(ctx, db,
                                 "SELECT status, COALESCE(ocr_status, ''), COUNT(*), COALESCE(MAX(updated_at), 0) "
                                 "FROM pages GROUP BY status, COALESCE(ocr_status, '')",
                                 2, out.UpdatedAt, [&](const std::string& status, const std::string& ocr, int n) {
                                   // The order decides where a page counts. A finished, unneeded
                                   // or queued OCR comes before the page's own status, so a page
                                   // with status "error" and OCR "ready" is Ready, while
                                   // "processing" with OCR "pending" is Processing.
                                   if (ocr == "ready") {
                                     out.Ready += n;
                                   } else if (ocr == "not_required") {
                                     out.NotRequired += n;
                                   } else if (ocr == "queued") {
                                     out.Queued += n;
                                   } else if (ocr == "error" || status == "error") {
                                     out.Failed += n;
                                   } else if (status == "processing") {
                                     out.Processing += n;
                                   } else {
                                     out.Pending += n;
                                   }
                                 });
  if (!total) return core::Fail(total.error());
  if (*total < out.PageCount) out.Pending += static_cast<int>(out.PageCount - *total);
  return {};
}

// Turns the query into one FTS5 phrase: its words must stand next to each other in this order, and
// operators such as AND or * lose their meaning. Quotes inside are doubled, so foo "bar" becomes
// "foo ""bar""".
std::string quoteFTSQuery(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Escapes the LIKE wildcards and the escape character itself, so they match literally: 50%_a
// becomes %50\%\_a%. The backslash must stay the same character that searchLike binds for ESCAPE.
std::string likeContainsPattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {

// Runs a hit query for a trimmed, non-empty query; an empty one finds nothing.
core::Result<std::vector<SearchHit>> runHitQuery(const core::Context& ctx, SQLite::Database& db,
                                                 std::string_view query, const std::string& from_where,
                                                 const std::function<void(SQLite::Statement&, std::string_view)>& bind) {
  const std::string_view q = core::TrimSpace(query);
  // Returned early because an empty LIKE pattern, %%, would match every line.
  if (q.empty()) return std::vector<SearchHit>{};
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Statement s(db, std::string(kHitColumns) + from_where);
    bind(s, q);
    return scanHits(s);
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
}

}  // namespace

// Finds whole words, not parts of them; searchLike covers the latter. bm25 gives better matches
// smaller values, so ascending order puts the best first.
core::Result<std::vector<SearchHit>> searchFTS(const core::Context& ctx, SQLite::Database& db, std::string_view query) {
  return runHitQuery(ctx, db, query,
                     "FROM fts_text f "
                     "JOIN text_items ti ON ti.rowid = f.rowid "
                     "LEFT JOIN pages p ON p.page = ti.page "
                     "WHERE fts_text MATCH ? "
                     "ORDER BY bm25(fts_text) "
                     "LIMIT 80",
                     [](SQLite::Statement& s, std::string_view q) { s.bind(1, quoteFTSQuery(q)); });
}

// Scans the line rows for the query as a substring, ignoring case for ASCII letters only. The row
// key as last sort column keeps the order of lines at the same position the same from call to
// call.
core::Result<std::vector<SearchHit>> searchLike(const core::Context& ctx, SQLite::Database& db, std::string_view query) {
  // The escape character is bound like the pattern, so no query text reaches the SQL.
  return runHitQuery(ctx, db, query,
                     "FROM text_items ti "
                     "LEFT JOIN pages p ON p.page = ti.page "
                     "WHERE ti.text LIKE ? ESCAPE ? "
                     "ORDER BY ti.page ASC, ti.y1 DESC, ti.x0 ASC, ti.rid ASC "
                     "LIMIT 80",
                     [](SQLite::Statement& s, std::string_view q) {
                       // bind copies the text, so the temporary pattern may be gone by the time
                       // the query runs.
                       s.bind(1, likeContainsPattern(q));
                       s.bind(2, "\\");
                     });
}

// Puts full-text hits first in rank order, then adds substring hits not yet listed, up to
// kMaxSearchHits. Rows 4 and 9 from the first search and 9 and 12 from the second give 4, 9, 12,
// if the limit allows.
core::Result<std::vector<SearchHit>> searchLines(const core::Context& ctx, SQLite::Database& db,
                                                 std::string_view query) {
  auto fts = searchFTS(ctx, db, query);
  // Enough ranked hits spare the scan over the lines.
  if (fts && fts->size() >= kMaxSearchHits) return fts;
  auto like = searchLike(ctx, db, query);
  // Without substring hits the full-text outcome stands, whether hits or an error, so if both
  // searches fail the caller sees the full-text error.
  if (!like || like->empty()) return fts;
  // A failed full-text search is covered by the substring hits.
  if (!fts) return like;
  std::unordered_set<int64_t> seen;
  for (const auto& h : *fts) seen.insert(h.Row);
  for (auto& h : *like) {
    if (fts->size() >= kMaxSearchHits) break;
    if (seen.insert(h.Row).second) fts->push_back(std::move(h));
  }
  return fts;
}

}  // namespace tarnwick::pdfindex
