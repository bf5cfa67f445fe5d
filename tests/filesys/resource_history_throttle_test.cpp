// The revision throttle: which saves are staged, how pending.json coalesces them, and how
// the staged change ends (stored by a listing or a timer, dropped, superseded, kept).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "core/atomic_write.h"
#include "filesys/file_util.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::HistoryTest;

class ThrottleTest : public HistoryTest {
 protected:
  fs::path Pending(std::string_view id) { return *resourceHistoryPendingPath("demo", id); }
  // Waits up to `limit` for `done`.
  static bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
};

TEST_F(ThrottleTest, WhichRecordingsAreThrottled) {
  const core::TimePoint now = core::Now();
  HistorySettings s = normalizeHistorySettings({});
  ASSERT_EQ(s.RevisionIntervalSeconds, 60);
  ResourceHistoryMeta m;
  m.CurrentRevision = 3;
  m.UpdatedAt = core::FormatRFC3339Nano(now - 10s, true);
  struct Case {
    const char* name;
    std::function<void(ResourceHistoryMeta&, HistorySettings&)> change;
    const char* reason;
    bool throttled;
  } cases[] = {
      {"recent save", nullptr, "save", true},
      {"interval off", [](auto&, auto& h) { h.RevisionIntervalSeconds = 0; }, "save", false},
      {"nothing recorded yet", [](auto& mm, auto&) { mm.CurrentRevision = 0; }, "save", false},
      {"manual", nullptr, "manual", false},
      {"restore in any case", nullptr, "  Manual RESTORE ", false},
      {"inside a longer reason", nullptr, "before-restore-step", false},
      {"snapshot reasons are throttled", nullptr, "paste", true},
      {"no time", [](auto& mm, auto&) { mm.UpdatedAt = " "; }, "save", false},
      {"bad time", [](auto& mm, auto&) { mm.UpdatedAt = "2024-13-01"; }, "save", false},
      {"interval passed", [&](auto& mm, auto&) { mm.UpdatedAt = core::FormatRFC3339(now - 60s, true); },
       "save", false},
  };
  for (const auto& c : cases) {
    ResourceHistoryMeta mm = m;
    HistorySettings hh = s;
    if (c.change) c.change(mm, hh);
    EXPECT_EQ(shouldThrottleHistoryRevision(c.reason, now, mm, hh), c.throttled) << c.name;
  }
}

TEST_F(ThrottleTest, RapidSavesCoalesceIntoOneEntryAtTheDueTime) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  const core::TimePoint t0 = core::Now() - 1h;
  UseFakeClock(t0);
  ASSERT_TRUE(Record("r", R"({"v":"first"})"));
  Advance(100s);  // the last entry long before
  ASSERT_TRUE(Record("r", R"({"v":"at 0 s"})"));
  Advance(10s);
  EXPECT_FALSE(Record("r", R"({"v":"at 10 s"})", "typing-10"));
  Advance(10s);
  EXPECT_FALSE(Record("r", R"({"v":"at 20 s"})", "typing-20"));

  auto pending = loadPendingResourceHistoryPatch("demo", "r");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Reason, "typing-10");
  EXPECT_EQ(pending->BaseHistoryRevision, 2);
  EXPECT_EQ(pending->DataDir, data().string());
  EXPECT_EQ(pending->DueAt, core::FormatRFC3339Nano(t0 + 170s, true)) << "fixed by the first stage";
  EXPECT_EQ(pending->After, core::Json::parse(R"({"v":"at 20 s"})"));
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 1u);
  EXPECT_EQ(CurrentResourceRevision("demo", "r"), "4");
  EXPECT_EQ(CurrentResourceHistoryRevision("demo", "r"), "2");

  // Not due yet: a listing leaves it staged.
  Advance(49s);
  auto early = ListResourceHistory("r");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->size(), 2u);
  EXPECT_TRUE(PathExists(Pending("r")));

  Advance(1s);  // 70 s after the save at 0 s
  auto listed = ListResourceHistory("r");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().HistoryRevision, 3);
  EXPECT_EQ(listed->front().Reason, "typing-10");
  EXPECT_EQ(listed->front().CurrentRevision, 5) << "staging and storing each moved it";
  EXPECT_EQ(Content("r", 3), Canonical(R"({"v":"at 20 s"})"));
  EXPECT_FALSE(PathExists(Pending("r")));
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 0u);
}

