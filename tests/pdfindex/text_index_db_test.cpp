// The per-PDF SQLite index: schema and its additions, status defaults, page replace,
// status counts and search (cases in testdata/search.json).
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "pdfindex/text_index_db.h"

namespace tarnwick::pdfindex::testing {
namespace {

using tarnwick::testing::ReadFile;

// As long as a SHA-256 in hex. The database functions need just the hash, so no PDF stands behind
// it.
const std::string kHash(64, 'c');

// Ordered by cid, the order of declaration, so a comparison covers the order of the columns as
// well as their names. The table name is pasted into the SQL and has to be a plain literal.
std::vector<std::string> columns(SQLite::Database& db, const char* table) {
  SQLite::Statement q(db, std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// For queries that yield a row, as COUNT(*) does even over an empty table; with no row, getColumn
// throws.
int count(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt();
}

// A native line with just the fields the caller varies. The line, word and block ids stay at their
// defaults, and giving the same id twice makes the clash that the replace test needs.
TextItem line(const std::string& id, int page, const std::string& text, BBox box = {1, 2, 3, 4}) {
  TextItem t;
  t.ID = id;
  t.Page = page;
  t.Text = text;
  t.Box = box;
  t.Source = "native";
  t.Confidence = 1;
  return t;
}

// UpdatedAt is 100 plus the page, so the newest time in a summary tells which page it came from:
// 105 is page 5. The native text, OCR and source fields are left unset, to be derived when the
// status is stored or read.
PageStatus status(int page, std::string s) {
  PageStatus p;
  p.Page = page;
  p.Width = 612;
  p.Height = 792;
  p.Status = std::move(s);
  p.UpdatedAt = 100 + page;
  return p;
}

class TextIndexDBTest : public PdfIndexTest {};

TEST_F(TextIndexDBTest, FreshSchemaEndsInScannedPageAndReopensUnchanged) {
  {
    auto db = openIndexDB(kHash);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(columns(**db, "pages"),
              (std::vector<std::string>{"page", "width", "height", "status", "has_native_text", "native_text_status",
                                        "ocr_status", "final_text_source", "reason", "updated_at", "error",
                                        "scanned_page"}));
    EXPECT_EQ(columns(**db, "text_items"),
              (std::vector<std::string>{"rid", "page", "text", "x0", "y0", "x1", "y1", "source", "confidence"}));
    EXPECT_EQ(columns(**db, "line_details"), (std::vector<std::string>{"page", "first_rid", "rows", "lines"}));
    // In WAL mode readers can go on while another connection writes.
    SQLite::Statement q(**db, "PRAGMA journal_mode");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
  }
  // The first connection closed with the block above, so this open meets a finished schema. Twelve
  // columns again means that none was added a second time.
  auto again = openIndexDB(kHash);
  ASSERT_TRUE(again);
  EXPECT_EQ(columns(**again, "pages").size(), 12u);
}

TEST_F(TextIndexDBTest, AnOlderDatabaseGainsTheAddedColumnsAndReadsWithDefaults) {
  // SQLite creates a database file but not its parent folders, so these must be there first.
  ASSERT_TRUE(ensureCacheDirs(kHash));
  {
    SQLite::Database old(indexDBPath(kHash)->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE pages (page INTEGER PRIMARY KEY, width REAL NOT NULL, height REAL NOT NULL, "
        "status TEXT NOT NULL, has_native_text INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, error TEXT)");
    // The two rows differ in has_native_text, 1 here and 0 on page 2, which is what the derived
    // values below depend on.
    old.exec("INSERT INTO pages VALUES (1, 612, 792, 'ready', 1, 50, NULL)");
    old.exec("INSERT INTO pages VALUES (2, 612, 792, 'ready', 0, 60, NULL)");
  }
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db) << db.error().text();
  const auto cols = columns(**db, "pages");
  for (const char* c : {"scanned_page", "native_text_status", "ocr_status", "final_text_source", "reason"}) {
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  }
  // The old row says nothing about OCR or the text source, so the defaults come from what it has:
  // native text gives "ready" and "native", and a page not marked as scanned needs no OCR.
  auto p1 = getPageStatus(ctx_, **db, 1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->NativeTextStatus, "ready");
  EXPECT_EQ(p1->OCRStatus, "not_required");
  EXPECT_EQ(p1->FinalTextSource, "native");
  // A ready page without native text is "empty" and has no text source.
  auto p2 = getPageStatus(ctx_, **db, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->NativeTextStatus, "empty");
  EXPECT_EQ(p2->FinalTextSource, "");
  // A page without a row is an error of its own kind, kNoRows, so a caller can tell it from a
  // failed read.
  auto missing = getPageStatus(ctx_, **db, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(kNoRows));
}

// A value that is given wins over a derived one. Otherwise native text gives "ready", and a ready
// page without it gives "empty"; a scanned page gets OCR "pending" and others "not_required". The
// source is "ocr" for a scanned page even if it has native text, then "native" if there is some,
// else blank.
TEST(PageStatusDefaultsTest, Table) {
  struct Case {
    const char* name;
    std::string status;
    bool native, scanned;
    std::string native_status, ocr, source;
    std::string want_native, want_ocr, want_source;
  } cases[] = {
      {"native text present", "processing", true, false, "", "", "", "ready", "not_required", "native"},
      {"ready without native text", "ready", false, false, "", "", "", "empty", "not_required", ""},
      {"pending without native text", "", false, false, "", "", "", "", "not_required", ""},
      {"scanned page", "processing", false, true, "", "", "", "", "pending", "ocr"},
      {"scanned page with native text", "ready", true, true, "", "", "", "ready", "pending", "ocr"},
      {"given values kept", "ready", true, true, "garbled", "queued", "hybrid", "garbled", "queued", "hybrid"},
  };
  for (const auto& c : cases) {
    PageStatus s;
    s.Status = c.status;
    s.HasNativeText = c.native;
    s.ScannedPage = c.scanned;
    s.NativeTextStatus = c.native_status;
    s.OCRStatus = c.ocr;
    s.FinalTextSource = c.source;
    const PageStatus got = normalizePageStatusDecision(s);
    EXPECT_EQ(got.NativeTextStatus, c.want_native) << c.name;
    EXPECT_EQ(got.OCRStatus, c.want_ocr) << c.name;
    EXPECT_EQ(got.FinalTextSource, c.want_source) << c.name;
  }
}

TEST_F(TextIndexDBTest, ReplacePageIsAllOrNothing) {
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db);
  PageStatus s = status(1, "ready");
  s.HasNativeText = true;
  // Line "b" has no text and is left out, so three lines give two rows in each table.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("a", 1, "alpha"), line("b", 1, ""), line("c", 1, "gamma")}, s));
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM text_items WHERE page = 1"), 2);
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM fts_text WHERE page = 1"), 2);
  {
    SQLite::Statement q(**db, "SELECT error IS NULL, native_text_status FROM pages WHERE page = 1");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 0);  // stored as an empty string
    EXPECT_EQ(q.getColumn(1).getString(), "ready");
  }

  // Two lines with one id: the insert fails and the page keeps its rows and status.
  PageStatus failed = status(1, "error");
  // The replace has to drop alpha and gamma before it can store the new lines, so the failure must
  // undo that removal too. The "error" status goes the same way: rows, full-text entries and
  // status change together or not at all.
  auto r = replacePageIndex(ctx_, **db, {line("d", 1, "delta"), line("d", 1, "again")}, failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(getPageStatus(ctx_, **db, 1)->Status, "ready");
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM text_items WHERE page = 1 AND text IN ('alpha', 'gamma')"), 2);
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM fts_text WHERE page = 1"), 2);

  // No lines: a status row and no text rows.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {}, status(1, "ready")));
  // Page 1 is the sole page written so far, so the whole tables can be counted without a page
  // filter.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM text_items"), 0);
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM fts_text"), 0);

  // A status-only update leaves the text rows alone.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("e", 1, "epsilon")}, status(1, "ready")));
  // A fresh status with the OCR state given, which is kept instead of the derived "not_required".
  PageStatus queued = status(1, "ready");
  queued.OCRStatus = "queued";
  ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, queued));
  EXPECT_EQ(getPageStatus(ctx_, **db, 1)->OCRStatus, "queued");
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM text_items"), 1);

