#include "pdfindex/text_index_db.h"

#include <sqlite3.h>

#include <functional>
#include <unordered_set>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "core/unicode.h"

namespace tarnwick::pdfindex {

namespace {

core::Error sqlError(const std::exception& e) { return core::MakeError(e.what()); }

// Interrupts the connection's statements once the caller's context ends, so a client
// that goes away does not keep a long query running.
class ContextGuard {
 public:
  ContextGuard(const core::Context& ctx, SQLite::Database& db) : ctx_(ctx), db_(db) {
    sqlite3_progress_handler(db_.getHandle(), 1000, &ContextGuard::poll, this);
  }
  ~ContextGuard() { sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  // The context's own error when it ended, else the database's.
  core::Error error(const std::exception& e) const {
    if (auto err = ctx_.Err()) return *err;
    return sqlError(e);
  }
  std::optional<core::Error> ended() const { return ctx_.Err(); }

 private:
  static int poll(void* self) { return static_cast<ContextGuard*>(self)->ctx_.Done() ? 1 : 0; }
  const core::Context& ctx_;
  SQLite::Database& db_;
};

constexpr const char* kFTSTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts_text USING fts5(\n"
    "  text,\n"
    "  page UNINDEXED,\n"
    "  item_id UNINDEXED,\n"
    "  content='fts_text_source',\n"
    "  content_rowid='rid',\n"
    "  tokenize='unicode61'\n"
    ")";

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
    "CREATE TABLE IF NOT EXISTS text_items (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  page INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL,\n"
    "  x0 REAL NOT NULL,\n"
    "  y0 REAL NOT NULL,\n"
    "  x1 REAL NOT NULL,\n"
    "  y1 REAL NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  confidence REAL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_text_items_page ON text_items(page)",
    // The full-text table keeps only its index: its columns are read from the line rows
    // through this view, so the text is stored once. The line rows' rowids key the entries,
    // so the database is never vacuumed (that may renumber them).
    "CREATE VIEW IF NOT EXISTS fts_text_source AS SELECT rowid AS rid, text, page, id AS item_id FROM text_items",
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

constexpr const char* kUpsertPage =
    "INSERT INTO pages (page, width, height, status, has_native_text, scanned_page, native_text_status, "
    "ocr_status, final_text_source, reason, updated_at, error) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(page) DO UPDATE SET width=excluded.width, height=excluded.height, status=excluded.status, "
    "has_native_text=excluded.has_native_text, scanned_page=excluded.scanned_page, "
    "native_text_status=excluded.native_text_status, ocr_status=excluded.ocr_status, "
    "final_text_source=excluded.final_text_source, reason=excluded.reason, updated_at=excluded.updated_at, "
    "error=excluded.error";

constexpr const char* kHitColumns =
    "SELECT ti.page, COALESCE(p.width, 0), COALESCE(p.height, 0), ti.text, ti.x0, ti.y0, ti.x1, ti.y1, ti.source, ti.id ";

core::Result<std::vector<SearchHit>> scanHits(SQLite::Statement& q) {
  std::vector<SearchHit> hits;
  while (q.executeStep()) {
    SearchHit h;
    h.Page = q.getColumn(0).getInt();
    h.Width = q.getColumn(1).getDouble();
    h.Height = q.getColumn(2).getDouble();
    h.Text = q.getColumn(3).getString();
    h.Box = {q.getColumn(4).getDouble(), q.getColumn(5).getDouble(), q.getColumn(6).getDouble(),
             q.getColumn(7).getDouble()};
    h.Source = q.getColumn(8).getString();
    h.ItemID = q.getColumn(9).getString();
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
  if (auto dir = CacheDir(hash); !dir) return core::Fail(dir.error());
  // Held before the directory is made, so that a removal under way finishes first.
  auto hold = holdCacheDir(hash);
  if (auto ok = ensureCacheDirs(hash); !ok) return core::Fail(ok.error());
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
    db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  if (auto ok = ensureSchema(*db); !ok) return core::Fail(ok.error());
  return db;
}

namespace {

// An older database's full-text table holds its own copy of every line: it is replaced
// by the one reading the line rows and rebuilt from them.
bool holdsOwnTextCopy(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'fts_text'");
  return q.executeStep() && q.getColumn(0).getString().find("content=") == std::string::npos;
}

void replaceOwnTextCopy(SQLite::Database& db) {
  if (!holdsOwnTextCopy(db)) return;
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!holdsOwnTextCopy(db)) return;  // another connection did it first
  db.exec("DROP TABLE fts_text");
  for (const char* sql : kSchema) db.exec(sql);
  db.exec("INSERT INTO fts_text(fts_text) VALUES('rebuild')");
  tx.commit();
}

}  // namespace

core::Status ensureSchema(SQLite::Database& db) {
  try {
    replaceOwnTextCopy(db);
    for (const char* sql : kSchema) db.exec(sql);
  } catch (const std::exception& e) {
    return core::Fail(sqlError(e));
  }
  for (const char* sql : kAddedColumns) {
    try {
      db.exec(sql);
    } catch (const std::exception&) {
      // The column is there already.
    }
  }
  return {};
}

core::Status upsertPageStatus(const core::Context& ctx, SQLite::Database& db, const PageStatus& in) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  const PageStatus s = normalizePageStatusDecision(in);
  try {
    SQLite::Statement q(db, kUpsertPage);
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
  } catch (const std::exception& e) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(sqlError(e));
  }
  return {};
}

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

core::Status replacePageIndex(const core::Context& ctx, SQLite::Database& db, const std::vector<TextItem>& lines,
                              const PageStatus& status) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Transaction tx(db);
    if (auto ok = upsertPageStatus(ctx, db, status); !ok) return ok;
    // The full-text entries go first: removing one reads the line row it was made from.
    SQLite::Statement del_fts(db,
                              "INSERT INTO fts_text (fts_text, rowid, text, page, item_id) "
                              "SELECT 'delete', rowid, text, page, id FROM text_items WHERE page = ?");
    del_fts.bind(1, status.Page);
    del_fts.exec();
    SQLite::Statement del_items(db, "DELETE FROM text_items WHERE page = ?");
    del_items.bind(1, status.Page);
    del_items.exec();
    SQLite::Statement ins(db,
                          "INSERT INTO text_items (id, page, text, x0, y0, x1, y1, source, confidence) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement ins_fts(db, "INSERT INTO fts_text (rowid, text, page, item_id) VALUES (?, ?, ?, ?)");
    for (const TextItem& line : lines) {
      if (line.Text.empty()) continue;
      ins.reset();
      ins.bind(1, line.ID);
      ins.bind(2, line.Page);
      ins.bind(3, line.Text);
      ins.bind(4, line.Box[0]);
      ins.bind(5, line.Box[1]);
      ins.bind(6, line.Box[2]);
      ins.bind(7, line.Box[3]);
      ins.bind(8, line.Source);
      ins.bind(9, line.Confidence);
      ins.exec();
      ins_fts.reset();
      ins_fts.bind(1, static_cast<int64_t>(db.getLastInsertRowid()));
      ins_fts.bind(2, line.Text);
      ins_fts.bind(3, line.Page);
      ins_fts.bind(4, line.ID);
      ins_fts.exec();
    }
    tx.commit();
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
  return {};
}

core::Result<PageStatus> getPageStatus(const core::Context& ctx, SQLite::Database& db, int page) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Statement q(db,
                        "SELECT page, width, height, status, has_native_text, scanned_page, "
                        "COALESCE(native_text_status, ''), COALESCE(ocr_status, ''), "
                        "COALESCE(final_text_source, ''), COALESCE(reason, ''), updated_at, COALESCE(error, '') "
                        "FROM pages WHERE page = ?");
    q.bind(1, page);
    if (!q.executeStep()) return core::Fail("sql: no rows in result set", std::string(kNoRows));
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
  } catch (const std::exception& e) {
    return core::Fail(guard.error(e));
  }
}