TEST_F(ThrottleTest, StagedEditsThatComeBackAreDropped) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  UseFakeClock(core::Now());
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  Advance(5s);
  EXPECT_FALSE(Record("r", R"({"v":2})"));
  ASSERT_TRUE(PathExists(Pending("r")));
  // Back at the stored content: the staged change is older than this save and goes.
  Advance(5s);
  EXPECT_FALSE(Record("r", R"({"v":1,"updatedAt":"later"})"));
  EXPECT_FALSE(PathExists(Pending("r")));
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 0u);
  EXPECT_EQ(CurrentResourceRevision("demo", "r"), "3");

  // A staged change found equal to the newest entry at its due time stores nothing.
  pendingResourceHistoryPatch p;
  p.DataDir = data().string();
  p.ResourceType = "demo";
  p.ResourceID = "r";
  p.DueAt = core::FormatRFC3339Nano(historyNow() - 1s, true);
  p.After = core::Json{{"v", 1}};
  ASSERT_TRUE(core::AtomicWriteJSON(Pending("r"), PendingResourceHistoryPatchToJSON(p)));
  auto flushed = flushPendingResourceHistoryPatch("demo", "r", false);
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(*flushed);
  EXPECT_FALSE(PathExists(Pending("r")));
  EXPECT_EQ(Rows("r").size(), 1u);
}

TEST_F(ThrottleTest, AStoredEntrySupersedesTheStagedChange) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  UseFakeClock(core::Now());
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  Advance(5s);
  EXPECT_FALSE(Record("r", R"({"v":2})"));
  ASSERT_EQ(PendingResourceHistoryFlushTimerCount(), 1u);
  // A manual save bypasses the throttle and stores its own entry.
  auto manual = Record("r", R"({"v":3})", "manual");
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Kind, "snapshot");
  EXPECT_FALSE(PathExists(Pending("r")));
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 0u);
  Advance(120s);
  auto listed = ListResourceHistory("r");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(ThrottleTest, APendingFileOfAnotherDataDirectoryIsLeftAlone) {
  NoThrottle();
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  pendingResourceHistoryPatch p;
  p.DataDir = "/somewhere/else";
  p.ResourceType = "demo";
  p.ResourceID = "r";
  p.DueAt = "2000-01-01T00:00:00Z";
  p.After = core::Json{{"v", 2}};
  ASSERT_TRUE(core::AtomicWriteJSON(Pending("r"), PendingResourceHistoryPatchToJSON(p)));
  auto listed = ListResourceHistory("r");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(PathExists(Pending("r")));
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 0u);
  // The next stored entry of the resource removes it.
  ASSERT_TRUE(Record("r", R"({"v":3})"));
  EXPECT_FALSE(PathExists(Pending("r")));
}

TEST_F(ThrottleTest, TheTimerFlushStoresOneEntry) {
  // Real time: a short interval, then the timer's own thread stores the change.
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 2; });
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  EXPECT_FALSE(Record("r", R"({"v":2})"));
  EXPECT_FALSE(Record("r", R"({"v":3})"));
  ASSERT_TRUE(PathExists(Pending("r")));
  ASSERT_EQ(PendingResourceHistoryFlushTimerCount(), 1u);
  ASSERT_TRUE(Eventually([&] { return !PathExists(Pending("r")); }, 6000ms));
  ASSERT_TRUE(Eventually([&] { return PendingResourceHistoryFlushTimerCount() == 0; }, 1000ms));
  auto rows = Rows("r");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.front().Reason, "save");
  EXPECT_EQ(Content("r", 2), Canonical(R"({"v":3})"));
}