  // The cancel goes to a child context, so ctx_ can still be used for the read that follows. Had
  // the replace gone through, page 1 would now say "error" and have lost its line.
  core::Context ended = ctx_.WithCancel();
  ended.Cancel();
  auto cancelled = replacePageIndex(ended, **db, {}, status(1, "error"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Has(core::kCancelled));
  EXPECT_EQ(getPageStatus(ctx_, **db, 1)->Status, "ready");
}

// The rows keep each line whole: read back, a page's lines are those written, every field
// (boxes to hundredths of a point, a native line without its characters, which the engine
// gives again), and replacing one page leaves the others' lines as they were.
TEST_F(TextIndexDBTest, APagesLinesReadBackWholeAndApartFromOtherPages) {
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db);
  // Two coordinates have more than two decimals, to show the rounding: 10.004 comes back as 10 and
  // 20.126 as 20.13.
  TextItem native = line("p1_nl1", 1, "native words", {10.004, 20.126, 30.5, 40});
  native.LineID = "p1_nl1";
  native.BlockID = "p1_nb1";
  native.Chars = {line("p1_n1", 1, "n", {10, 20, 11, 30})};
  // Sets the fields that a native line here leaves alone, so that a field lost in storage shows up
  // in the comparison. The confidences 0.75 and 0.5 are exact in binary and compare without a
  // tolerance.
  TextItem ocr = line("p1_o2", 1, "ocr words", {50, 60, 70, 80});
  ocr.Source = "ocr";
  ocr.Confidence = 0.75;
  ocr.LineID = "p1_ol2";
  ocr.WordID = "w9";
  ocr.BlockID = "p1_ob1";
  ocr.DPI = 180;
  ocr.Rotation = 90;
  ocr.RegionID = "region-1";
  ocr.ColumnID = "column-2";
  ocr.Crop = CropOffset{1, 2, 3, 4};
  TextItem ocr_char = line("p1_o2c", 1, "o", {50, 60, 55, 80});
  ocr_char.Source = "ocr";
  ocr_char.Confidence = 0.5;
  // The characters of an OCR line are expected back, unlike those of the native line above.
  ocr.Chars = {ocr_char};
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {native, ocr}, status(1, "ready")));
  const std::vector<TextItem> two = {line("p2_nl1", 2, "second page"), line("p2_nl2", 2, "more lines")};
  ASSERT_TRUE(replacePageIndex(ctx_, **db, two, status(2, "ready")));

  // Comparing the JSON text checks many fields at once, and a failure prints both sides in full.
  const auto dump = [](const std::vector<TextItem>& lines) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& l : lines) a.push_back(ToJSON(l));
    return a.dump();
  };
  // What storage should give back for the native line: the box rounded to hundredths and no
  // characters. The OCR line is compared as it was written.
  TextItem native_stored = native;
  native_stored.Box = {10, 20.13, 30.5, 40};
  native_stored.Chars.clear();
  auto one = readPageLines(ctx_, **db, 1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(dump(*one), dump({native_stored, ocr}));

  // Page 1 again, with a line fewer and then more: page 2 is untouched.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {ocr}, status(1, "ready")));
  // Three lines are more than page 1 had at first, so its old row ids cannot hold them. Rows that
  // spilled over into those of page 2 would show in the read below.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {ocr, native, line("p1_nl3", 1, "third")}, status(1, "ready")));
  auto again = readPageLines(ctx_, **db, 2);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(dump(*again), dump(two));
  EXPECT_EQ(readPageLines(ctx_, **db, 1)->size(), 3u);
  EXPECT_EQ(searchFTS(ctx_, **db, "more lines")->size(), 1u);
  // One hit is the native line and the other the OCR line, so both kinds are searchable.
  EXPECT_EQ(searchFTS(ctx_, **db, "words")->size(), 2u);
  // A page without lines reads as an empty list, not as an error.
  EXPECT_TRUE(readPageLines(ctx_, **db, 3)->empty());
  // With rank 1, FTS5 also compares its index with the content it reads from outside, and fails
  // the statement if they disagree. That catches stale entries a search might not touch.
  EXPECT_NO_THROW((*db)->exec("INSERT INTO fts_text(fts_text, rank) VALUES('integrity-check', 1)"));
}

