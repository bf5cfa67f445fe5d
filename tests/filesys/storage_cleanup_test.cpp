/*
 * Checks the storage cleanup against real files in a temporary data directory. Populate lays out
 * files of known sizes and times, an inspection or a run turns them into a report, and the tests
 * compare its figures with the sizes written and with what is left on disk. The sums therefore
 * depend on the numbers in Populate: changing a size there means changing the expectations too.
 * Further tests cover paths held by a user of the cache and the decoding of the options from JSON.
 */
#include "filesys/storage_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "filesys/workspace_settings.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;
using testing::SetModTime;
using tarnwick::testing::WriteFile;

class StorageCleanupTest : public DataDirTest {
 protected:
  // The tests expect the backups under storage/backups in the data directory, so a backup
  // directory inherited from the caller's environment must not apply. It is cleared before the
  // base setup runs.
  void SetUp() override {
    ::unsetenv("TARNWICK_BACKUP_DIR");
    DataDirTest::SetUp();
  }

  // A workspace with something in every category.
  void Populate() {
    const fs::path backups = data() / "storage" / "backups";
    for (int i = 0; i < 7; ++i) {
      const fs::path p = backups / ("workspace-settings-" + std::to_string(i) + ".json");
      WriteFile(p, std::string(10, 'x'));
      // Explicit times make file 0 the oldest and file 6 the newest. Files written in quick
      // succession could otherwise share a time, and which ones count as latest would be left to
      // chance.
      SetModTime(p, 1000 + i);
    }
    WriteFile(data() / "cache" / "pdf.disabled-20240101" / "a" / "b.bin", std::string(100, 'x'));
    // Carries the prefix of a disabled cache but is a plain file, so it must be neither counted
    // nor removed.
    WriteFile(data() / "cache" / "pdf.disabled-file", "not a folder");
    WriteFile(data() / "cache" / "pdfium" / "doc1" / "p1.png", std::string(200, 'x'));
    WriteFile(data() / "pdf-cache" / "p.png", std::string(50, 'x'));
    // Three logs probe the selection: exactly at the minimum size, one byte below it, and large
    // enough but without the name of a backend log. Only the first qualifies.
    WriteFile(data() / "logs" / "backend-big.log", std::string(kLogCleanupMinBytes, 'x'));
    WriteFile(data() / "logs" / "backend-small.log", std::string(kLogCleanupMinBytes - 1, 'x'));
    WriteFile(data() / "logs" / "big.txt", std::string(kLogCleanupMinBytes, 'x'));
    WriteFile(data() / "cache" / "pdf" / "doc1" / "index.db", std::string(300, 'x'));
    WriteFile(data() / "pdf-ocr" / "doc1" / "1.json", std::string(30, 'x'));
    WriteFile(data() / "resources" / "pdf" / "r.pdf", std::string(400, 'x'));
  }

  // The reference points into the report, which must outlive it. A missing id records a failure
  // and yields an empty category, so the test goes on to its other checks instead of crashing.
  static const StorageCleanupCategory& Cat(const StorageCleanupReport& r, std::string_view id) {
    for (const auto& c : r.Categories) {
      if (c.ID == id) return c;
    }
    static StorageCleanupCategory none;
    ADD_FAILURE() << "no category " << id;
    return none;
  }
};