TEST_F(ThrottleTest, APastDueChangeFlushesAsSoonAsItIsArmed) {
  NoThrottle();
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  pendingResourceHistoryPatch p;
  p.DataDir = data().string();
  p.ResourceType = "demo";
  p.ResourceID = "r";
  p.DueAt = core::FormatRFC3339Nano(core::Now() - 5s, true);
  p.After = core::Json{{"v", 9}};
  ASSERT_TRUE(core::AtomicWriteJSON(Pending("r"), PendingResourceHistoryPatchToJSON(p)));
  schedulePendingResourceHistoryFlush(p);
  ASSERT_TRUE(Eventually([&] { return Rows("r").size() == 2; }, 3000ms));
  auto rows = Rows("r");
  EXPECT_EQ(rows.front().Reason, "coalesced") << "a staged change without a reason";
  EXPECT_EQ(Content("r", 2), Canonical(R"({"v":9})"));
  ASSERT_TRUE(Eventually([&] { return !PathExists(Pending("r")); }, 1000ms));
}

TEST_F(ThrottleTest, AFailedStagingIsReportedAndArmsNoTimer) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  core::SetAtomicWriteRenameForTest([](const char* from, const char* to) {
    if (std::string_view(to).ends_with("pending.json")) {
      errno = ENOSPC;
      return -1;
    }
    return ::rename(from, to);
  });
  auto r = RecordJSONResourcePatch("demo", "r", "", "", core::Json{{"v", 2}}, "save");
  core::SetAtomicWriteRenameForTest(nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(PendingResourceHistoryFlushTimerCount(), 0u);
  EXPECT_EQ(CurrentResourceRevision("demo", "r"), "2") << "the counter moved before staging";
}


// A throttled save writes meta.json and pending.json into one folder and flushes it once,
// after both renames and before it answers; a staging that fails still flushes it for
// the meta.json already renamed.
TEST_F(ThrottleTest, AThrottledSaveFlushesTheHistoryFolderOnceAfterBothFiles) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  ASSERT_TRUE(Record("r", R"({"v":1})"));
  const fs::path dir = fs::canonical(*resourceHistoryDir("demo", "r"));
  std::vector<std::string> steps;
  auto record = [&](bool fail_pending) {
    steps.clear();
    core::SetAtomicWriteSyncForTest([&](int fd) {
      char buf[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
      if (path == dir.string()) steps.push_back("flush folder");
      if (fail_pending && (path.find("pending.json.tmp.") != std::string::npos ||
                           path.find("pending.log.tmp.") != std::string::npos)) {
        errno = EIO;
        return -1;
      }
      return 0;
    });
    core::SetAtomicWriteRenameForTest([&](const char* from, const char* to) {
      steps.push_back(fs::path(to).filename().string());
      return ::rename(from, to);
    });
    auto r = RecordJSONResourcePatch("demo", "r", "", "", core::Json{{"v", steps.size() + 2}}, "save");
    core::SetAtomicWriteRenameForTest(nullptr);
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    return r;
  };
  ASSERT_TRUE(record(false));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "pending.json", "flush folder"}));
  EXPECT_FALSE(record(true));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "flush folder"}));
  // Later saves of the staging: the journal is started beside pending.json the same way,
  // then appended to (the append flushes the journal itself).
  ASSERT_TRUE(record(false));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "pending.log", "flush folder"}));
  ASSERT_TRUE(record(false));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "flush folder"}));
  // Without the journal every save writes pending.json whole.
  SetPendingResourceHistoryJournalForTest(false);
  ASSERT_TRUE(record(false));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "pending.json", "flush folder"}));
  EXPECT_FALSE(record(true));
  EXPECT_EQ(steps, (std::vector<std::string>{"meta.json", "flush folder"}));
  SetPendingResourceHistoryJournalForTest(true);
}

