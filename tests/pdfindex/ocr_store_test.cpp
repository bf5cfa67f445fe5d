// The OCR result store over a fake engine: the files one store writes (schema-6 result
// files in both places, the "ocr" and merged pages), the three outcomes for a page, a
// user correction that outlives automatic stores, reuse of a stored result, the OCR page
// states and the user's correction of a selection.
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <SQLiteCpp/Statement.h>

#include "fixture.h"
#include "pdfindex/ocr_results.h"
#include "pdfindex/page_files.h"

namespace tarnwick::pdfindex::testing {
namespace {

using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// Follows OCR results from the store call to what ends up on disk and in the index: the result
// file in two places, the page files and the page's status row. Most tests store through the
// service and then read those places back separately, because they must agree with each other.
// Native text is set up by writing the page file directly, which is what makes a later store
// choose between native, hybrid and OCR text. Two tests use threads to force an overlap with
// indexing or with a job's own write, and the last ones cover corrections typed by a user.
TextItem item(std::string text, BBox box, std::string id = "", double confidence = 0.9) {
  TextItem t;
  t.ID = std::move(id);
  t.Text = std::move(text);
  t.Box = box;
  t.Confidence = confidence;
  return t;
}

class OCRStoreTest : public PdfIndexTest {
 protected:
  void SetUp() override {
    PdfIndexTest::SetUp();
    pdf_ = writePDF("scan.pdf");
    meta_ = *svc_->EnsureDocument(ctx_, "res/1", pdf_);
  }
  // Metadata of an automatic run. Reuse compares the engine and its version with the stored ones,
  // so tests change a single field of this to make a result stale.
  OCRPageMetadata automatic(bool mixed = false) {
    OCRPageMetadata m;
    m.OCREngine = "paddleocr-ncnn";
    m.OCREngineVersion = "v3";
    m.SourceImageHash = "imagehash";
    m.MixedPage = mixed;
    return m;
  }
  // Writes the native page file and no status row; a later store finds the file and derives the
  // row from it. The size of 600 by 800 differs from the engine's 612 by 792, so a test can tell
  // which one was used.
  void writeNative(int page, std::vector<TextItem> lines) {
    PageItems p;
    p.Page = page;
    p.Width = 600;
    p.Height = 800;
    int n = 0;
    for (auto& l : lines) {
      l.Source = "native";
      l.Page = page;
      // The counter moves for lines without an id of their own: two such lines on page 1 become
      // p1_nl1 and p1_nl2.
      if (l.ID.empty()) l.ID = "p" + std::to_string(page) + "_nl" + std::to_string(++n);
    }
    p.Items = std::move(lines);
    ASSERT_TRUE(writePageItems(meta_.PDFHash, "native", p));
  }
  // Opens the index anew for each read, so it sees what was committed. The result is dereferenced
  // unchecked, so the page must already have a row.
  PageStatus status(int page) {
    auto db = openIndexDB(meta_.PDFHash);
    return *getPageStatus(ctx_, **db, page);
  }
  PageItems merged(int page) { return *readPageItems(meta_.PDFHash, page, "merged"); }
  fs::path cacheFile(int page) { return *ocrCachePath(meta_.PDFHash, page); }
  // "res_1" is the safe segment of "res/1", written out here so that the path is checked against a
  // fixed value and not against the code that builds it.
  fs::path resourceFile(int page) { return tmp_.path() / "data" / "pdf-ocr" / "res_1" / ("page-" + std::to_string(page) + ".json"); }

  fs::path pdf_;
  Meta meta_;
};

TEST_F(OCRStoreTest, AStoreWritesEveryFileAndTheResultInKeyOrder) {
  // A width and height of 0 mean the caller does not know the page size and the store has to find
  // it.
  auto r = svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 2, 0, 0,
                                          {item("Hello", {10, 700, 60, 712}), item(" ", {70, 700, 80, 712}),
                                           item("world", {10, 650, 60, 662}, "", 0)},
                                          automatic());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::exists(*pageJSONPath(meta_.PDFHash, 2, "ocr")));
  EXPECT_TRUE(fs::exists(*textCachePath(meta_.PDFHash, 2)));
  ASSERT_TRUE(fs::exists(cacheFile(2)));
  // The per-resource copy lies under the resource's safe segment, byte for byte the same.
  ASSERT_TRUE(fs::exists(resourceFile(2)));
  EXPECT_EQ(ReadFile(cacheFile(2)), ReadFile(resourceFile(2)));

