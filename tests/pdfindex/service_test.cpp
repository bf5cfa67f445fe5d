// EnsureDocument: the cache directory it lays out, the one build shared by concurrent
// callers, and the rebuilds and repairs of a stored directory. ReadPageTextIndex over the
// stored page status.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixture.h"

namespace tarnwick::pdfindex::testing {
namespace {

using tarnwick::testing::ReadFile;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<pdfium::OutlineItem> bookmarks() {
  auto list = *core::ParseJSON(ReadFile(fs::path(TARNWICK_TESTDATA) / "ensure_document" / "bookmarks.json"));
  std::vector<pdfium::OutlineItem> out;
  for (const auto& b : list) {
    pdfium::OutlineItem it;
    it.ID = b["id"];
    it.Title = b["title"];
    // A bookmark without a page keeps the field at its default instead of failing on the missing
    // key.
    if (b.contains("pageNumber")) it.PageNumber = b["pageNumber"].get<int>();
    it.Level = b["level"];
    out.push_back(it);
  }
  return out;
}

std::vector<std::string> pageColumns(const fs::path& db_path) {
  // Read-only, so the check can neither create a missing database nor alter the one under test.
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  // Ordering by cid gives the columns in table order, which lets the caller test which one comes
  // last.
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info('pages') ORDER BY cid");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

class EnsureDocumentTest : public PdfIndexTest {};

TEST_F(EnsureDocumentTest, LaysOutTheCacheDirectory) {
  renderer_->info.Outline = bookmarks();
  const fs::path pdf = writePDF("Book One.pdf");
  // Taken before the call, so the creation time can be bounded from below without a fixed clock.
  const int64_t before = unixNow();
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta) << meta.error().text();
  const fs::path dir = *CacheDir(meta->PDFHash);
  EXPECT_EQ(dir.parent_path(), tmp_.path() / "data" / "cache" / "pdf");
  EXPECT_EQ(meta->PDFHash, *GetPdfHash(pdf, false));
  EXPECT_GE(meta->CreatedAt, before);

  const auto stamp = *statFile(pdf);
  for (const char* name : {"meta.json", "manifest.json", "outline.json"}) {
    // The stored files end without a newline, so those at the end of the expected text are
    // stripped before the exact comparison.
    std::string want = ReadFile(fs::path(TARNWICK_TESTDATA) / "ensure_document" / name);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The placeholders stand for values that differ from run to run. The time comes from the
    // returned meta, so wherever a file holds it, it has to agree with what the caller was told.
    want = replaceAll(want, "$HASH", meta->PDFHash);
    want = replaceAll(want, "$SIZE", std::to_string(stamp.Size));
    want = replaceAll(want, "$MTIME", std::to_string(stamp.ModifiedTimeNs));
    want = replaceAll(want, "$NOW", std::to_string(meta->CreatedAt));
    EXPECT_EQ(ReadFile(dir / name), want) << name;
  }
  for (const char* d : {"pages", "text", "ocr"}) {
    EXPECT_TRUE(fs::is_directory(dir / d)) << d;
    EXPECT_TRUE(fs::is_empty(dir / d)) << d;
  }
  // A completed build must not leave the index marked dirty.
  EXPECT_FALSE(fs::exists(dir / "index-dirty.json"));
  const auto cols = pageColumns(dir / "index.sqlite");
  // Stops the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.back(), "scanned_page");

  // Found again without the engine.
  auto again = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *meta);
  // The counter still stands at the first build's single call, so the second answer came from the
  // stored directory.
  EXPECT_EQ(renderer_->calls.load(), 1);
  auto outline = svc_->ReadOutline(ctx_, "res-1", pdf);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->size(), 3u);
  EXPECT_EQ((*outline)[2].Level, 0);
}

TEST_F(EnsureDocumentTest, ManifestTakesTheEnginesIdUnlessBlankAndOutlineIsNeverNull) {
  renderer_->info.ResourceID = "engine-id";
  const fs::path a = writePDF("a.pdf", "%PDF a");
  auto m = svc_->ReadManifest(ctx_, "caller-id", a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ResourceID, "engine-id");

  // Two spaces count as blank, so the caller's id has to take the engine's place in the manifest.
  renderer_->info.ResourceID = "  ";
  const fs::path b = writePDF("b.pdf", "%PDF b");
  auto meta = svc_->EnsureDocument(ctx_, "caller-id", b);
  ASSERT_TRUE(meta);
  EXPECT_EQ(readManifest(meta->PDFHash)->ResourceID, "caller-id");
  // Compared as exact text: a document without bookmarks stores an empty array, so readers need
  // not handle null.
  EXPECT_EQ(ReadFile(*outlinePath(meta->PDFHash)), "{\n  \"items\": []\n}");
}