core::Result<int> countPendingPages(const core::Context& ctx, SQLite::Database& db, int page_count) {
  ContextGuard guard(ctx, db);
  if (auto err = guard.ended()) return core::Fail(*err);
  try {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM pages WHERE status = ?");
    q.bind(1, "ready");
    q.executeStep();
    const int64_t ready = q.getColumn(0).getInt64();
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
      const int n = q.getColumn(words).getInt();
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
  if (*total < out.PageCount) out.PendingPages += static_cast<int>(out.PageCount - *total);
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

std::string quoteFTSQuery(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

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

core::Result<std::vector<SearchHit>> searchLike(const core::Context& ctx, SQLite::Database& db, std::string_view query) {
  // The escape character is bound like the pattern, so no query text reaches the SQL.
  return runHitQuery(ctx, db, query,
                     "FROM text_items ti "
                     "LEFT JOIN pages p ON p.page = ti.page "
                     "WHERE ti.text LIKE ? ESCAPE ? "
                     "ORDER BY ti.page ASC, ti.y1 DESC, ti.x0 ASC "
                     "LIMIT 80",
                     [](SQLite::Statement& s, std::string_view q) {
                       s.bind(1, likeContainsPattern(q));
                       s.bind(2, "\\");
                     });
}

core::Result<std::vector<SearchHit>> searchLines(const core::Context& ctx, SQLite::Database& db,
                                                 std::string_view query) {
  auto fts = searchFTS(ctx, db, query);
  if (fts && fts->size() >= kMaxSearchHits) return fts;
  auto like = searchLike(ctx, db, query);
  if (!like || like->empty()) return fts;
  if (!fts) return like;
  std::unordered_set<std::string> seen;
  for (const auto& h : *fts) seen.insert(h.ItemID);
  for (auto& h : *like) {
    if (fts->size() >= kMaxSearchHits) break;
    if (seen.insert(h.ItemID).second) fts->push_back(std::move(h));
  }
  return fts;
}

}  // namespace tarnwick::pdfindex