// The full-text table reads its text from the line rows: after replacing pages, the old
// lines' words are gone from search and the index agrees with the rows.
TEST_F(TextIndexDBTest, TheFullTextIndexFollowsTheLineRows) {
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db);
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("a", 1, "alpha beta"), line("b", 1, "gamma")}, status(1, "ready")));
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("c", 2, "alpha delta")}, status(2, "ready")));
  // FTS5 with outside content needs the old text to take a line out of its index, so the entries
  // for "alpha beta" and "gamma" have to go while their text can still be had. Afterwards "alpha"
  // is found on page 2 alone.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("d", 1, "epsilon")}, status(1, "ready")));
  EXPECT_TRUE(searchFTS(ctx_, **db, "gamma")->empty());
  auto alpha = searchFTS(ctx_, **db, "alpha");
  ASSERT_TRUE(alpha);
  ASSERT_EQ(alpha->size(), 1u);
  EXPECT_EQ((*alpha)[0].Page, 2);
  EXPECT_EQ((*alpha)[0].Text, "alpha delta");
  EXPECT_EQ(searchFTS(ctx_, **db, "epsilon")->size(), 1u);
  EXPECT_NO_THROW((*db)->exec("INSERT INTO fts_text(fts_text, rank) VALUES('integrity-check', 1)"));
  // The text is stored once, in the line rows: no content table of the full-text table's own.
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'fts_text_content'"), 0);
}

