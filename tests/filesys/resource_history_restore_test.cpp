// Restoring a revision: notes move past their current revision, settings go through the
// settings store, raw resources are written back only inside the data directory.
#include <gtest/gtest.h>

#include "filesys/json_store.h"
#include "filesys/history/resource_history_restore.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys::testing {
namespace {

// Fixture for the restore tests. They restore entries by number and compare counts before and
// after, so a save that the throttle staged instead of storing would break those numbers; hence
// throttling is off from the start.
class RestoreTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    NoThrottle();
  }
  std::string Title(const model::Block& d) { return d.Properties.value("title", ""); }
  // Points the resource's index row at another path.
  void SetRowPath(const std::string& id, const std::string& path) {
    // The row count of 1 proves that the resource was indexed. An ASSERT here leaves only this
    // helper, so the calling test carries on after a failure.
    auto db = OpenDB();
    SQLite::Statement q(db, "UPDATE resources SET path = ? WHERE id = ?");
    q.bind(1, path);
    q.bind(2, id);
    ASSERT_EQ(q.exec(), 1);
  }
};

TEST_F(RestoreTest, ANoteRestoreMovesPastTheCurrentAndStoredRevision) {
  struct Case {
    // The wanted revision is the larger of the two plus one: max(5, 9) + 1 = 10, max(12, 9) + 1 =
    // 13, and for the tie 9 + 1 = 10.
    int64_t stored, current, want;
  } cases[] = {{5, 9, 10}, {12, 9, 13}, {9, 9, 10}};
  for (const auto& c : cases) {
    // Each case gets its own id, such as N5x9, so its history starts afresh and entry 1 holds the
    // title "first".
    const std::string id = "N" + std::to_string(c.stored) + "x" + std::to_string(c.current);
    model::Block d = Doc(id, "first", {Paragraph("p", "one")});
    d.Revision = c.stored;
    ASSERT_TRUE(WriteDocument(d));
    auto d2 = *ReadDocument(id);
    d2.Properties["title"] = "second";
    d2.Revision = c.current;
    ASSERT_TRUE(WriteDocument(d2));
    // History entries are numbered apart from the document's own Revision. Taken just before the
    // restore, this number shows that the restore adds exactly one entry.
    const int64_t history_before = std::stoll(CurrentResourceHistoryRevision("note", id));

    auto restored = RestoreResourceRevision(id, 1);
    ASSERT_TRUE(restored) << restored.error().message;
    auto now = ReadDocument(id);
    ASSERT_TRUE(now);
    EXPECT_EQ(Title(*now), "first");
    EXPECT_EQ(now->Revision, c.want) << id;
    EXPECT_EQ(std::stoll(CurrentResourceHistoryRevision("note", id)), history_before + 1);
    auto rows = Rows(id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().Reason, "restore");
    EXPECT_EQ(rows.front().Kind, "snapshot");
    EXPECT_NE(restored->find("\"first\""), std::string::npos);
  }
}

TEST_F(RestoreTest, ANoteWithoutCurrentDocumentIsWrittenAsStored) {
  model::Block d = Doc("G", "gone", {});
  d.Revision = 4;
  ASSERT_TRUE(WriteDocument(d));
  // Gone from the store, history kept.
  ASSERT_TRUE(fs::remove(data() / "notebook-1" / "G.json"));
  for (const auto& e : fs::directory_iterator(data() / "notes" / "G")) {
    if (e.path().filename() != "history") fs::remove_all(e.path());
  }
  // Without this the read below could still find the document in memory, and the restore would not
  // meet a missing one.
  DocumentCache().Clear();
  ASSERT_FALSE(ReadDocument("G"));
  ASSERT_TRUE(RestoreResourceRevision("G", 1));
  auto back = ReadDocument("G");
  ASSERT_TRUE(back);
  // With no current document there is nothing to move past, so the stored 4 comes back as 4 and
  // not as 5.
  EXPECT_EQ(back->Revision, 4);
}

TEST_F(RestoreTest, MindmapHistoryCannotBeRestored) {
  ASSERT_TRUE(ensureResourceHistoryRow("M", "mindmap", "", "2026-01-01T00:00:00Z", 1, 1, ""));
  auto r = RestoreResourceRevision("M", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "note mindmap history has been removed");
}

TEST_F(RestoreTest, RawRestoreWritesBackOnlyInsideTheDataDirectory) {
  const fs::path file = data() / "demo-file.json";
  auto v1 = core::ParseJSON(R"({"a":1})");
  auto v2 = core::ParseJSON(R"({"a":2})");
  ASSERT_TRUE(RecordJSONResourcePatch("demo", "R", file.string(), "", *v1, "save"));
  ASSERT_TRUE(RecordJSONResourcePatch("demo", "R", file.string(), "", *v2, "save"));

  auto ok = RestoreResourceRevision("R", 1);
  ASSERT_TRUE(ok) << ok.error().message;
  // The test never writes this file itself; the text returned by the restore must equal the bytes
  // found on disk.
  EXPECT_EQ(tarnwick::testing::ReadFile(file), *ok);
  EXPECT_EQ(Rows("R").front().Reason, "restore");

  const fs::path outside = tmp_.path() / "outside.json";
  // The second path begins with the data directory yet leaves it through "..", so comparing
  // prefixes alone would accept it. The last is the directory itself, which is no file to write.
  // Entry 1 was restored above, so only the path can make these calls fail.
  for (const std::string& p : {outside.string(), (data() / ".." / "outside.json").string(),
                               std::string("relative.json"), data().string()}) {
    SetRowPath("R", p);
    auto r = RestoreResourceRevision("R", 1);
    EXPECT_FALSE(r) << p;
  }
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(RestoreTest, SettingsRestoreGoesThroughTheSettingsStore) {
  SetHistory([](HistorySettings& h) {
    h.RevisionIntervalSeconds = 0;
    h.KeepAllWithinDays = 11;
  });
  // Read instead of assumed to be 1, because the fixture's setup may have stored settings entries
  // already.
  const int64_t keep_all_revision = std::stoll(CurrentResourceHistoryRevision("settings", "workspace-settings"));
  SetHistory([](HistorySettings& h) {
    h.RevisionIntervalSeconds = 0;
    h.KeepAllWithinDays = 22;
  });
  const auto before = LoadWorkspaceSettingsWithRevision();

  auto r = RestoreResourceRevision("workspace-settings", keep_all_revision);
  ASSERT_TRUE(r) << r.error().message;
  const auto after = LoadWorkspaceSettingsWithRevision();
  EXPECT_EQ(after.Settings.History.KeepAllWithinDays, 11);
  // The value goes back from 22 to 11 while the revision still goes up, so a restore counts as a
  // new save and does not bring the old number back.
  EXPECT_GT(std::stoll(after.Revision), std::stoll(before.Revision)) << "the revision keeps rising";
  EXPECT_TRUE(fs::exists(data() / "settings" / "current.json"));
  EXPECT_EQ(Rows("workspace-settings").front().Reason, "restore");
}

TEST_F(RestoreTest, AMissingRevisionIsNotFound) {
  auto r = RestoreResourceRevision("nothing-here", 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsHistoryNotFound(r.error()));
}

}  // namespace
}  // namespace tarnwick::filesys::testing