  const auto j = readOrdered(cacheFile(2));
  // An automatic result has no "userCorrected" key at all, so its absence is part of the expected
  // list.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"schemaVersion", "resourceId", "pageNumber", "pageHash", "width",
                                               "height", "dpi", "rotation", "blocks", "lines", "words", "boxes",
                                               "text", "confidence", "sourceImageHash", "ocrEngine",
                                               "ocrEngineVersion", "createdAt"}));
  EXPECT_EQ(j["schemaVersion"], 6);
  EXPECT_EQ(j["resourceId"], "res/1");
  EXPECT_EQ(j["width"], 612);  // nothing stored of the page: the engine's page size
  EXPECT_EQ(j["dpi"], 180);
  ASSERT_EQ(j["boxes"].size(), 2u);
  EXPECT_EQ(j["text"], "Hello\nworld");
  // Blank items are dropped; a confidence of 0 enters as 1: the mean of 0.9 and 1.
  EXPECT_DOUBLE_EQ(j["confidence"].get<double>(), 0.95);
  // Blocks, lines and words come from the page's text index over the stored lines.
  EXPECT_EQ(j["lines"].size(), 2u);
  EXPECT_FALSE(j["blocks"].empty());
  ASSERT_EQ(j["words"].size(), 2u);
  EXPECT_EQ(j["words"][0]["wordId"], j["words"][0]["id"]);
  EXPECT_EQ(keys(j["words"][0]), (std::vector<std::string>{"id", "text", "bbox", "confidence", "lineId", "wordId",
                                                            "blockId", "page", "dpi", "rotation"}));
  // Boxes carry neither "id" nor "wordId", unlike the words above.
  EXPECT_EQ(keys(j["boxes"][0]),
            (std::vector<std::string>{"text", "bbox", "confidence", "lineId", "blockId", "page", "dpi", "rotation"}));

  // No native text: an OCR page.
  const PageStatus s = status(2);
  EXPECT_EQ(s.Status, "ready");
  EXPECT_FALSE(s.HasNativeText);
  EXPECT_TRUE(s.ScannedPage);
  EXPECT_EQ(s.NativeTextStatus, "empty");
  EXPECT_EQ(s.OCRStatus, "ready");
  EXPECT_EQ(s.FinalTextSource, "ocr");
  EXPECT_EQ(s.Reason, "ocr result stored");
  EXPECT_EQ(merged(2).Items.size(), 2u);
}

TEST_F(OCRStoreTest, AnIndexingOfThePageUnderWayWhenOCRLandsNeverWritesOverIt) {
  // The indexing has read the page's (empty) text layer and is about to write when the
  // page's OCR result is stored.
  renderer_->pageText.Hold();
  std::thread indexing([&] { EXPECT_TRUE(svc_->ProcessPage(ctx_, "res/1", pdf_, meta_.PDFHash, 2)); });
  // Returns once the indexing is inside the page text call, which fixes the starting point: it is
  // under way but has written nothing.
  renderer_->pageText.WaitEntered(1);
  std::thread store([&] {
    auto r = svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 2, 612, 792, {item("Hello", {10, 700, 60, 712})},
                                            automatic());
    EXPECT_TRUE(r) << r.error().text();
  });
  // Gives the store time to finish or to block behind the indexing. The checks below hold in
  // either case, so the delay makes the overlap likely but does not decide the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  renderer_->pageText.Release();
  // Both threads capture locals by reference and write the state checked below, so they are joined
  // before anything is read.
  indexing.join();
  store.join();
  // Whichever wrote first, the page ends with its OCR lines, its rows and its status agreeing.
  EXPECT_EQ(status(2).OCRStatus, "ready");
  EXPECT_EQ(status(2).FinalTextSource, "ocr");
  auto read = svc_->ReadMergedPage(ctx_, "res/1", pdf_, 2);
  ASSERT_FALSE(read.err) << read.err->text();
  ASSERT_EQ(read.page.Items.size(), 1u);
  EXPECT_EQ(read.page.Items[0].Text, "Hello");
}

