// The cache prune over a temporary tree: stale hash directories and old-schema OCR files
// go at once, then the oldest candidates while the budget is exceeded; what is in use,
// kept or user-corrected stays. Sizes are sparse files, so that 130 MiB costs no disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "filesys/storage_cleanup.h"
#include "fixture.h"
#include "pdfindex/cache_prune.h"
#include "pdfindex/ocr_results.h"

namespace tarnwick::pdfindex::testing {
namespace {

using namespace std::chrono_literals;

std::string hashOf(char c) { return std::string(64, c); }

class CachePruneTest : public PdfIndexTest {
 protected:
  fs::path root() { return tmp_.path() / "data" / "cache" / "pdf"; }
  fs::path ocrRoot() { return tmp_.path() / "data" / "pdf-ocr"; }

  // A file of `bytes` (sparse) last written `age` ago.
  static void sized(const fs::path& p, int64_t bytes, std::chrono::seconds age, const std::string& head = "") {
    fs::create_directories(p.parent_path());
    tarnwick::testing::WriteFile(p, head);
    if (bytes > static_cast<int64_t>(head.size())) ASSERT_EQ(::truncate(p.c_str(), bytes), 0);
    age_(p, age);
  }
  static void age_(const fs::path& p, std::chrono::seconds age) {
    const auto t = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // A hash directory whose meta records this generation, its files written `age` ago.
  void hashDir(const std::string& hash, int64_t bytes, std::chrono::seconds age, int version = 20, int dpi = 180) {
    const fs::path dir = root() / hash;
    core::Json meta = {{"indexVersion", version}, {"pdfHash", hash}, {"dpi", dpi},
                       {"coordSystem", "pdf-point-bottom-left"}};
    sized(dir / "meta.json", 0, age, meta.dump());
    sized(dir / "pages" / "0001.merged.json", bytes - static_cast<int64_t>(meta.dump().size()), age);
  }
  static std::string ocrFile(int schema, bool corrected) {
    core::Json j = {{"schemaVersion", schema}, {"pageNumber", 1}, {"ocrEngine", "e"}};
    if (corrected) j["userCorrected"] = true;
    return j.dump();
  }
};

TEST_F(CachePruneTest, OverTheBudgetTheLeastRecentlyOpenedGoesFirst) {
  hashDir(hashOf('a'), 5 * kMiB, 3 * 24h);  // written first, opened just now
  hashDir(hashOf('b'), 5 * kMiB, 2 * 24h);
  markCacheDirOpened(hashOf('a'));
  markCacheDirOpened(hashOf('c'));  // no such index: nothing happens
  prunePDFIndexCaches("", "", 0, 6 * kMiB);
  EXPECT_TRUE(fs::exists(root() / hashOf('a')));
  EXPECT_FALSE(fs::exists(root() / hashOf('b')));
  EXPECT_FALSE(fs::exists(root() / hashOf('c')));
}

TEST_F(CachePruneTest, StaleEntriesGoAtOnceAndTheBudgetTakesTheOldest) {
  const std::string keep = hashOf('a');
  hashDir(keep, 100 * kMiB, 1h, /*version=*/19);      // kept though stale, and counted
  hashDir(hashOf('b'), 5 * kMiB, 6 * 24h + 12h);      // the oldest candidate
  hashDir(hashOf('c'), 20 * kMiB, 1h);                // a younger candidate
  hashDir(hashOf('d'), 3 * kMiB, 1h, 20, /*dpi=*/144);  // another generation: gone
  sized(root() / hashOf('e') / "pages" / "0001.native.json", kMiB, 8 * 24h);  // no meta, 8 days
  sized(root() / hashOf('f') / "pages" / "0001.native.json", kMiB, 6 * 24h);  // no meta, 6 days: stays
  fs::create_directories(root() / hashOf('0'));                                // empty: gone
  sized(ocrRoot() / "r1" / "page-1.json", 4 * kMiB, 24h, ocrFile(6, false));  // yesterday: candidate
  sized(ocrRoot() / "r1" / "page-2.json", kMiB, 10 * 24h, ocrFile(5, false));  // old schema: gone
  sized(ocrRoot() / "r2" / "page-1.json", kMiB, 10 * 24h, ocrFile(5, true));   // corrected: stays
  sized(ocrRoot() / "r3" / "notes.txt", 50 * kMiB, 30 * 24h);                  // not counted
  sized(ocrRoot() / "r3" / "PAGE-1.JSON", 50 * kMiB, 30 * 24h);                // not counted
  // Counted: 100 + 5 + 20 + 1 (f) + 4 + 1 (r2) = 131 MiB after the stale ones; the 5 MiB
  // directory, six and a half days old, is the oldest candidate and brings it to 126 MiB.
  prunePDFIndexCaches(keep, "", 0, 128 * kMiB);

  EXPECT_TRUE(fs::exists(root() / keep));
  EXPECT_FALSE(fs::exists(root() / hashOf('b')));
  EXPECT_TRUE(fs::exists(root() / hashOf('c')));
  EXPECT_FALSE(fs::exists(root() / hashOf('d')));
  EXPECT_FALSE(fs::exists(root() / hashOf('e')));
  EXPECT_TRUE(fs::exists(root() / hashOf('f')));
  EXPECT_FALSE(fs::exists(root() / hashOf('0')));
  EXPECT_TRUE(fs::exists(ocrRoot() / "r1" / "page-1.json"));
  EXPECT_FALSE(fs::exists(ocrRoot() / "r1" / "page-2.json"));
  EXPECT_TRUE(fs::exists(ocrRoot() / "r2" / "page-1.json"));
  EXPECT_TRUE(fs::exists(ocrRoot() / "r3" / "notes.txt"));
  EXPECT_TRUE(fs::exists(ocrRoot() / "r3" / "PAGE-1.JSON"));
}

TEST_F(CachePruneTest, TheExampleOf130MiB) {
  // 128 MiB budget, 130 MiB in all: a 5 MiB directory of five days ago and a 1 MiB OCR
  // file of yesterday are the candidates; only the directory goes.
  hashDir(hashOf('a'), 124 * kMiB, 1h);
  hashDir(hashOf('b'), 5 * kMiB, 5 * 24h);
  sized(ocrRoot() / "r" / "page-1.json", kMiB, 24h, ocrFile(6, false));
  prunePDFIndexCaches(hashOf('a'), "", 0, 128 * kMiB);
  EXPECT_FALSE(fs::exists(root() / hashOf('b')));
  EXPECT_TRUE(fs::exists(ocrRoot() / "r" / "page-1.json"));
  EXPECT_EQ(pathSizeAndNewestModTime(root()).Size + pathSizeAndNewestModTime(ocrRoot()).Size, 125 * kMiB);
}

TEST_F(CachePruneTest, WhatIsInUseOrProtectedStays) {
  hashDir(hashOf('b'), 200 * kMiB, 3 * 24h);
  hashDir(hashOf('c'), 2 * kMiB, 1h, 20, 144);  // stale, but its index is open
  sized(ocrRoot() / "r" / "page-3.json", kMiB, 40 * 24h, "not json");
  {
    filesys::StoragePathInUse build(root() / hashOf('b'));
    auto db = openIndexDB(hashOf('c'));
    ASSERT_TRUE(db);
    prunePDFIndexCaches("", "r", 3, 0);  // budget 0 is 128 MiB
    EXPECT_TRUE(fs::exists(root() / hashOf('b') / "meta.json"));
    EXPECT_TRUE(fs::exists(root() / hashOf('c') / "meta.json"));
    // The page file the store just wrote is protected even when it does not decode.
    EXPECT_TRUE(fs::exists(ocrRoot() / "r" / "page-3.json"));
  }
  prunePDFIndexCaches("", "", 0, 128 * kMiB);
  EXPECT_FALSE(fs::exists(root() / hashOf('b')));
  EXPECT_FALSE(fs::exists(root() / hashOf('c')));
  EXPECT_FALSE(fs::exists(ocrRoot() / "r"));  // the oldest candidate; its emptied folder goes too
}

TEST_F(CachePruneTest, WithinTheBudgetNoEmptyFolderIsRemoved) {
  fs::create_directories(ocrRoot() / "empty" / "deeper");
  prunePDFIndexCaches("", "", 0, -5);
  EXPECT_TRUE(fs::exists(ocrRoot() / "empty" / "deeper"));
  removeEmptyDirs(ocrRoot());
  EXPECT_FALSE(fs::exists(ocrRoot() / "empty"));
  EXPECT_TRUE(fs::exists(ocrRoot()));
}

TEST_F(CachePruneTest, RunCacheGCPrunesOnTheCallersThread) {
  hashDir(hashOf('d'), kMiB, 1h, 20, 144);
  hashDir(hashOf('e'), kMiB, 1h);
  svc_->RunCacheGC(0);
  EXPECT_FALSE(fs::exists(root() / hashOf('d')));
  EXPECT_TRUE(fs::exists(root() / hashOf('e')));
  EXPECT_EQ(svc_->CachePrunesStarted(), 0);  // nothing scheduled, no spacing touched
}

TEST_F(CachePruneTest, ScheduledPrunesAreSpacedBy300Seconds) {
  auto now = std::chrono::system_clock::now();
  svc_->SetPruneClockForTest([&] { return now; });
  const fs::path pdf = writePDF("a.pdf");
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "r", pdf));
  now += 10s;
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "r", pdf));
  EXPECT_EQ(svc_->CachePrunesStarted(), 1);
  now += 290s;
  ASSERT_TRUE(svc_->EnsureDocument(ctx_, "r", pdf));
  EXPECT_EQ(svc_->CachePrunesStarted(), 2);
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
