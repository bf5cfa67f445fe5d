// Collection: invalid rows, compression after a week, thinning by day, week and month,
// the size caps (which never strand a kept patch), and the usage report.
#include <gtest/gtest.h>

#include <set>

#include "core/hash.h"
#include "filesys/history/resource_history_gc.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys::testing {
namespace {

using namespace std::chrono_literals;

class GCTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    NoThrottle();
    start_ = core::ParseRFC3339("2026-06-01T12:00:00Z").value();
    UseFakeClock(start_);
    clock_ = start_;
  }
  // A snapshot of resource `id` at `at` (the clock stays there).
  void SnapshotAt(const std::string& id, core::TimePoint at, int n, const std::string& reason = "save") {
    Move(at);
    auto v = core::ParseJSON(fmt::format(R"({{"n":{},"p":"{}"}})", n, std::string(2000, 'x')));
    ASSERT_TRUE(SaveResourceSnapshot("demo", id, "", reason, *v));
  }
  void Move(core::TimePoint at) { Advance(at - clock_); clock_ = at; }
  std::set<int64_t> Revisions(const std::string& id) {
    std::set<int64_t> out;
    for (const auto& e : Rows(id)) out.insert(e.HistoryRevision);
    return out;
  }
  void SetSize(const std::string& id, int64_t revision, int64_t size) {
    auto db = OpenDB();
    SQLite::Statement q(db, "UPDATE history_entries SET size = ? WHERE resource_id = ? AND history_revision = ?");
    q.bind(1, size);
    q.bind(2, id);
    q.bind(3, revision);
    ASSERT_EQ(q.exec(), 1);
  }
  core::TimePoint Days(int d) { return start_ + std::chrono::hours(24) * d; }

  core::TimePoint start_;
  core::TimePoint clock_ = start_;
};

TEST_F(GCTest, CompressesEntriesOlderThanAWeekOnce) {
  clock_ = start_;
  SnapshotAt("C", Days(0), 1);
  SnapshotAt("C", Days(2), 2);
  Move(Days(8));  // revision 1 is 8 days old, revision 2 six
  const auto before = Rows("C");
  auto r = RunResourceHistoryGC();
  ASSERT_TRUE(r) << r.error().message;
  auto rows = Rows("C");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Path, before[1].Path + ".gz");
  EXPECT_NE(rows[1].Hash, before[1].Hash);
  EXPECT_EQ(rows[1].Hash, core::SHA256Hex(tarnwick::testing::ReadFile(data() / rows[1].Path)));
  EXPECT_FALSE(fs::exists(data() / before[1].Path));
  EXPECT_EQ(rows[0].Path, before[0].Path) << "six days old stays as it is";
  EXPECT_EQ(core::ParseJSON(Content("C", 1))->at("n"), 1) << "a compressed payload still reads";
  EXPECT_GE(r->CompressedEntryCount, 1);

  ASSERT_TRUE(RunResourceHistoryGC());
  EXPECT_EQ(Rows("C"), rows) << "a second pass leaves it alone";
}

TEST_F(GCTest, RetentionThinsByDayWeekAndMonthAndKeepsProtectedAndNewest) {
  clock_ = start_;
  // Oldest first; "now" is Days(300).
  SnapshotAt("T", Days(100), 1);                  // 200 days: month 2026-09, older of two
  SnapshotAt("T", Days(105), 2);                  // 195 days: newest of 2026-09 -> kept
  SnapshotAt("T", Days(200) - 1h, 3);             // 100 days, Tue 2026-12-15 -> not newest of week
  SnapshotAt("T", Days(200), 4);                  // same ISO week, newer -> kept
  SnapshotAt("T", Days(280), 5, " Manual ");      // protected
  SnapshotAt("T", Days(280) + 1h, 6);             // 20 days: first of its day -> kept
  SnapshotAt("T", Days(280) + 2h, 7);             // same day, newer -> kept as day's first
  SnapshotAt("T", Days(280) + 3h, 8);             // newest of resource -> kept
  Move(Days(300));
  ASSERT_TRUE(RunResourceHistoryGC());
  // 8 is the newest; 7 the day's first after it; 6 same day, dropped.
  EXPECT_EQ(Revisions("T"), (std::set<int64_t>{2, 4, 5, 7, 8}));
}

TEST_F(GCTest, OldPatchesGoButTheNewestStays) {
  clock_ = start_;
  Move(Days(0));
  const std::string pad(2000, 'x');
  for (int n = 1; n <= 3; ++n) Record("P", fmt::format(R"({{"n":{},"pad":"{}"}})", n, pad));
  auto kinds = Rows("P");
  ASSERT_EQ(kinds.size(), 3u);
  ASSERT_EQ(kinds[0].Kind, "patch");
  Move(Days(40));
  ASSERT_TRUE(RunResourceHistoryGC());
  // The snapshot is older than the daily window and first of its month; the older patch
  // goes; the newest patch stays.
  EXPECT_EQ(Revisions("P"), (std::set<int64_t>{1, 3}));
}