TEST_F(OCRStoreTest, TheThreeOutcomesForAPage) {
  struct Case {
    bool native, mixed;
    std::vector<TextItem> ocr;
    std::string source, ocr_status, reason;
    std::size_t merged_items;
  };
  // The native line the OCR items are compared with. "total12" counts as a repeat of it although
  // case and spacing differ, its box lying one point inside this one on every side.
  const TextItem dup = item("Total 12", {100, 500, 200, 520});
  const std::vector<Case> cases = {
      {false, false, {item("Scan", {10, 10, 50, 30})}, "ocr", "ready", "ocr result stored", 1},
      {true, true, {item("Extra", {10, 10, 50, 30})}, "hybrid", "ready", "mixed page OCR merged with native text", 2},
      // Every OCR line repeats a native one: still native.
      {true, true, {item("total12", {101, 501, 199, 519})}, "native", "not_required",
       "native text layer is preferred over OCR result", 1},
      {true, false, {item("Extra", {10, 10, 50, 30})}, "native", "not_required",
       "native text layer is preferred over OCR result", 1},
      // Nothing usable: with native text the native page stands.
      {true, true, {item("  ", {10, 10, 50, 30}), item("flat", {10, 10, 10, 30})}, "native", "not_required",
       "native text layer is preferred over OCR result", 1},
  };
  int page = 1;
  // Every case gets a page number of its own, so no native file, row or stored result carries over
  // from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(page);
    if (c.native) writeNative(page, {dup});
    auto r = svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, page, 0, 0, c.ocr, automatic(c.mixed));
    ASSERT_TRUE(r) << r.error().text();
    const PageStatus s = status(page);
    EXPECT_EQ(s.FinalTextSource, c.source);
    EXPECT_EQ(s.OCRStatus, c.ocr_status);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.HasNativeText, c.native);
    // A hybrid page holds the native line and the one new OCR line, hence 2; in the native
    // outcomes the OCR lines are left out and 1 remains.
    EXPECT_EQ(merged(page).Items.size(), c.merged_items);
    // The result files are written whatever the page's final text.
    EXPECT_TRUE(fs::exists(cacheFile(page)));
    if (c.native) {
      EXPECT_EQ(merged(page).Width, 600);  // the native page's size
    }
    ++page;
  }
}

// The empty first item is dropped but still uses up its number, so "a", second in the input,
// becomes p3_o2 and not p3_o1. An id given by the caller is kept, trimmed of its spaces.
TEST_F(OCRStoreTest, ItemsAreCleanedAndNumberedByTheirInputPosition) {
  auto r = svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 3, 500, 700,
                                          {item("", {0, 0, 10, 10}), item("a", {10, 600, 20, 610}, "", -1),
                                           item("b", {300, 100, 310, 110}, " kept ")},
                                          automatic());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->page.Items.size(), 2u);
  // Items may be joined into lines. A line with members lists their ids in Chars, and a line
  // without any stands for itself, so both places are searched.
  std::vector<std::string> member_ids;
  for (const auto& line : r->page.Items) {
    EXPECT_EQ(line.Source, "ocr");
    for (const auto& m : line.Chars) member_ids.push_back(m.ID);
    if (line.Chars.empty()) member_ids.push_back(line.ID);
  }
  EXPECT_NE(std::find(member_ids.begin(), member_ids.end(), "p3_o2"), member_ids.end());
  EXPECT_NE(std::find(member_ids.begin(), member_ids.end(), "kept"), member_ids.end());
  // A size given by the caller wins over the engine's 612 by 792.
  EXPECT_EQ(r->page.Width, 500);
  EXPECT_EQ(r->page.Height, 700);
}