// A later save of a staging is a line of the journal beside pending.json: what is staged,
// read back and finally stored is what writing pending.json whole gives, byte for byte,
// across folds, changes inside multi-byte characters, a torn last line and a stale journal.
TEST_F(ThrottleTest, LaterStagedSavesGoToTheJournalAndStoreWhatWholeWritesStore) {
  SetHistory([](HistorySettings& h) { h.RevisionIntervalSeconds = 60; });
  UseFakeClock(core::Now() - 1h);
  const std::string on = "journal-on", off = "journal-off";
  // A list of texts; each save changes one of them, often inside a character of two bytes.
  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) items.push_back("item " + std::to_string(i) + " caf\u00e9 \u20ac");
  std::mt19937 random(7);
  auto value = [&] { return core::Json{{"items", items}, {"title", "t\u00e9"}}.dump(); };
  auto save = [&](const std::string& id) {
    SetPendingResourceHistoryJournalForTest(id == on);
    auto r = RecordJSONResourcePatch("demo", id, "", "", *core::ParseJSON(value()), "save");
    SetPendingResourceHistoryJournalForTest(true);
    return static_cast<bool>(r);
  };
  auto staged = [&](const std::string& id) {
    SetPendingResourceHistoryJournalForTest(id == on);
    auto p = loadPendingResourceHistoryPatch("demo", id);
    SetPendingResourceHistoryJournalForTest(true);
    return p ? p->After : core::Json("none");
  };
  const fs::path journal = *resourceHistoryPendingJournalPath("demo", on);
  ASSERT_TRUE(save(on) && save(off));
  Advance(100s);  // the last entry long before: this one is stored, the next ones staged
  ASSERT_TRUE(save(on) && save(off));
  std::string first_pending;
  for (int step = 0; step < 45; ++step) {
    std::string& item = items[random() % items.size()];
    const std::size_t at = item.find("caf") + 3;  // a character of two bytes
    item.replace(at, 2, step % 2 ? "\u00e8" : "\u00ea");  // its first byte stays
    if (step % 5 == 0) item += " +";
    ASSERT_TRUE(save(on) && save(off)) << step;
    EXPECT_EQ(staged(on), staged(off)) << step;
    EXPECT_EQ(staged(on), *core::ParseJSON(value())) << step;
    if (step == 0) first_pending = tarnwick::testing::ReadFile(Pending(on));
    // The first later saves leave pending.json as it was and fill the journal.
    if (step > 0 && step < 30) {
      EXPECT_EQ(tarnwick::testing::ReadFile(Pending(on)), first_pending) << step;
      EXPECT_TRUE(PathExists(journal)) << step;
    }
    Advance(1s);
  }
  EXPECT_NE(tarnwick::testing::ReadFile(Pending(on)), first_pending) << "folded in at its bound";

  // A torn last line is passed over; a journal of an earlier pending.json is ignored.
  const std::string lines = tarnwick::testing::ReadFile(journal);
  const core::Json before = staged(on);
  ASSERT_TRUE(core::AppendFileDurably(journal, R"({"at":0,"cut":3,"length":)"));
  EXPECT_EQ(staged(on), before);
  ASSERT_TRUE(core::AtomicWriteFile(Pending(on), tarnwick::testing::ReadFile(Pending(off))));
  EXPECT_EQ(staged(on), staged(off));
  ASSERT_TRUE(core::AtomicWriteFile(journal, lines));

  // Stored at the due time: the same entries, the same files.
  ASSERT_TRUE(core::AtomicWriteFile(Pending(on), tarnwick::testing::ReadFile(Pending(off))));
  fs::remove(journal);
  Advance(61s);
  ASSERT_TRUE(ListResourceHistory(on) && ListResourceHistory(off));
  EXPECT_FALSE(PathExists(journal));
  auto files = [&](const std::string& id) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(*resourceHistoryDir("demo", id))) {
      std::string text = tarnwick::testing::ReadFile(e.path());
      for (std::size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), "<id>");
      out[e.path().filename().string()] = text;
    }
    return out;
  };
  EXPECT_EQ(files(on), files(off));
  EXPECT_EQ(Content(on, 3), Content(off, 3));
  EXPECT_EQ(Content(on, 3), Canonical(value()));
}