TEST_F(StorageCleanupTest, ReportShowsEveryCategoryInOrder) {
  Populate();
  StorageCleanupReport r = InspectStorageCleanup({});
  std::vector<std::string> ids;
  for (const auto& c : r.Categories) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace-backups", "stale-pdf-cache", "render-cache", "logs",
                                           "pdf-text-cache", "resources"}));

  const auto& backups = Cat(r, "workspace-backups");
  EXPECT_EQ(backups.ItemCount, 7);
  // Without a keep count in the options five backups stay: 7 - 5 = 2 removable, at 10 bytes each
  // 20 bytes.
  EXPECT_EQ(backups.RemovableCount, 2);
  EXPECT_EQ(backups.RetainedCount, 5);
  EXPECT_EQ(backups.KeepLatest, 5);
  EXPECT_EQ(backups.RemovableBytes, 20);
  ASSERT_EQ(backups.Targets.size(), 2u);
  EXPECT_EQ(fs::path(backups.Targets[0].Path).filename(), "workspace-settings-0.json");  // the two oldest
  EXPECT_EQ(fs::path(backups.Targets[1].Path).filename(), "workspace-settings-1.json");

  EXPECT_EQ(Cat(r, "stale-pdf-cache").ItemCount, 1);  // folders only
  EXPECT_EQ(Cat(r, "stale-pdf-cache").TotalBytes, 100);
  // Two separate folders make up this category: cache/pdfium with 200 bytes and pdf-cache with 50.
  EXPECT_EQ(Cat(r, "render-cache").ItemCount, 2);
  EXPECT_EQ(Cat(r, "render-cache").RemovableBytes, 250);
  const auto& logs = Cat(r, "logs");
  ASSERT_EQ(logs.Targets.size(), 1u);  // 1 MiB exactly is listed, one byte less is not
  EXPECT_EQ(fs::path(logs.Targets[0].Path).filename(), "backend-big.log");
  EXPECT_TRUE(logs.Targets[0].Truncate);

  const auto& text = Cat(r, "pdf-text-cache");
  EXPECT_TRUE(text.Protected);
  // The 300 bytes of cache/pdf and the 30 of pdf-ocr. Protected categories show their size but
  // offer nothing for removal.
  EXPECT_EQ(text.ItemCount, 2);
  EXPECT_EQ(text.TotalBytes, 330);
  EXPECT_EQ(text.RemovableBytes, 0);
  const auto& res = Cat(r, "resources");
  EXPECT_TRUE(res.Protected);
  EXPECT_EQ(res.ItemCount, 0);
  EXPECT_EQ(res.TotalBytes, 400);
  EXPECT_EQ(res.RemovableBytes, 0);

  // Backups, disabled cache, render cache and the one large log; the protected 330 and 400 bytes
  // stay out of the sum.
  EXPECT_EQ(r.RemovableBytes, 20 + 100 + 250 + kLogCleanupMinBytes);
  // The total covers the whole directory, so it also includes files that no category offers, such
  // as the small log and big.txt.
  EXPECT_EQ(r.TotalBytes, dirSize(data()));
  EXPECT_EQ(r.DataDir, data().string());

  // The JSON form: fixed key order, zero figures of a run left out.
  core::OrderedJson j = StorageCleanupReportToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dataDir", "ranAt", "totalBytes", "totalMB", "removableBytes",
                                            "removableMB", "categories"}));
  // 100 bytes / 1048576 gives the MB figure. Fields that are zero or false here, such as the
  // retained count and the protected flag, do not appear.
  EXPECT_EQ(core::EncodeJSON(j["categories"][1]),
            R"({"id":"stale-pdf-cache","label":"旧 PDF 缓存","description":"删除已经停用的 PDF 缓存目录，内容可由后端重新生成。",)"
            R"("path":")" + (data() / "cache").string() +
                R"(","totalBytes":100,"totalMB":0.000095367431640625,"itemCount":1,"removableBytes":100,)"
                R"("removableMB":0.000095367431640625,"removableCount":1})");
  EXPECT_EQ(j["categories"][0]["keepLatest"], 5);
  EXPECT_EQ(j["categories"][5]["protected"], true);
}

TEST_F(StorageCleanupTest, RunFreesWhatTheOptionsSelect) {
  struct Case {
    const char* name;
    bool clearTextIndexCache;
    // 0 means the default of five, so backup 0 goes and backup 2 stays. With 3, the four oldest of
    // seven go, which puts the border between files 3 and 4.
    int64_t keepLatest;
    bool withTargets;  // false: no target list at all
    std::vector<std::string> targets;
    std::vector<std::string> gone;  // relative to the data directory
    std::vector<std::string> kept;
    bool logTruncated;
  } cases[] = {
      {"every category but the protected ones", false, 0, false, {},
       {"storage/backups/workspace-settings-0.json", "cache/pdf.disabled-20240101", "cache/pdfium", "pdf-cache"},
       {"storage/backups/workspace-settings-2.json", "cache/pdf", "pdf-ocr", "resources/pdf/r.pdf",
        "cache/pdf.disabled-file", "logs/backend-small.log"},
       true},
      {"only logs", false, 0, true, {" logs "},
       {},
       {"storage/backups/workspace-settings-0.json", "cache/pdfium", "cache/pdf"},
       true},
      {"empty target list removes nothing", false, 0, true, {},
       {},
       {"storage/backups/workspace-settings-0.json", "cache/pdfium", "cache/pdf"},
       false},
      {"text cache on request", true, 0, true, {"pdf-text-cache"},
       {"cache/pdf", "pdf-ocr"},
       {"cache/pdfium", "storage/backups/workspace-settings-0.json"},
       false},
      {"keep count from the options", false, 3, true, {"workspace-backups"},
       {"storage/backups/workspace-settings-3.json"},
       {"storage/backups/workspace-settings-4.json"},
       false},
  };
  for (Case& tc : cases) {
    std::error_code ec;
    // Each case starts from an emptied directory, since the previous run has already removed or
    // truncated files.
    for (const auto& e : fs::directory_iterator(data(), ec)) fs::remove_all(e.path());
    Populate();
    StorageCleanupOptions options;
    options.ClearTextIndexCache = tc.clearTextIndexCache;
    options.JSONBackupKeepLatest = tc.keepLatest;
    // An unset list and an empty one differ: unset selects every unprotected category, empty
    // selects none.
    if (tc.withTargets) options.Targets = tc.targets;
    StorageCleanupReport r = RunStorageCleanup(options);
    for (const auto& p : tc.gone) EXPECT_FALSE(fs::exists(data() / p)) << tc.name << ": " << p;
    for (const auto& p : tc.kept) EXPECT_TRUE(fs::exists(data() / p)) << tc.name << ": " << p;
    // A log is emptied in place and its file stays, whether or not the case selects logs.
    EXPECT_TRUE(fs::exists(data() / "logs" / "backend-big.log")) << tc.name;
    EXPECT_EQ(fs::file_size(data() / "logs" / "backend-big.log"), tc.logTruncated ? 0u : uint64_t(kLogCleanupMinBytes))
        << tc.name;
    EXPECT_TRUE(r.Errors.empty()) << tc.name;
    // The reply shows every category as it stands after the run, without the filter.
    EXPECT_EQ(r.Categories.size(), 6u) << tc.name;
    // An emptied log falls below the minimum size and is no longer offered; an untouched one still
    // is.
    EXPECT_EQ(Cat(r, "logs").RemovableCount, tc.logTruncated ? 0 : 1) << tc.name;
    // Protection follows the option alone and not the target list.
    EXPECT_EQ(Cat(r, "pdf-text-cache").Protected, !tc.clearTextIndexCache) << tc.name;
    EXPECT_EQ(r.TotalBytes, dirSize(data())) << tc.name;
  }
}