TEST_F(OCRStoreTest, AUserCorrectionOutlivesLaterAutomaticStoresInBothPlaces) {
  OCRPageMetadata user = automatic();
  user.UserCorrected = true;
  user.OCREngine = "manual";
  // The size of 400 by 500 differs from the later store's, so the checks can show that the whole
  // corrected result survives and not just its text.
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 400, 500, {item("Mine", {10, 10, 60, 30})}, user));

  // The later store succeeds and does not report a conflict; what it returns is the user's page,
  // so a caller must not assume that its own items were taken.
  auto later = svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 612, 792,
                                              {item("Engine says", {10, 10, 60, 30})}, automatic());
  ASSERT_TRUE(later) << later.error().text();
  for (const fs::path& f : {cacheFile(1), resourceFile(1)}) {
    const auto j = readJSON(f);
    EXPECT_EQ(j["text"], "Mine") << f;
    EXPECT_EQ(j["userCorrected"], true) << f;
    EXPECT_EQ(j["width"], 400) << f;
  }
  ASSERT_EQ(later->page.Items.size(), 1u);
  EXPECT_EQ(later->page.Items[0].Text, "Mine");
  EXPECT_EQ(later->page.Width, 400);

  // writeOCRCachePage alone keeps the stored correction unchanged, in both places.
  PageItems p;
  p.Page = 1;
  p.Items = {item("Other", {0, 0, 5, 5})};
  OCRPageMetadata m = automatic();
  // The call takes no resource argument, so the metadata is where it learns which per-resource
  // copy belongs to the page.
  m.ResourceID = "res/1";
  const std::string before = ReadFile(cacheFile(1));
  ASSERT_TRUE(writeOCRCachePage(meta_.PDFHash, p, m));
  EXPECT_EQ(ReadFile(cacheFile(1)), before);
  EXPECT_EQ(ReadFile(resourceFile(1)), before);
}

TEST_F(OCRStoreTest, ReuseOfAStoredResult) {
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 0, 0, {item("Again", {10, 10, 60, 30})},
                                             automatic()));
  auto reused = svc_->StoreCachedOCRPageIfValid(ctx_, "res/1", pdf_, 1, automatic());
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_TRUE(reused->used);
  ASSERT_EQ(reused->page.Items.size(), 1u);
  EXPECT_EQ(reused->page.Items[0].Text, "Again");

  // Another engine version: the stale result goes from both places.
  OCRPageMetadata newer = automatic();
  // The version is the one field that differs, which is enough to make the stored result stale.
  newer.OCREngineVersion = "v4";
  auto stale = svc_->StoreCachedOCRPageIfValid(ctx_, "res/1", pdf_, 1, newer);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->used);
  EXPECT_FALSE(fs::exists(cacheFile(1)));
  EXPECT_FALSE(fs::exists(resourceFile(1)));

  // A schema-5 file is never reused; a matching result without usable boxes or words
  // gives false and stays.
  core::Json old = {{"schemaVersion", 5}, {"pageNumber", 1}, {"boxes", {{{"text", "x"}, {"bbox", {0, 0, 5, 5}}}}},
                    {"ocrEngine", "paddleocr-ncnn"}, {"ocrEngineVersion", "v3"}};
  WriteFile(cacheFile(1), old.dump());
  EXPECT_FALSE(svc_->StoreCachedOCRPageIfValid(ctx_, "res/1", pdf_, 1, automatic())->used);
  EXPECT_FALSE(fs::exists(cacheFile(1)));
  // Engine and version still match and the schema is now current, so what rules out reuse is the
  // box: x runs from 0 to 0 and it has no width. Such a file is not stale, hence it is not
  // deleted.
  old["schemaVersion"] = 6;
  old["boxes"] = core::Json::array({{{"text", "x"}, {"bbox", {0, 0, 0, 5}}}});
  WriteFile(cacheFile(1), old.dump());
  EXPECT_FALSE(svc_->StoreCachedOCRPageIfValid(ctx_, "res/1", pdf_, 1, automatic())->used);
  EXPECT_TRUE(fs::exists(cacheFile(1)));
}