TEST_F(GCTest, EveryKeptRevisionReadsAsSavedAfterItsChainLostEntries) {
  clock_ = start_;
  Move(Days(0));
  // Each save adds one key, so a patch applied to the wrong base reads a content that was
  // never saved instead of failing. Answers the contents saved, oldest first.
  auto recordGrowing = [&](const std::string& id, int count) {
    std::vector<std::string> saved;
    core::Json value = core::Json::object();
    value["pad"] = std::string(2000, 'x');
    for (int n = 1; n <= count; ++n) {
      value["k" + std::to_string(n)] = n;
      saved.push_back(value.dump());
      Record(id, saved.back());
    }
    return saved;
  };
  const std::vector<std::string> saved = recordGrowing("R", 6);
  for (const auto& e : Rows("R")) ASSERT_EQ(e.Kind, e.HistoryRevision == 1 ? "snapshot" : "patch");
  // 1-3 are 40 days old, 4-6 within the keep-all week: 2 and 3 go, 4 and on stay.
  auto age = [&](int64_t revision, core::TimePoint at) {
    auto db = OpenDB();
    SQLite::Statement q(db, "UPDATE history_entries SET created_at = ? WHERE resource_id = 'R' AND history_revision = ?");
    q.bind(1, core::FormatRFC3339(at, true));
    q.bind(2, revision);
    ASSERT_EQ(q.exec(), 1);
  };
  Move(Days(40));
  for (int64_t r = 1; r <= 3; ++r) age(r, Days(0));
  age(4, Days(38));
  age(5, Days(39));
  age(6, Days(39));

  // A resource whose newest entries are all old patches: only the newest stays.
  const std::vector<std::string> old_saved = recordGrowing("O", 4);
  {
    auto db = OpenDB();
    db.exec("UPDATE history_entries SET created_at = '2026-06-01T12:00:00Z' WHERE resource_id = 'O'");
  }

  auto r = RunResourceHistoryGC();
  ASSERT_TRUE(r) << r.error().message;
  struct Case {
    const char* id;
    std::set<int64_t> kept;
    const std::vector<std::string>* saved;
  } cases[] = {{"R", {1, 4, 5, 6}, &saved}, {"O", {1, 4}, &old_saved}};
  for (const auto& c : cases) {
    EXPECT_EQ(Revisions(c.id), c.kept) << c.id;
    for (const auto& e : Rows(c.id)) {
      auto read = ReadResourceRevision(c.id, e.HistoryRevision);
      ASSERT_TRUE(read) << c.id << " revision " << e.HistoryRevision << ": " << read.error().message;
      EXPECT_EQ(*core::ParseJSON(read->Content), *core::ParseJSON((*c.saved)[e.HistoryRevision - 1]))
          << c.id << " revision " << e.HistoryRevision;
      EXPECT_TRUE(fs::exists(data() / e.Path)) << e.Path;
    }
  }
  // The rebased entry replaced its patch file; nothing of the dropped ones is left.
  EXPECT_EQ(Rows("O").front().Kind, "snapshot");
  EXPECT_FALSE(fs::exists(data() / "history/demo/O/000004.patch.json"));
  EXPECT_FALSE(fs::exists(data() / "history/demo/O/000002.patch.json"));

  // A second pass finds every chain whole and changes nothing.
  const auto before = Rows("R");
  ASSERT_TRUE(RunResourceHistoryGC());
  EXPECT_EQ(Rows("R"), before);
}

TEST_F(GCTest, ACapDropsASnapshotOnlyWithThePatchesBuiltOnIt) {
  SetHistory([](HistorySettings& h) {
    h.RevisionIntervalSeconds = 0;
    h.MaxHistorySizePerResourceMB = 1;
    h.CompressOldHistory = false;
  });
  clock_ = start_;
  Move(Days(0));
  const std::string pad(2000, 'x');
  // 1 snapshot, 2-3 patches, 4 forced snapshot, 5 patch.
  Record("K", fmt::format(R"({{"n":1,"p":"{}"}})", pad));
  Record("K", fmt::format(R"({{"n":2,"p":"{}"}})", pad));
  Record("K", fmt::format(R"({{"n":3,"p":"{}"}})", pad));
  SnapshotAt("K", Days(0) + 1s, 4);
  Move(Days(0) + 2s);
  Record("K", fmt::format(R"({{"n":5,"p":"{}"}})", pad));
  auto rows = Rows("K");
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_EQ(rows[0].Kind, "patch");
  ASSERT_EQ(rows[1].Kind, "snapshot");
  ASSERT_EQ(rows[3].Kind, "patch");
  constexpr int64_t MiB = 1048576;
  SetSize("K", 1, MiB * 8 / 10);
  SetSize("K", 2, MiB / 10);
  SetSize("K", 3, MiB / 10);
  SetSize("K", 4, MiB * 3 / 10);
  SetSize("K", 5, MiB / 10);

  auto r = RunResourceHistoryGC();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Revisions("K"), (std::set<int64_t>{4, 5}));
  for (const auto& e : Rows("K")) {
    auto read = ReadResourceRevision("K", e.HistoryRevision);
    EXPECT_TRUE(read) << "revision " << e.HistoryRevision << " stays readable";
  }
}