TEST_F(EnsureDocumentTest, EngineFailuresAreReturnedWithAZeroMetaAndTheNextCallBuildsAgain) {
  renderer_->fail = core::MakeError("pdf has no pages");
  const fs::path pdf = writePDF("x.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "r", pdf);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().text(), "pdf has no pages");
  renderer_->fail.reset();
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "r", pdf));
  // The failed attempt counts as well: one call that failed and one that built. A remembered
  // failure would have left the counter at 1.
  EXPECT_EQ(renderer_->calls.load(), 2);
}

TEST_F(EnsureDocumentTest, TenCallersShareOneBuild) {
  const fs::path pdf = writePDF("shared.pdf");
  // Holding the engine keeps the first build open, so the other callers arrive while it is still
  // running. It must be released before any get(), which would otherwise wait forever.
  renderer_->Hold();
  std::vector<std::future<core::Result<Meta>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return svc_->EnsureDocument(ctx_, "r", pdf); }));
  }
  renderer_->WaitEntered(1);
  // Give the other nine time to find the build in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  renderer_->Release();
  std::optional<Meta> first;
  for (auto& f : calls) {
    auto m = f.get();
    ASSERT_TRUE(m) << m.error().text();
    if (!first) first = *m;
    EXPECT_EQ(*m, *first);
  }
  // A caller that started late would find the finished directory and also leave this at 1; the
  // pause above is what makes the calls really overlap.
  EXPECT_EQ(renderer_->calls.load(), 1);
}

TEST_F(EnsureDocumentTest, ACancelledFollowerReturnsAtOnceAndTheBuildGoesOn) {
  const fs::path pdf = writePDF("slow.pdf");
  renderer_->Hold();
  auto leader = std::async(std::launch::async, [&] { return svc_->EnsureDocument(ctx_, "r", pdf); });
  renderer_->WaitEntered(1);
  // A child context: cancelling it ends only the follower's wait, while the leader goes on with
  // the parent context.
  core::Context follower_ctx = ctx_.WithCancel();
  auto follower = std::async(std::launch::async, [&] { return svc_->EnsureDocument(follower_ctx, "r", pdf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  follower_ctx.Cancel();
  // The engine is still held at this point, so a follower that waited for the build would run into
  // the five-second limit.
  ASSERT_EQ(follower.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto f = follower.get();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Has(core::kCancelled));
  // Released only after the follower's result has been checked, so that result cannot stem from a
  // finished build.
  renderer_->Release();
  ASSERT_TRUE(leader.get());
  // The finished build is found on the fast path.
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "r", pdf));
  EXPECT_EQ(renderer_->calls.load(), 1);
}

// Each case stores a document, changes one value in its meta.json and asks again. The PDF itself
// stays untouched, so the hash and the directory remain the same and only the stored value can
// force the rebuild.
TEST_F(EnsureDocumentTest, AStoredMetaThatNoLongerFitsRebuildsTheWholeDirectory) {
  struct Case {
    const char* name;
    const char* key;
    int value;
    // The fast path cannot see a page count: it shows once the build path runs, as after a
    // lost manifest.
    bool drop_manifest;
  } cases[] = {{"index version", "indexVersion", 19, false},
               {"dpi", "dpi", 144, false},
               {"page count", "pageCount", 9, true}};
  for (const auto& c : cases) {
    // Every case gets its own file name and content, so no case finds a directory left by an
    // earlier one.
    const fs::path pdf = writePDF(std::string(c.name) + ".pdf", std::string("%PDF ") + c.name);
    auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
    ASSERT_TRUE(meta);
    const fs::path dir = *CacheDir(meta->PDFHash);
    // These two files act as markers: a rebuild that merely overwrote its own output would leave
    // them behind.
    tarnwick::testing::WriteFile(dir / "pages" / "0001.native.json", "{}");
    tarnwick::testing::WriteFile(dir / "ocr" / "page-1.json", "{}");
    // A current result: the prune the first call started leaves it be.
    tarnwick::testing::WriteFile(resourceOCRCachePath("res-1", 1), R"({"schemaVersion": 6})");
    // The dirty mark belongs to the old index and has to disappear together with it.
    ASSERT_TRUE(MarkIndexDirty(meta->PDFHash, "ocr-store-failed"));
    auto j = readOrdered(dir / "meta.json");
    j[c.key] = c.value;
    ASSERT_TRUE(writeJSONAtomic(dir / "meta.json", j));
    if (c.drop_manifest) fs::remove(dir / "manifest.json");

    // The counter runs on across the cases, so each one compares with its own starting value.
    const int calls = renderer_->calls.load();
    auto rebuilt = svc_->EnsureDocument(ctx_, "res-1", pdf);
    ASSERT_TRUE(rebuilt) << c.name;
    EXPECT_EQ(renderer_->calls.load(), calls + 1) << c.name;
    // The stored 9 must give way to the engine's count, and the 19 of the first case to version 20
    // on the next line.
    EXPECT_EQ(rebuilt->PageCount, 3) << c.name;
    EXPECT_EQ(readMeta(meta->PDFHash)->IndexVersion, 20) << c.name;
    EXPECT_FALSE(fs::exists(dir / "pages" / "0001.native.json")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "ocr" / "page-1.json")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "index-dirty.json")) << c.name;
    EXPECT_TRUE(fs::exists(dir / "index.sqlite")) << c.name;
    // OCR results kept per resource are not part of the document's directory and must outlive its
    // rebuild.
    EXPECT_TRUE(fs::exists(resourceOCRCachePath("res-1", 1))) << c.name;
  }
}