TEST_F(OCRStoreTest, MarksOfTheOCRStates) {
  // Page 2 has no row yet, so the mark creates one and fills in the page size from the document.
  // The queue mark on page 3 below leaves the width at 0.
  auto err = svc_->MarkOCRError(ctx_, "res/1", pdf_, 2, "  engine crashed ");
  ASSERT_FALSE(err.err) << err.err->text();
  PageStatus s = status(2);
  EXPECT_EQ(s.Width, 612);
  EXPECT_EQ(s.Height, 792);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.OCRStatus, "error");
  EXPECT_EQ(s.FinalTextSource, "ocr");
  EXPECT_EQ(s.NativeTextStatus, "empty");
  EXPECT_EQ(s.Reason, "ocr failed");
  EXPECT_EQ(s.Error, "engine crashed");

  auto queued = svc_->MarkOCRQueued(ctx_, "res/1", pdf_, 3);
  ASSERT_FALSE(queued.err);
  s = status(3);
  EXPECT_EQ(s.Status, "processing");
  EXPECT_EQ(s.OCRStatus, "queued");
  EXPECT_EQ(s.FinalTextSource, "ocr");
  EXPECT_EQ(s.NativeTextStatus, "empty");
  EXPECT_EQ(s.Width, 0);

  // A page with native text is not queued, and an error keeps its "native" source.
  writeNative(1, {item("Text", {10, 10, 50, 30})});
  // A store without items turns the native file into a status row with native as its source, which
  // the two marks below then have to respect.
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 0, 0, {}, automatic()));
  s = svc_->MarkOCRQueued(ctx_, "res/1", pdf_, 1).status;
  EXPECT_EQ(s.OCRStatus, "not_required");
  EXPECT_EQ(s.FinalTextSource, "native");
  EXPECT_EQ(s.Reason, "native text layer is preferred over automatic OCR");
  s = svc_->MarkOCRError(ctx_, "res/1", pdf_, 1, "x").status;
  EXPECT_EQ(s.FinalTextSource, "native");
}

TEST_F(OCRStoreTest, ManyPagesAreMarkedInOneTransactionAroundTheirEnqueues) {
  // Page 1 reads from its text layer, the caller leaves page 2 out, and page 3's job
  // stores its result the moment it is admitted, from a connection of its own.
  writeNative(1, {item("Text", {10, 10, 50, 30})});
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 0, 0, {}, automatic()));
  const int pages[] = {1, 2, 3};
  std::vector<int> asked;
  std::thread job;
  std::atomic<bool> storing{false};
  // The callback is asked for each page in order while the marks are still uncommitted. Returning
  // false leaves the page unqueued; page 1 is asked as well, yet its native text keeps it from
  // being marked.
  auto st = svc_->MarkOCRQueuedPages(ctx_, "res/1", pdf_, pages, [&](int page) {
    asked.push_back(page);
    if (page == 3) {
      job = std::thread([&] {
        auto db = openIndexDB(meta_.PDFHash);
        ASSERT_TRUE(db);
        PageStatus done;
        done.Page = 3;
        done.Status = "ready";
        done.OCRStatus = "ready";
        done.FinalTextSource = "ocr";
        done.UpdatedAt = 1;
        // Set just before the write and not after it. The write has to wait for the marking
        // transaction, so a callback waiting for it to finish would never return.
        storing = true;
        EXPECT_TRUE(updatePageStatusOnly(ctx_, **db, done));
      });
      while (!storing) std::this_thread::yield();
      std::this_thread::sleep_for(30ms);  // the job's write is waiting by now
    }
    return page != 2;
  });
  // Joined before the first ASSERT, since leaving the test with a running std::thread would end
  // the whole process.
  job.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(status(1).OCRStatus, "not_required");
  auto db = openIndexDB(meta_.PDFHash);
  auto two = getPageStatus(ctx_, **db, 2);
  // Having no row and having a row in some other state are both right for a page that was left
  // out.
  EXPECT_TRUE(!two || two->OCRStatus != "queued");
  // The job's result came after the mark and stays.
  EXPECT_EQ(status(3).OCRStatus, "ready");
  EXPECT_EQ(status(3).Status, "ready");

  // A long document goes in several transactions, every page of it marked once.
  renderer_->info.PageCount = 2500;
  const fs::path book = writePDF("book.pdf", "%PDF-1.7\n%book\n");
  auto book_meta = *svc_->EnsureDocument(ctx_, "book", book);
  std::vector<int> all(2500);
  for (int p = 1; p <= 2500; ++p) all[p - 1] = p;
  asked.clear();
  ASSERT_TRUE(svc_->MarkOCRQueuedPages(ctx_, "book", book, all, [&](int page) {
    asked.push_back(page);
    return true;
  }));
  // Equality with the whole list shows that splitting into transactions neither skips, repeats nor
  // reorders a page at a boundary.
  EXPECT_EQ(asked, all);
  auto book_db = openIndexDB(book_meta.PDFHash);
  SQLite::Statement count(**book_db, "SELECT COUNT(*), MIN(page), MAX(page) FROM pages WHERE ocr_status = 'queued'");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 2500);
  EXPECT_EQ(count.getColumn(1).getInt(), 1);
  EXPECT_EQ(count.getColumn(2).getInt(), 2500);

  // When the marks cannot be written, every page is still offered.
  renderer_->fail = core::MakeError("pdf has no pages");
  const fs::path other = writePDF("other.pdf", "%PDF-1.7\n%other\n");
  asked.clear();
  EXPECT_FALSE(svc_->MarkOCRQueuedPages(ctx_, "other", other, pages, [&](int page) {
    asked.push_back(page);
    return true;
  }));
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
}