TEST_F(GCTest, CapsTooLargeForBytesDropNothing) {
  // 2^44 + 1 MiB is 2^64 + 1 MiB in bytes: wrapped, it would be a cap of 1 MiB.
  constexpr int64_t kWrapsToOneMiB = (int64_t{1} << 44) + 1;
  for (bool per_resource : {true, false}) {
    SetHistory([&](HistorySettings& h) {
      h.RevisionIntervalSeconds = 0;
      h.CompressOldHistory = false;
      (per_resource ? h.MaxHistorySizePerResourceMB : h.MaxHistorySizeWorkspaceMB) = kWrapsToOneMiB;
    });
    const std::string id = per_resource ? "W1" : "W2";
    clock_ = start_;
    Move(Days(0));
    for (int n = 1; n <= 3; ++n) SnapshotAt(id, Days(0) + std::chrono::seconds(n), n);
    for (int64_t r = 1; r <= 3; ++r) SetSize(id, r, 1048576 * 8 / 10);
    auto r = RunResourceHistoryGC();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Revisions(id), (std::set<int64_t>{1, 2, 3})) << (per_resource ? "per resource" : "workspace");
  }
}

TEST_F(GCTest, ACapNeverDropsProtectedSnapshots) {
  SetHistory([](HistorySettings& h) {
    h.RevisionIntervalSeconds = 0;
    h.MaxHistorySizePerResourceMB = 1;
  });
  clock_ = start_;
  SnapshotAt("Q", Days(0), 1, "RESTORE");
  SnapshotAt("Q", Days(0) + 1s, 2);
  SetSize("Q", 1, 2 * 1048576);
  SetSize("Q", 2, 10);
  ASSERT_TRUE(RunResourceHistoryGC());
  EXPECT_EQ(Revisions("Q"), (std::set<int64_t>{1})) << "the unprotected one goes, the protected stays";
}

TEST_F(GCTest, MissingPayloadsAreCountedAndTheReportAddsUp) {
  clock_ = start_;
  SnapshotAt("A", Days(0), 1);
  SnapshotAt("A", Days(0) + 1s, 2);
  SnapshotAt("B", Days(0) + 2s, 1);
  const auto gone = Rows("A").back();
  fs::remove(data() / gone.Path);

  auto r = RunResourceHistoryGC();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->DeletedMissingPayloadEntryCount, 1);
  EXPECT_EQ(r->DeletedPayloadBytes, 0);
  EXPECT_EQ(Revisions("A"), (std::set<int64_t>{2}));

  auto usage = ResourceHistoryStorageUsage();
  ASSERT_TRUE(usage);
  auto db = OpenDB();
  const int64_t entries = db.execAndGet("SELECT COUNT(*) FROM history_entries").getInt64();
  const int64_t bytes = db.execAndGet("SELECT SUM(size) FROM history_entries").getInt64();
  EXPECT_EQ(usage->EntryCount, entries);
  EXPECT_EQ(usage->TotalBytes, bytes);
  EXPECT_DOUBLE_EQ(usage->TotalMB, bytes / 1048576.0);
  EXPECT_EQ(usage->PerResourceLimitMB, 500);
  const auto json = core::EncodeJSON(ResourceHistoryStorageToJSON(*usage));
  EXPECT_EQ(json.find("deleted"), std::string::npos) << json;
}

TEST(HistoryProtection, ReasonsThatProtectSnapshots) {
  struct Case {
    const char* kind;
    const char* reason;
    bool protected_;
  } cases[] = {
      {"snapshot", "manual", true},   {"snapshot", " Import ", true},
      {"snapshot", "pre-RESTORE", true}, {"snapshot", "save", false},
      {"patch", "manual", false},     {"snapshot", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProtectedHistoryEntry(c.kind, c.reason), c.protected_) << c.reason;
}

}  // namespace
}  // namespace tarnwick::filesys::testing