// The line rows of older indexes: keyed by line id, boxes in points.
constexpr const char* kLineRowsKeyedById =
    "CREATE TABLE text_items (id TEXT PRIMARY KEY, page INTEGER NOT NULL, text TEXT NOT NULL, "
    "x0 REAL NOT NULL, y0 REAL NOT NULL, x1 REAL NOT NULL, y1 REAL NOT NULL, source TEXT NOT NULL, "
    "confidence REAL)";

// An index written with the full-text table holding its own copy of the text is rebuilt
// over the line rows when opened, and still finds its lines.
TEST_F(TextIndexDBTest, AnOlderFullTextTableIsRebuiltOverTheLineRows) {
  ASSERT_TRUE(ensureCacheDirs(kHash));
  {
    SQLite::Database old(indexDBPath(kHash)->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kLineRowsKeyedById);
    // Without a content= option, FTS5 stores the text itself; this is the form that the open has
    // to replace.
    old.exec(
        "CREATE VIRTUAL TABLE fts_text USING fts5(text, page UNINDEXED, item_id UNINDEXED, "
        "tokenize='unicode61')");
    old.exec("INSERT INTO text_items VALUES ('z', 1, 'zero line', 1, 2, 3, 4, 'native', 1)");
    old.exec("INSERT INTO text_items VALUES ('y', 1, 'old words here', 1, 2, 3, 4, 'native', 1)");
    // The old table's rowids need not match the line rows'.
    old.exec("INSERT INTO fts_text (text, page, item_id) VALUES ('old words here', 1, 'y')");
  }
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db) << db.error().text();
  // instr gives 0 when the text is absent, so another value shows that the table was created anew
  // with outside content.
  EXPECT_NE(count(**db, "SELECT instr(sql, 'content=') FROM sqlite_master WHERE name = 'fts_text'"), 0);
  auto hits = searchFTS(ctx_, **db, "words");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Text, "old words here");
  // The old full-text table had no entry for this line, so finding it proves that the index was
  // built from the line rows.
  EXPECT_EQ(searchFTS(ctx_, **db, "zero")->size(), 1u);
  // The rebuilt index must also take ordinary updates: replacing page 1 removes both carried-over
  // lines.
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("x", 1, "new words")}, status(1, "ready")));
  EXPECT_TRUE(searchFTS(ctx_, **db, "old")->empty());
  EXPECT_NO_THROW((*db)->exec("INSERT INTO fts_text(fts_text, rank) VALUES('integrity-check', 1)"));
}