TEST_F(OCRStoreTest, PendingPagesInTheirOrderThenPagesWithoutRow) {
  renderer_->info.PageCount = 10;
  const fs::path ten = writePDF("ten.pdf", "%PDF-1.7\n%ten pages\n");
  auto meta = *svc_->EnsureDocument(ctx_, "ten", ten);
  auto db = openIndexDB(meta.PDFHash);
  // Writes status rows directly, with chosen states and times, so that the order can be tested
  // without running any OCR.
  const auto put = [&](int page, std::string status, std::string ocr, std::string source, int64_t at) {
    PageStatus s;
    s.Page = page;
    s.Status = std::move(status);
    s.OCRStatus = std::move(ocr);
    s.FinalTextSource = std::move(source);
    s.NativeTextStatus = "empty";
    s.UpdatedAt = at;
    ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, s));
  };
  put(1, "processing", "processing", "ocr", 100);
  put(2, "processing", "queued", "ocr", 200);  // queued first, though updated later
  put(3, "ready", "ready", "ocr", 50);
  put(4, "error", "error", "ocr", 50);  // failed pages do not come back
  put(5, "ready", "pending", "native", 50);
  put(6, "ready", "pending", "hybrid", 300);
  auto r = svc_->PendingOCRPages(ctx_, "ten", ten, 0);
  ASSERT_TRUE(r) << r.error().text();
  // Queued page 2 comes first, then 1 in processing, then 6, which is pending as hybrid. Pages 3
  // and 4 are done or failed, 5 reads from its native text, and 7 to 10 have no row and follow in
  // page order.
  EXPECT_EQ(r->pages, (std::vector<int>{2, 1, 6, 7, 8, 9, 10}));
  // A limit of 2 cuts the same ordered list, while 0 above means no limit.
  EXPECT_EQ(svc_->PendingOCRPages(ctx_, "ten", ten, 2)->pages, (std::vector<int>{2, 1}));
}