TEST_F(StorageCleanupTest, RunCountsWhatItFreed) {
  Populate();
  StorageCleanupReport r = RunStorageCleanup({false, 0, std::vector<std::string>{"render-cache", "logs"}});
  // Two cache folders and one log. Truncating a log counts as a deletion, with the full size it
  // had before.
  EXPECT_EQ(r.DeletedCount, 3);
  EXPECT_EQ(r.DeletedBytes, 250 + kLogCleanupMinBytes);
  core::OrderedJson j = StorageCleanupReportToJSON(r);
  EXPECT_EQ(j["deletedCount"], 3);
  EXPECT_FALSE(j.contains("errors"));
  EXPECT_EQ(Cat(r, "render-cache").ItemCount, 0);
  EXPECT_EQ(Cat(r, "workspace-backups").RemovableCount, 2);  // refigured without the filter
}

TEST_F(StorageCleanupTest, PathsInUseAreSkipped) {
  Populate();
  {
    // A render session holding one document's cache folder keeps the whole cache.
    StoragePathInUse held(data() / "cache" / "pdfium" / "doc1");
    // Holding a folder marks its parent as in use too, because removing the parent would take the
    // held folder along. Unrelated folders are not affected.
    EXPECT_TRUE(IsStoragePathInUse(data() / "cache" / "pdfium"));
    EXPECT_FALSE(IsStoragePathInUse(data() / "pdf-cache"));
    StorageCleanupReport r = RunStorageCleanup({false, 0, std::vector<std::string>{"render-cache"}});
    EXPECT_TRUE(fs::exists(data() / "cache" / "pdfium" / "doc1" / "p1.png"));
    EXPECT_FALSE(fs::exists(data() / "pdf-cache"));
    // A held path is reported and passed over; the run goes on and still removes the other folder
    // of the category, hence the count of 1.
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0], "skip " + (data() / "cache" / "pdfium").string() + ": in use");
    EXPECT_EQ(r.DeletedCount, 1);
  }
  // The hold ended with the scope above, so the same cleanup now succeeds.
  EXPECT_FALSE(IsStoragePathInUse(data() / "cache" / "pdfium"));
  StorageCleanupReport r = RunStorageCleanup({false, 0, std::vector<std::string>{"render-cache"}});
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_FALSE(fs::exists(data() / "cache" / "pdfium"));
}

TEST_F(StorageCleanupTest, OptionsDecoding) {
  auto o = StorageCleanupOptionsFromJSON(*core::ParseJSON(R"({"clearTextIndexCache":true,"jsonBackupKeepLatest":3,"targets":["logs",null]})"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->ClearTextIndexCache);
  EXPECT_EQ(o->JSONBackupKeepLatest, 3);
  // A null inside the list becomes an empty name and is not rejected.
  EXPECT_EQ(*o->Targets, (std::vector<std::string>{"logs", ""}));
  auto none = StorageCleanupOptionsFromJSON(*core::ParseJSON(R"({"targets":null})"));
  ASSERT_TRUE(none);
  // A null list counts as no list, which lets a run select every unprotected category, unlike an
  // empty list.
  EXPECT_FALSE(none->Targets.has_value());
  // Types are not converted: 2.5 is not cut to 2, 1 does not pass for true, and a single string
  // does not become a list of one.
  for (const char* bad : {R"([])", R"({"targets":"logs"})", R"({"jsonBackupKeepLatest":2.5})",
                          R"({"clearTextIndexCache":1})", R"({"targets":[1]})"}) {
    EXPECT_FALSE(StorageCleanupOptionsFromJSON(*core::ParseJSON(bad))) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::filesys