// An index whose line rows are keyed by line id, with boxes in points and the full-text
// table reading them through the view, is carried over when opened: every line is found
// where it was, and its pages are replaced as any other.
TEST_F(TextIndexDBTest, AnIndexOfLineRowsKeyedByIdIsCarriedOver) {
  ASSERT_TRUE(ensureCacheDirs(kHash));
  {
    SQLite::Database old(indexDBPath(kHash)->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kLineRowsKeyedById);
    old.exec("CREATE INDEX idx_text_items_page ON text_items(page)");
    // Gives the table's implicit rowid the name rid, which the full-text table below uses as its
    // content_rowid.
    old.exec("CREATE VIEW fts_text_source AS SELECT rowid AS rid, text, page, id AS item_id FROM text_items");
    old.exec(
        "CREATE VIRTUAL TABLE fts_text USING fts5(text, page UNINDEXED, item_id UNINDEXED, "
        "content='fts_text_source', content_rowid='rid', tokenize='unicode61')");
    // Page 2 goes in before page 1, so the row order differs from the page order. The 40.125 falls
    // halfway between two hundredths, for the rounding check below.
    old.exec("INSERT INTO text_items VALUES ('b', 2, 'second page words', 10.25, 20, 30.5, 40.125, 'native', 1)");
    old.exec("INSERT INTO text_items VALUES ('a', 1, 'first page words', 1, 2, 3, 4, 'ocr', 0.5)");
    old.exec("INSERT INTO text_items VALUES ('c', 1, 'more of the first', 1, 12, 3, 14, 'native', 1)");
    // Rows added to text_items do not reach a full-text table with outside content by themselves;
    // 'rebuild' reads them in through the view.
    old.exec("INSERT INTO fts_text(fts_text) VALUES('rebuild')");
  }
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db) << db.error().text();
  // Both words must be in the line, in lines 'a' and 'b' but not in 'c'.
  auto hits = searchFTS(ctx_, **db, "page words");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  // A plain substring search, so the cut-off "wor" still matches where a whole-word search would
  // not.
  auto like = searchLike(ctx_, **db, "page wor");
  ASSERT_TRUE(like);
  ASSERT_EQ(like->size(), 2u);
  // Page 1 comes first although its line was inserted after that of page 2.
  EXPECT_EQ((*like)[0].Text, "first page words");
  EXPECT_EQ((*like)[0].Source, "ocr");
  // The carried-over box is in hundredths of a point now: 40.125 reads as 40.13, while 10.25 and
  // 30.5 are unchanged.
  EXPECT_EQ((*like)[1].Box, (BBox{10.25, 20, 30.5, 40.13}));
  EXPECT_EQ(readPageLines(ctx_, **db, 1)->size(), 2u);
  ASSERT_TRUE(replacePageIndex(ctx_, **db, {line("x", 1, "new words")}, status(1, "ready")));
  EXPECT_TRUE(searchFTS(ctx_, **db, "first")->empty());
  // One hit is the new line on page 1, the other the carried-over line on page 2, which the
  // replace left alone.
  EXPECT_EQ(searchFTS(ctx_, **db, "words")->size(), 2u);
  EXPECT_NO_THROW((*db)->exec("INSERT INTO fts_text(fts_text, rank) VALUES('integrity-check', 1)"));
}