TEST_F(EnsureDocumentTest, ADeletedManifestIsRepairedAndTheIndexKept) {
  const fs::path pdf = writePDF("m.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  const fs::path dir = *CacheDir(meta->PDFHash);
  // A marker again, this time one that has to survive: a repair writes the missing files and keeps
  // the page data.
  tarnwick::testing::WriteFile(dir / "pages" / "0002.merged.json", "{}");
  const std::string meta_text = ReadFile(dir / "meta.json");
  fs::remove(dir / "manifest.json");
  fs::remove(dir / "outline.json");

  auto repaired = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, *meta);
  // The repair needs the engine once more for the manifest and outline, which makes two calls
  // including the first build.
  EXPECT_EQ(renderer_->calls.load(), 2);
  // Byte equality shows that the meta, creation time included, was left alone and not written
  // afresh with the same settings.
  EXPECT_EQ(ReadFile(dir / "meta.json"), meta_text);
  EXPECT_TRUE(fs::exists(dir / "pages" / "0002.merged.json"));
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
  EXPECT_TRUE(fs::exists(dir / "outline.json"));
}

// The outline is not among the things checked before a stored directory is accepted. The loss
// therefore surfaces as a not-exist error from the read, and the engine is not called to restore
// it.
TEST_F(EnsureDocumentTest, ADeletedOutlineAloneIsNotNoticed) {
  const fs::path pdf = writePDF("o.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  fs::remove(*outlinePath(meta->PDFHash));
  auto outline = svc_->ReadOutline(ctx_, "res-1", pdf);
  ASSERT_FALSE(outline);
  EXPECT_TRUE(outline.error().Has(core::kNotExist));
  EXPECT_EQ(renderer_->calls.load(), 1);
}

TEST_F(EnsureDocumentTest, AnotherCoordSystemTakesTheBuildPathWithoutChangingMeta) {
  const fs::path pdf = writePDF("c.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  const fs::path dir = *CacheDir(meta->PDFHash);
  auto j = readOrdered(dir / "meta.json");
  j["coordSystem"] = "pixels";
  ASSERT_TRUE(writeJSONAtomic(dir / "meta.json", j));
  const std::string meta_text = ReadFile(dir / "meta.json");
  // Two rounds, because the odd value is never corrected: each call misses the fast path again.
  // One build plus two repeats gives the three engine calls expected below.
  for (int i = 0; i < 2; ++i) {
    auto m = svc_->EnsureDocument(ctx_, "res-1", pdf);
    ASSERT_TRUE(m);
    // The caller gets the stored value back as it is, not the usual coordinate system.
    EXPECT_EQ(m->CoordSystem, "pixels");
  }
  EXPECT_EQ(renderer_->calls.load(), 3);
  EXPECT_EQ(ReadFile(dir / "meta.json"), meta_text);
}

TEST_F(EnsureDocumentTest, ATouchedFileBuildsInANewDirectoryAndLeavesTheOld) {
  const fs::path pdf = writePDF("touch.pdf");
  auto first = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(first);
  // Sets access and modification time to 1234 seconds. The content does not change, so a new hash
  // shows that the modification time goes into it.
  struct timespec ts[2] = {{1234, 0}, {1234, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pdf.c_str(), ts, 0), 0);
  auto second = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(second);
  EXPECT_NE(second->PDFHash, first->PDFHash);
  // Times are kept in nanoseconds; 1234 * 1000000000 does not fit in 32 bits, hence the widened
  // operand.
  EXPECT_EQ(second->ModifiedTime, int64_t{1234} * 1000000000);
  EXPECT_TRUE(fs::exists(*CacheDir(first->PDFHash) / "meta.json"));
  EXPECT_TRUE(fs::exists(*CacheDir(second->PDFHash) / "meta.json"));
}

TEST_F(EnsureDocumentTest, NewServiceReplacesNonPositiveSettings) {
  // Both zero and negative values fall back to defaults, while the positive 7 and 5 must come
  // through unchanged.
  auto svc = NewService(renderer_, Config{0, -1, 7, 0, 5});
  EXPECT_EQ(svc->config().IndexVersion, 20);
  EXPECT_EQ(svc->config().DPI, 180);
  EXPECT_EQ(svc->config().MaxTextCacheMB, 128);
  EXPECT_EQ(svc->config().MaxOpenDocuments, 7);
  EXPECT_EQ(svc->config().DocumentSessionTimeoutSec, 5);
}

class ReadPageTextIndexTest : public PdfIndexTest {};

TEST_F(ReadPageTextIndexTest, APageWithoutARowIsPendingAndAStoredRowIsAnsweredAsStored) {
  // The reads queue pages; their indexing must not write over the rows set here.
  renderer_->pageTextFail = core::MakeError("no page text here");
  const fs::path pdf = writePDF("a.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta) << meta.error().text();

  // No merged file exists yet for page 2, so the result carries an error and a usable pending
  // answer side by side.
  auto pending = svc_->ReadPageTextIndex(ctx_, "res-1", pdf, 2);
  EXPECT_TRUE(pending.err);  // the merged file's read error: not indexed yet
  EXPECT_EQ(pending.meta, *meta);
  EXPECT_EQ(pending.status.Page, 2);
  EXPECT_EQ(pending.status.Status, "pending");
  EXPECT_EQ(pending.status.Width, 0);
  EXPECT_EQ(pending.index.PageIndex, 2);  // the page number, not its position
  EXPECT_EQ(pending.index.Status, "pending");
  EXPECT_EQ(pending.index.Width, 612);  // an empty page without a size of its own
  EXPECT_TRUE(pending.index.Lines.empty());

  {
    // The inner block closes this connection before the service reads the database again. The row
    // is written directly, without any indexing run.
    auto db = openIndexDB(meta->PDFHash);
    ASSERT_TRUE(db);
    PageStatus s;
    s.Page = 2;
    s.Width = 595;
    s.Height = 842;
    s.Status = "ready";
    s.HasNativeText = true;
    s.UpdatedAt = 1700000000;
    ASSERT_TRUE(updatePageStatusOnly(ctx_, **db, s));
  }
  // Only the page number is set. The missing size makes the later read fall back to the 595 by 842
  // of the status row.
  PageItems merged;
  merged.Page = 2;
  ASSERT_TRUE(writePageItems(meta->PDFHash, "merged", merged));
  auto stored = svc_->ReadPageTextIndex(ctx_, "res-1", pdf, 2);
  EXPECT_FALSE(stored.err);
  EXPECT_EQ(stored.status.Status, "ready");
  EXPECT_EQ(stored.status.FinalTextSource, "native");  // the defaults of a read row
  EXPECT_EQ(stored.status.OCRStatus, "not_required");
  EXPECT_EQ(stored.index.PageIndex, 2);
  EXPECT_EQ(stored.index.Width, 595);  // the status's size where the items have none
  EXPECT_EQ(stored.index.Height, 842);
  EXPECT_EQ(stored.index.Status, "ready");
  EXPECT_EQ(stored.index.UpdatedAt, 1700000000);
  // The row was stored for page 2 alone, so its neighbour must still be pending.
  EXPECT_EQ(svc_->ReadPageTextIndex(ctx_, "res-1", pdf, 3).status.Status, "pending");
  EXPECT_EQ(renderer_->calls.load(), 1);  // every read after the build takes the fast path
}

TEST_F(ReadPageTextIndexTest, FailuresComeBackWithWhatWasReadBeforeThem) {
  renderer_->fail = core::MakeError("pdf has no pages");
  const fs::path bad = writePDF("bad.pdf");
  auto r = svc_->ReadPageTextIndex(ctx_, "res-1", bad, 1);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "pdf has no pages");
  // The build failed before there was anything to return, so meta and status stay at their empty
  // defaults.
  EXPECT_EQ(r.meta, Meta{});
  EXPECT_EQ(r.status.Status, "");

  renderer_->fail.reset();
  const fs::path pdf = writePDF("a.pdf");
  auto meta = svc_->EnsureDocument(ctx_, "res-1", pdf);
  ASSERT_TRUE(meta);
  const fs::path db = *indexDBPath(meta->PDFHash);
  // The -wal and -shm files go too, because SQLite would otherwise use them together with the
  // replaced database. Removing one that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  tarnwick::testing::WriteFile(db, std::string(4096, 'x'));  // not a database
  r = svc_->ReadPageTextIndex(ctx_, "res-1", pdf, 1);
  ASSERT_TRUE(r.err);
  // The meta was read before the database failed, so it is still returned; the status, which comes
  // from the database, stays empty.
  EXPECT_EQ(r.meta, *meta);
  EXPECT_EQ(r.status.Status, "");
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