TEST_F(OCRStoreTest, ACorrectionReplacesTheLinesUnderItsRectangle) {
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(
      ctx_, "res/1", pdf_, 1, 400, 500,
      {item("first", {10, 400, 100, 420}), item("second", {10, 300, 100, 320}), item("edge", {10, 280, 100, 300}),
       item("far", {10, 100, 100, 120})},
      automatic()));
  Service::OCRSelectionCorrection c;
  // Corners in any order; "edge" only touches the rectangle along y = 300 and stays.
  c.Rect = {120, 300, 5, 430};
  c.Text = "  corrected  ";
  c.Metadata.OCREngine = "manual-correction";
  c.Metadata.OCREngineVersion = "manual-correction-v1";
  auto r = svc_->StoreOCRSelectionCorrection(ctx_, "res/1", pdf_, 1, c);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> texts;
  for (const auto& l : r->page.Items) texts.push_back(l.Text);
  // Sorted because this test is about which lines remain, not about their order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"corrected", "edge", "far"}));
  const auto j = readJSON(cacheFile(1));
  // The metadata passed in did not set the flag; the correction call sets it itself, which is what
  // protects the result from later automatic stores.
  EXPECT_EQ(j["userCorrected"], true);
  EXPECT_EQ(j["sourceImageHash"], "imagehash");  // a blank hash is taken from the stored result
  EXPECT_EQ(j["ocrEngineVersion"], "manual-correction-v1");
  EXPECT_EQ(j["width"], 400);

  // Each pair breaks one rule: the first has a good rectangle and blank text, the second has text
  // and a rectangle without width (x 5 to 5).
  for (auto bad : {std::pair<BBox, std::string>{{0, 0, 10, 10}, " "}, {{5, 5, 5, 50}, "x"}}) {
    Service::OCRSelectionCorrection b;
    b.Rect = bad.first;
    b.Text = bad.second;
    auto e = svc_->StoreOCRSelectionCorrection(ctx_, "res/1", pdf_, 1, b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), bad.second == " " ? "corrected text is required" : "correction rect is invalid");
  }
}

TEST_F(OCRStoreTest, ACorrectionOfAnUnstoredPageTakesThePageSizeNotTheRectangleCorner) {
  renderer_->info.DefaultWidth = 500;
  renderer_->info.DefaultHeight = 700;
  const fs::path other = writePDF("other.pdf", "%PDF-1.7\n%other\n");
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "other", other));
  Service::OCRSelectionCorrection c;
  // The far corner is at 120, 40. A size guessed from the rectangle would be about that, far from
  // the page's real 500 by 700.
  c.Rect = {10, 10, 120, 40};
  c.Text = "typed";
  auto r = svc_->StoreOCRSelectionCorrection(ctx_, "other", other, 1, c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->page.Width, 500);
  EXPECT_EQ(r->page.Height, 700);
  auto db = openIndexDB(r->meta.PDFHash);
  EXPECT_EQ(getPageStatus(ctx_, **db, 1)->Width, 500);
}

TEST_F(OCRStoreTest, ACorrectionOfANativePageIsShownInItsMergedPage) {
  writeNative(1, {item("Hel1o wor1d", {10, 700, 200, 720}), item("kept line", {10, 600, 200, 620})});
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 0, 0, {}, automatic()));
  ASSERT_EQ(status(1).FinalTextSource, "native");
  Service::OCRSelectionCorrection c;
  // Encloses the misread line (10 to 200 by 700 to 720) with 5 points to spare and stays clear of
  // the line at 600 to 620.
  c.Rect = {5, 695, 205, 725};
  c.Text = "Hello world";
  auto stored = svc_->StoreOCRSelectionCorrection(ctx_, "res/1", pdf_, 1, c);
  ASSERT_TRUE(stored) << stored.error().text();
  // Reads the merged page and the row from disk on each call, so it can run again after the
  // automatic store. The texts are not sorted: native lines come first and the correction last,
  // although it sits higher on the page.
  const auto check = [&] {
    std::vector<std::string> texts;
    for (const auto& l : merged(1).Items) texts.push_back(l.Text);
    EXPECT_EQ(texts, (std::vector<std::string>{"kept line", "Hello world"}));
    EXPECT_EQ(status(1).FinalTextSource, "hybrid");
    EXPECT_EQ(status(1).Reason, "user correction merged with native text");
  };
  check();
  // A later automatic store keeps the user's line in the merged page.
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res/1", pdf_, 1, 0, 0, {item("junk", {0, 0, 9, 9})},
                                             automatic()));
  check();
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