TEST_F(TextIndexDBTest, StatusCounts) {
  auto db = openIndexDB(kHash);
  ASSERT_TRUE(db);
  Meta meta;
  meta.PDFHash = kHash;
  meta.PageCount = 10;
  for (int p = 1; p <= 4; ++p) ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, status(p, "ready")));
  // With no OCR status given, a scanned page gets "pending", while the page itself stays
  // "processing". The counts below have to choose between the two.
  PageStatus waiting = status(5, "processing");
  waiting.ScannedPage = true;  // left waiting for OCR
  ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, waiting));

  IndexStatus st;
  // The spaces around the resource id are trimmed, as the JSON below shows.
  ASSERT_TRUE(readIndexStatus(ctx_, **db, "  res-1 ", meta, st));
  // Each of the ten pages is counted once: 1 to 4 are ready, 5 is processing, and 6 to 10 have no
  // row and so are pending, 4 + 1 + 5. The time 105 is that of page 5, the newest row.
  EXPECT_EQ(core::EncodeJSON(ToJSON(st)),
            R"({"resourceId":"res-1","pdfHash":")" + kHash + R"(","fingerprint":")" + kHash +
                R"(","pageCount":10,"ready":false,"partial":true,"readyPages":4,"pendingPages":5,)"
                R"("processingPages":1,"errorPages":0,"updatedAt":105})");
  // Wider than pendingPages above: page 5, still processing, counts along with the five pages
  // without a row. The last argument bounds the pages looked at, and pages 1 and 2 are both ready.
  EXPECT_EQ(*countPendingPages(ctx_, **db, 10), 6);
  EXPECT_EQ(*countPendingPages(ctx_, **db, 2), 0);

  OCRStatusSummary sum;
  PageStatus ready_pending = status(6, "ready");
  ready_pending.OCRStatus = "pending";
  PageStatus queued = status(7, "ready");
  queued.OCRStatus = "queued";
  PageStatus failed = status(8, "error");
  failed.OCRStatus = "not_required";
  PageStatus ocr_error = status(9, "ready");
  ocr_error.OCRStatus = "error";
  for (const auto& s : {ready_pending, queued, failed, ocr_error}) ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, s));
  // The groups add up to the ten pages: 5 + 1 + 2 + 1 + 1. Page 5 counts as processing although
  // its OCR status is "pending", since its page status is "processing"; page 6 has the same OCR
  // status but is ready, so it is pending.
  ASSERT_TRUE(readOCRStatusSummary(ctx_, **db, "res-1", meta, sum));
  EXPECT_EQ(sum.NotRequired, 5);  // pages 1 to 4, and page 8 whose OCR was not required
  EXPECT_EQ(sum.Processing, 1);
  EXPECT_EQ(sum.Pending, 2);  // page 6, and page 10 without a row
  EXPECT_EQ(sum.Queued, 1);
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_EQ(sum.Ready, 0);
  EXPECT_EQ(sum.UpdatedAt, 109);

  // An error row keeps the index from being ready even when every page has a row.
  ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, status(10, "ready")));
  // Fresh statuses replace the earlier ones whole, so page 5 is no longer scanned and the OCR
  // states of 6 to 9 are gone. Page 8 is left as the one page that is not ready.
  for (int p = 5; p <= 9; ++p) ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, status(p, p == 8 ? "error" : "ready")));
  ASSERT_TRUE(readIndexStatus(ctx_, **db, "res-1", meta, st));
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.ErrorPages, 1);
  ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, status(8, "ready")));
  ASSERT_TRUE(readIndexStatus(ctx_, **db, "res-1", meta, st));
  EXPECT_TRUE(st.Ready);
  EXPECT_FALSE(st.Partial);
}

// Writes rows straight into the index that the service opens for the same PDF, so searches run
// over known text without a page being extracted.
class SearchTest : public PdfIndexTest {
 protected:
  // The index of search.json under the PDF's own hash.
  void fill(const Meta& meta, const core::Json& pages) {
    auto db = openIndexDB(meta.PDFHash);
    ASSERT_TRUE(db);
    for (const auto& p : pages) {
      std::vector<TextItem> lines;
      for (const auto& l : p["lines"]) {
        lines.push_back(line(l["id"], p["page"], l["text"],
                             {l["bbox"][0], l["bbox"][1], l["bbox"][2], l["bbox"][3]}));
      }
      // A page in the data file that gives no status counts as ready, and one that gives no size
      // gets 0 by 0.
      PageStatus s = status(p["page"], p.value("status", "ready"));
      s.Width = p.value("width", 0.0);
      s.Height = p.value("height", 0.0);
      ASSERT_TRUE(replacePageIndex(ctx_, **db, lines, s));
      // The replace also writes a row to pages, so that row is deleted afterwards. The lines stay
      // searchable on a page that has no status or size.
      if (p.value("noRow", false)) (*db)->exec("DELETE FROM pages WHERE page = " + std::to_string(s.Page));
    }
  }
};