// Every throttled save rewrites pending.json with the whole staged content; it is written
// from the canonical text without a parse. Its bytes must be those of encoding the parsed
// content, and the header-only read must see the same header as the full read.
TEST(PendingFileTest, TheFastWriterWritesTheBytesOfTheFullEncoding) {
  const std::vector<std::string> contents = {
      R"({"v":1})",
      R"("a text")",
      "null",
      "[]",
      R"({"a":{},"b":[],"c":[{}, [[]], {"d":[1,2.5,-3e-7,18446744073709551615,-9223372036854775808]}]})",
      R"({"s":"line\nbreak \"quoted\" tab\t <&> é 漢 \u0001","k\nkey":true,"z":false})",
      R"({"after":{"after":"nested key of the same name"},"dueAt":"x"})",
      R"({"id":"doc","children":[{"id":"p1","content":[{"type":"text","text":"x\n  y"}]}]})",
  };
  for (const std::string& c : contents) {
    SCOPED_TRACE(c);
    const core::Json value = core::Json::parse(c);
    const std::string canonical = core::EncodeJSONIndent(value);
    pendingResourceHistoryPatch p;
    p.DataDir = "/data \"dir\"";
    p.ResourceType = "note";
    p.ResourceID = "doc";
    p.SourcePath = "notes/doc.json";
    p.BaseHistoryRevision = 7;
    p.Reason = "transaction";
    p.DueAt = "2026-12-16T02:00:00.123456789Z";
    auto fast = encodePendingResourceHistoryPatch(p, canonical);
    ASSERT_TRUE(fast) << fast.error().message;
    p.After = value;
    EXPECT_EQ(*fast, core::EncodeJSONIndent(PendingResourceHistoryPatchToJSON(p)));
  }
  // Each staged save of one resource is written from the last one's form, with the part
  // that changed made again: random edits of a list, at its start, middle and end.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  core::Json list = core::Json::array();
  for (int step = 0; step < 200; ++step) {
    const int at = list.empty() ? 0 : pick(static_cast<int>(list.size()) + 1);
    core::Json element = {{"id", "a" + std::to_string(pick(50))}, {"lines", core::Json::array()}};
    for (int i = pick(4); i > 0; --i) element["lines"].push_back({{"n", pick(3)}, {"text", std::string(pick(3), '\n')}});
    switch (pick(3)) {
      case 0: list.insert(list.begin() + at, element); break;
      case 1:
        if (at < static_cast<int>(list.size())) list.erase(list.begin() + at);
        break;
      default:
        if (at < static_cast<int>(list.size())) list[at] = element;
    }
    pendingResourceHistoryPatch p;
    p.ResourceType = "pdf_annotations";
    p.ResourceID = "pdf#annotations";
    p.After = pick(8) == 0 ? core::Json("scalar") : core::Json{{"annotations", list}, {"resourceId", "pdf"}};
    auto fast = encodePendingResourceHistoryPatch(p, core::EncodeJSONIndent(p.After));
    ASSERT_TRUE(fast) << fast.error().message;
    ASSERT_EQ(*fast, core::EncodeJSONIndent(PendingResourceHistoryPatchToJSON(p))) << "step " << step;
  }
  pendingResourceHistoryPatch empty;
  empty.ResourceID = "doc";
  auto none = encodePendingResourceHistoryPatch(empty, "  ");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, core::EncodeJSONIndent(PendingResourceHistoryPatchToJSON(empty)));
}

TEST_F(ThrottleTest, TheHeaderReadSeesTheHeaderOfTheFullRead) {
  pendingResourceHistoryPatch p;
  p.DataDir = data().string();
  p.ResourceType = "demo";
  p.ResourceID = "r";
  p.SourcePath = "src";
  p.BaseHistoryRevision = 3;
  p.Reason = "typing";
  p.DueAt = "2026-12-16T02:00:00Z";
  p.After = core::Json::parse(R"({"reason":"inner","dueAt":"inner","v":[1,{"after":2}]})");
  ASSERT_TRUE(core::AtomicWriteJSON(Pending("r"), PendingResourceHistoryPatchToJSON(p), 0644));
  auto full = loadPendingResourceHistoryPatch("demo", "r");
  auto header = loadPendingResourceHistoryPatchHeader("demo", "r");
  ASSERT_TRUE(full);
  ASSERT_TRUE(header);
  EXPECT_EQ(full->After, p.After);
  EXPECT_TRUE(header->After.is_null());
  for (auto* q : {&*full, &*header}) {
    EXPECT_EQ(q->DataDir, p.DataDir);
    EXPECT_EQ(q->SourcePath, "src");
    EXPECT_EQ(q->BaseHistoryRevision, 3);
    EXPECT_EQ(q->Reason, "typing");
    EXPECT_EQ(q->DueAt, p.DueAt);
  }
  ASSERT_TRUE(core::AtomicWriteFile(Pending("r"), R"({"reason":"cut short","after":{)", 0644));
  EXPECT_FALSE(loadPendingResourceHistoryPatchHeader("demo", "r")) << "a torn file is no header";
}

}  // namespace
}  // namespace tarnwick::filesys