TEST_F(SearchTest, CasesFromTheDataFile) {
  const auto data = *core::ParseJSON(ReadFile(fs::path(TARNWICK_TESTDATA) / "search.json"));
  // Has to be set before EnsureDocument, which takes the page count into the metadata. With three
  // pages, the one without a row is counted as pending.
  renderer_->info.PageCount = 3;
  const fs::path pdf = writePDF("s.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  fill(*meta, data["pages"]);
  auto db = openIndexDB(meta->PDFHash);
  ASSERT_TRUE(db);
  for (const auto& c : data["cases"]) {
    const std::string name = c["name"];
    std::vector<SearchHit> hits;
    // Cases with mode "like" call the substring search directly, which returns bare hits. The
    // others go through the service, which also reports whether the index is partial.
    if (c.value("mode", "") == "like") {
      auto r = searchLike(ctx_, **db, c["query"].get<std::string>());
      ASSERT_TRUE(r) << name << ": " << r.error().text();
      hits = *r;
    } else {
      auto r = svc_->Search(ctx_, "res-1", pdf, c["query"]);
      ASSERT_TRUE(r) << name << ": " << r.error().text();
      EXPECT_TRUE(r->partial) << name;  // page 3 has no row
      EXPECT_EQ(r->pendingPages, 1) << name;
      hits = r->hits;
    }
    // The hits are compared as a list of "page: text", so their order has to match the data file
    // too.
    std::vector<std::string> got;
    for (const auto& h : hits) got.push_back(std::to_string(h.Page) + ": " + h.Text);
    EXPECT_EQ(got, c["hits"].get<std::vector<std::string>>()) << name;
  }
}

TEST_F(SearchTest, HitsCarryThePageSizeOnlyWhenThePageHasARow) {
  const auto data = *core::ParseJSON(ReadFile(fs::path(TARNWICK_TESTDATA) / "search.json"));
  const fs::path pdf = writePDF("h.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  fill(*meta, data["pages"]);
  auto r = svc_->Search(ctx_, "res-1", pdf, "quick");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 2u);
  std::vector<std::string> json;
  for (const auto& h : r->hits) json.push_back(core::EncodeJSON(ToJSON(h)));
  // Sorting takes the order of the hits out of this test. The strings first differ at the page
  // number, so page 1 comes before page 3.
  std::sort(json.begin(), json.end());
  EXPECT_EQ(json[0], R"({"page":1,"width":612,"height":792,"text":"The Quick Brown Fox","bbox":[72,700,300,712],)"
                     R"("source":"native"})");
  // Width and height are left out altogether, not written as 0, when no page row gives them.
  EXPECT_EQ(json[1], R"({"page":3,"text":"quick notes without a page row","bbox":[10,10,20,20],"source":"native"})");
  // Every page ready: not partial.
  auto db = openIndexDB(meta->PDFHash);
  ASSERT_TRUE(db);
  // Gives page 3 the row it lacked, so no page is pending and an empty result means that the word
  // is not in the document.
  ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, status(3, "ready")));
  r = svc_->Search(ctx_, "res-1", pdf, "zebra");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hits.empty());
  EXPECT_FALSE(r->partial);
  EXPECT_EQ(r->pendingPages, 0);
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing

namespace tarnwick::pdfindex::testing {
namespace {

// The page worker writes while routes open the same index: an open waits for the
// writer instead of failing with "database is locked".
TEST_F(PdfIndexTest, AnOpenDuringAWriteWaitsForIt) {
  // A hash of its own keeps this index file apart from the one under kHash.
  const std::string hash(64, 'd');
  auto writer = openIndexDB(hash);
  ASSERT_TRUE(writer);
  (*writer)->exec("BEGIN IMMEDIATE");
  // The writer holds the write lock from BEGIN IMMEDIATE until this thread commits 200 ms later.
  // The main thread leaves that connection alone meanwhile, so the two do not use it at once.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*writer)->exec("COMMIT");
  });
  // Called while the lock is still held, so the open has to be willing to wait longer than those
  // 200 ms.
  auto reader = openIndexDB(hash);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  release.join();
  ASSERT_TRUE(reader) << reader.error().text();
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
