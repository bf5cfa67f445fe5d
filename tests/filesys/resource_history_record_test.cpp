// Recording revisions: what the document store, the transaction write and the settings
// store leave in the history, the snapshot-or-patch rules, and the guards on revision
// numbers and paths.
#include <gtest/gtest.h>

#include <thread>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "filesys/block_store.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/json_store.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

using testing::Doc;
using testing::HistoryTest;
using testing::Paragraph;

// Documents reach the history in two ways here: whole saves through WriteDocument and block
// changes through TransactionEdit. In both cases the tests compare a revision rebuilt by Content
// with SavedCanonical, which reads the note back from the store, so the history is held to what
// the store kept and not to what was passed in.
class RecordHistoryTest : public HistoryTest {
 protected:
  // The document as a read right after its save returns it, in canonical form: what every
  // revision of it must rebuild to.
  std::string SavedCanonical(const std::string& id) {
    auto doc = ReadDocument(id);
    EXPECT_TRUE(doc);
    return Canonical(model::EncodeBlockIndent(*doc));
  }
  // One transaction write of the worker: `edit` changes a copy of the stored document.
  void TransactionEdit(const std::string& id, const std::function<void(model::Block&)>& edit) {
    auto before = ReadDocument(id);
    ASSERT_TRUE(before);
    model::Block after = *before;
    edit(after);
    after.Revision = before->Revision + 1;
    auto st = WriteDocumentBlockChangesWithContext(core::Context::Background(), &*before, after, {});
    ASSERT_TRUE(st) << st.error().message;
  }
};

TEST_F(RecordHistoryTest, SavesAndTransactionsStoreASnapshotThenPatchesThatRebuildEachSave) {
  NoThrottle();
  model::Block d = Doc("D", "Title", {Paragraph("p1", "one"), Paragraph("p2", "two")});
  // Enough blocks that one more stays below the size change that forces a snapshot.
  for (int i = 0; i < 6; ++i) {
    d.Children.push_back(Paragraph("q" + std::to_string(i), "paragraph number " + std::to_string(i)));
  }
  ASSERT_TRUE(WriteDocument(d));
  // saved[0] belongs to revision 1, so revision r is found at saved[r - 1]. The three text edits
  // add revisions 2 to 4 and the new paragraph adds 5.
  std::vector<std::string> saved = {SavedCanonical("D")};
  for (const char* text : {"one!", "uno", "ein"}) {
    TransactionEdit("D", [&](model::Block& doc) { doc.Children[0].Content = model::TextContent(text); });
    saved.push_back(SavedCanonical("D"));
  }
  TransactionEdit("D", [](model::Block& doc) { doc.Children.push_back(Paragraph("p3", "three")); });
  saved.push_back(SavedCanonical("D"));

  const fs::path dir = data() / "notes" / "D" / "history";
  EXPECT_TRUE(PathExists(dir / "000001.snapshot.json"));
  for (const char* f : {"000002.patch.json", "000003.patch.json", "000004.patch.json",
                        "000005.patch.json"}) {
    EXPECT_TRUE(PathExists(dir / f)) << f;
  }

  const auto rows = Rows("D");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().HistoryRevision, 5) << "newest first";
  EXPECT_EQ(rows.back().Kind, "snapshot");
  EXPECT_EQ(rows.back().Reason, "save");
  EXPECT_EQ(rows.front().Reason, "transaction");
  EXPECT_EQ(rows.front().ID, "D:5");
  EXPECT_EQ(rows.front().Path, "notes/D/history/000005.patch.json");
  // Hash and size describe the bytes of the payload file, here a patch, and not the content that
  // revision 5 rebuilds to.
  const std::string bytes = tarnwick::testing::ReadFile(dir / "000005.patch.json");
  EXPECT_EQ(rows.front().Hash, core::SHA256Hex(bytes));
  EXPECT_EQ(rows.front().Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(rows.front().CurrentRevision, 5);

  const ResourceHistoryMeta meta = loadResourceHistoryMeta("note", "D");
  EXPECT_EQ(meta.CurrentRevision, 5);
  EXPECT_EQ(meta.HistoryRevision, 5);
  EXPECT_EQ(meta.LastSnapshotRevision, 1);
  EXPECT_EQ(meta.PatchCountSinceSnapshot, 4);
  EXPECT_FALSE(meta.LastSnapshotAt.empty());

  for (int64_t r = 1; r <= 5; ++r) EXPECT_EQ(Content("D", r), saved[r - 1]) << "revision " << r;
}

TEST_F(RecordHistoryTest, TheFirstTransactionOfANoteWithoutHistoryStoresASnapshot) {
  NoThrottle();
  model::Block d = Doc("T", "Title", {Paragraph("p1", "one")});
  ASSERT_TRUE(WriteDocumentWithoutHistory(d));
  EXPECT_FALSE(PathExists(data() / "notes" / "T" / "history"));
  TransactionEdit("T", [](model::Block& doc) { doc.Children[0].Content = model::TextContent("two"); });
  auto rows = Rows("T");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "notes/T/history/000001.snapshot.json");
  EXPECT_EQ(rows[0].Reason, "transaction");
  // The entry holds the note as it is after the transaction. The content before it, "one", was
  // saved without history and is not recorded at all.
  EXPECT_EQ(Content("T", 1), SavedCanonical("T"));
  EXPECT_TRUE(PathExists(data() / "notes" / "T" / "history" / "meta.json"));
}

// The history records a transaction beside the store's write. A write that fails leaves
// the note as it was, and so must the history's newest content be, whether it recorded
// beside the write or after it.
TEST_F(RecordHistoryTest, AFailedTransactionWriteLeavesTheNotesOwnContentNewest) {
  NoThrottle();
  for (bool beside : {true, false}) {
    SetConcurrentHistoryForTest(beside);
    const std::string id = beside ? "B" : "S";
    model::Block d = Doc(id, "Title", {Paragraph("p1", "one"), Paragraph("p2", "two")});
    ASSERT_TRUE(WriteDocument(d));
    TransactionEdit(id, [](model::Block& doc) { doc.Children[0].Content = model::TextContent("uno"); });
    const std::string committed = SavedCanonical(id);

    // The commit point cannot be renamed in: the store undoes its write and fails.
    core::SetAtomicWriteRenameForTest([](const char* from, const char* to) {
      // The hook sees the store's other renames too, so it fails one case only: a temporary file
      // moving to document.json. The rest go to the real call, which lets the store put its files
      // back. errno is set as rename would set it, because a return of -1 alone carries no cause.
      if (std::string_view(from).find(".tmp.") != std::string_view::npos &&
          std::string_view(to).ends_with("document.json")) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    auto before = ReadDocument(id);
    ASSERT_TRUE(before);
    model::Block after = *before;
    after.Children[1].Content = model::TextContent("lost");
    after.Revision = before->Revision + 1;
    EXPECT_FALSE(WriteDocumentBlockChangesWithContext(core::Context::Background(), &*before, after, {}));
    core::SetAtomicWriteRenameForTest(nullptr);
    ASSERT_EQ(SavedCanonical(id), committed) << "beside " << beside;

    const auto rows = Rows(id);
    ASSERT_FALSE(rows.empty());
    // The newest row is looked up instead of a fixed revision, because the test does not pin down
    // how many rows a failed write leaves. The ASSERT_GT below allows for the same.
    EXPECT_EQ(Content(id, rows.front().HistoryRevision), committed) << "beside " << beside;
    // The next edit builds on the note's content, and every revision rebuilds.
    TransactionEdit(id, [](model::Block& doc) { doc.Children[1].Content = model::TextContent("dos"); });
    const auto next = Rows(id);
    ASSERT_GT(next.size(), rows.size());
    EXPECT_EQ(Content(id, next.front().HistoryRevision), SavedCanonical(id)) << "beside " << beside;
    for (const auto& row : next) EXPECT_FALSE(Content(id, row.HistoryRevision).empty()) << row.ID;
  }
  // The mode is shared with the tests that run later in this process, so it is put back on.
  SetConcurrentHistoryForTest(true);
}

TEST_F(RecordHistoryTest, ChangesOfVolatileOrLayoutKeysOnlyMoveTheCurrentRevision) {
  NoThrottle();
  model::Block d = Doc("D", "Title", {Paragraph("p1", "one")});
  ASSERT_TRUE(WriteDocument(d));
  ASSERT_TRUE(WriteDocument(d));  // a new "updated" stamp and nothing else
  // The order key and the list of child ids are layout, not content: this third save moves the
  // current revision to 3 while the history stays at 1.
  d.Children[0].OrderKey = "zz";
  d.ChildrenIDs = {"p1"};
  ASSERT_TRUE(WriteDocument(d));
  EXPECT_EQ(Rows("D").size(), 1u);
  ResourceHistoryMeta meta = loadResourceHistoryMeta("note", "D");
  EXPECT_EQ(meta.CurrentRevision, 3);
  EXPECT_EQ(meta.HistoryRevision, 1);

  ASSERT_TRUE(Record("p#mindmap", R"({"nodes":[{"id":"a","mapX":1}]})", "pdf-state", "pdf_mindmap"));
  // No entry comes back because just the map positions differ: mapX goes from 1 to 5 and mapY is
  // new. The current revision still goes from 1 to 2.
  EXPECT_FALSE(Record("p#mindmap", R"({"nodes":[{"id":"a","mapX":5,"mapY":2}]})", "pdf-state",
                      "pdf_mindmap"));
  meta = loadResourceHistoryMeta("pdf_mindmap", "p#mindmap");
  EXPECT_EQ(meta.CurrentRevision, 2);
  EXPECT_EQ(meta.HistoryRevision, 1);
  EXPECT_TRUE(PathExists(data() / "pdfs" / "p" / "history" / "mindmap" / "000001.snapshot.json"));
}

TEST_F(RecordHistoryTest, TheFirstEntryIsAlwaysASnapshot) {
  NoThrottle();
  // An older note without history: its previous bytes differ from the new content.
  model::Block d = Doc("Old", "Old", {Paragraph("p1", "before")});
  // Encoded before the edit, so prev holds "before" and d holds "after". A patch between the two
  // could be computed, but the history has no entry for it to build on.
  auto prev = model::EncodeBlockIndent(d);
  d.Children[0].Content = model::TextContent("after");
  ASSERT_TRUE(RecordDocumentHistory(prev, d, "save"));
  auto rows = Rows("Old");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "snapshot");
  EXPECT_EQ(rows[0].Path, "notes/Old/history/000001.snapshot.json");

  // A resource whose current revision moved without any entry stored yet still starts
  // with a snapshot: a patch against bytes no entry holds could never be read back.
  const std::string v1 = R"({"a":1,"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
  ASSERT_TRUE(RecordJSONResourcePatch("demo", "r", "", v1, *core::ParseJSON(v1), "save"));
  EXPECT_EQ(loadResourceHistoryMeta("demo", "r").CurrentRevision, 1);
  EXPECT_TRUE(Rows("r").empty());
  auto e = Record("r", R"({"a":2,"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "snapshot");
  EXPECT_EQ(e->HistoryRevision, 1);
  EXPECT_EQ(e->CurrentRevision, 2);
}

TEST_F(RecordHistoryTest, SnapshotRules) {
  HistorySettings s = normalizeHistorySettings({});
  const core::TimePoint now = core::Now();
  ResourceHistoryMeta m;
  // The starting state asks for a patch: three patches since the last snapshot, and that snapshot
  // one minute old. A case then brings in the one condition it is named for, so its result shows
  // the effect of that rule.
  m.CurrentRevision = 4;
  m.PatchCountSinceSnapshot = 3;
  m.LastSnapshotAt = core::FormatRFC3339(now - std::chrono::minutes(1), true);
  const std::string old(100, 'x');
  struct Case {
    const char* name;
    std::function<void(ResourceHistoryMeta&, HistorySettings&)> change;
    // Matching of reasons ignores case and outer spaces, as " Manual Restore " shows.
    std::string reason;
    std::size_t newSize;
    bool snapshot;
  } cases[] = {
      {"plain patch", nullptr, "transaction", 100, false},
      {"patches off", [](auto&, auto& h) { h.PatchEnabled = false; }, "save", 100, true},
      {"manual restore reason", nullptr, " Manual Restore ", 100, true},
      {"pasted reason", nullptr, "pasted", 100, true},
      {"nothing recorded yet", [](auto& mm, auto&) { mm.CurrentRevision = 0; }, "save", 100, true},
      {"patch count reached", [](auto& mm, auto&) { mm.PatchCountSinceSnapshot = 50; }, "save", 100, true},
      {"31 percent longer", nullptr, "save", 131, true},
      {"exactly 30 percent longer", nullptr, "save", 130, false},
      {"30 percent shorter", nullptr, "save", 70, false},
      {"snapshot too old", [&](auto& mm, auto&) {
         // Sixteen minutes is past the default interval, while the one minute of the starting
         // state is not. A stamp that cannot be parsed, as in the next case, does not count as too
         // old and leaves the patch.
         mm.LastSnapshotAt = core::FormatRFC3339(now - std::chrono::minutes(16), true);
       }, "save", 100, true},
      {"unreadable snapshot time", [](auto& mm, auto&) { mm.LastSnapshotAt = "yesterday"; }, "save", 100, false},
  };
  for (const auto& c : cases) {
    ResourceHistoryMeta mm = m;
    HistorySettings hh = s;
    if (c.change) c.change(mm, hh);
    // Just the lengths matter for the size rule: the old content has 100 bytes, so 131 is beyond
    // the 30 percent allowed and 130 is not.
    EXPECT_EQ(shouldCreateSnapshot(mm, hh, old, c.reason, std::string(c.newSize, 'y'), now), c.snapshot)
        << c.name;
  }

  // A new local day forces a snapshot however little time has passed.
  const core::CivilTime civil = core::ToCivil(now);
  const core::TimePoint midnight =
      now - std::chrono::hours(civil.hour) - std::chrono::minutes(civil.minute) -
      std::chrono::seconds(civil.second) - std::chrono::nanoseconds(civil.nanos);
  // Both checks have a gap of two minutes. From 23:59 to 00:01 the day changes and a snapshot is
  // due; from 00:01 to 00:03 it does not.
  ResourceHistoryMeta late = m;
  late.LastSnapshotAt = core::FormatRFC3339(midnight - std::chrono::minutes(1), true);
  EXPECT_TRUE(snapshotIntervalElapsed(midnight + std::chrono::minutes(1), late, s));
  late.LastSnapshotAt = core::FormatRFC3339(midnight + std::chrono::minutes(1), true);
  EXPECT_FALSE(snapshotIntervalElapsed(midnight + std::chrono::minutes(3), late, s));
}

// The limit is half the content size with a floor of 65536: 120000 would give 60000 and is raised,
// 131072 gives exactly 65536, and 131074 gives 65537.
TEST_F(RecordHistoryTest, PatchSizeLimit) {
  struct Case {
    int64_t size, limit;
  } cases[] = {{0, 65536}, {120000, 65536}, {131072, 65536}, {131074, 65537}, {200000, 100000}};
  for (const auto& c : cases) EXPECT_EQ(maxHistoryPatchPayloadBytes(c.size), c.limit) << c.size;
}

TEST_F(RecordHistoryTest, PatchesGiveWayToSnapshotsByCountAndSize) {
  SetHistory([](HistorySettings& h) {
    h.RevisionIntervalSeconds = 0;
    h.SnapshotEveryPatchCount = 2;
  });
  // Builds {"v":[0,1000,2000,...]} with 100 numbers, starting at `from` * 1000. In list(0) the
  // character at index 6 is the first element, the single digit 0, so replace(6, 1, "7") changes
  // that one element.
  auto list = [](int from) {
    std::string s = "{\"v\":[";
    for (int i = from; i < from + 100; ++i) s += (i > from ? "," : "") + std::to_string(i * 1000);
    return s + "]}";
  };
  std::vector<std::string> kinds;
  for (const std::string& v : {list(0), list(0).replace(6, 1, "7"), list(0).replace(6, 1, "8"),
                               list(0).replace(6, 1, "9"),
                               // every element changes: the patch outweighs the content
                               list(1)}) {
    auto e = Record("sizes", v);
    ASSERT_TRUE(e);
    kinds.push_back(e->Kind);
  }
  // Revision 4 is a snapshot because patches 2 and 3 have used up the count of two. Revision 5 has
  // no patch between it and that snapshot and is nearly as long as revision 4, so neither the
  // count nor the change in length forces it; the size of the patch does.
  EXPECT_EQ(kinds, (std::vector<std::string>{"snapshot", "patch", "patch", "snapshot", "snapshot"}));
  EXPECT_EQ(Content("sizes", 5), Canonical(list(1)));
  EXPECT_EQ(Content("sizes", 3), Canonical(list(0).replace(6, 1, "8")));
}

TEST_F(RecordHistoryTest, ExplicitSnapshotsAndTheSettingsStore) {
  // Every settings save stores a snapshot of the settings, whatever changed.
  NoThrottle();
  ASSERT_TRUE(SaveWorkspaceSettings(LoadWorkspaceSettings()));
  const fs::path dir = data() / "settings" / "history";
  EXPECT_TRUE(PathExists(dir / "000001.snapshot.json"));
  EXPECT_TRUE(PathExists(dir / "000002.snapshot.json"));
  auto rows = Rows("workspace-settings");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, "settings-save");
  EXPECT_EQ(rows[0].ResourceType, "settings");
  auto stored = core::ParseJSON(tarnwick::testing::ReadFile(dir / "000002.snapshot.json"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)["history"]["historyEnabled"].is_null());

  // The same value twice gives two snapshots; the payload is the value as it is.
  core::OrderedJson v = core::OrderedJson::object();
  // "z" goes in before "updated", against alphabetical order, and "updated" is a key that document
  // saves treat as volatile. The comparison below thus shows that an explicit snapshot neither
  // sorts nor drops these keys.
  v["z"] = 1;
  v["updated"] = "kept";
  for (int i = 0; i < 2; ++i) {
    auto e = SaveResourceSnapshot("demo", "snap", "", "manual", v);
    // There are two levels to check: the outer result says the call did not fail, the inner one
    // that an entry was stored.
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->Kind, "snapshot");
    EXPECT_EQ((*e)->HistoryRevision, i + 1);
  }
  EXPECT_EQ(Content("snap", 2), core::EncodeJSONIndent(v));
}

TEST_F(RecordHistoryTest, DisabledHistoryChangesNothing) {
  SetHistory([](HistorySettings& h) {
    h.HistoryEnabled = false;
    // Patches stay enabled to show that HistoryEnabled alone turns off recording.
    h.PatchEnabled = true;
  });
  ASSERT_FALSE(normalizedHistorySettings().HistoryEnabled);
  const auto before = testing::Snapshot(data());
  auto r = RecordJSONResourcePatch("demo", "x", "", "", core::Json{{"a", 1}}, "save");
  ASSERT_TRUE(r);
  // With history off a recording succeeds and returns no entry, so callers do not have to treat it
  // as a failure.
  EXPECT_FALSE(*r);
  auto s = SaveResourceSnapshot("demo", "x", "", "manual", core::Json{{"a", 1}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  ASSERT_TRUE(RecordDocumentHistory("", Doc("D", "t", {}), "save"));
  EXPECT_EQ(testing::Snapshot(data()), before);
}

// Mend: recordings of one resource from several threads never share a revision.
TEST_F(RecordHistoryTest, ConcurrentRecordingsGetDistinctRevisions) {
  NoThrottle();
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // t and i together make each value unique, so no recording is dropped as unchanged and all
        // 48 must leave an entry.
        const core::Json v = {{"t", t}, {"i", i}, {"pad", std::string(200, 'p')}};
        if (i % 2 == 0) {
          (void)SaveResourceSnapshot("demo", "busy", "", "manual", v);
        } else {
          (void)RecordJSONResourcePatch("demo", "busy", "", "", v, "save");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rows = Rows("busy");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are newest first, so index 0 must be revision 48 and index 47 revision 1. A shared or
    // skipped number would break this sequence.
    EXPECT_EQ(rows[i].HistoryRevision, static_cast<int64_t>(rows.size() - i));
  }
  const ResourceHistoryMeta meta = loadResourceHistoryMeta("demo", "busy");
  EXPECT_EQ(meta.HistoryRevision, kThreads * kEach);
  EXPECT_EQ(meta.CurrentRevision, kThreads * kEach);
  // Every revision still rebuilds from its chain.
  for (const auto& row : rows) EXPECT_TRUE(ReadResourceRevision("busy", row.HistoryRevision));
}

// Mend: a meta.json that failed to be written after its entry was committed does not
// hand out that entry's revision again.
TEST_F(RecordHistoryTest, AStaleMetaFileDoesNotReuseARevision) {
  NoThrottle();
  // Large enough for a patch to be worth storing.
  auto padded = [](int v) {
    return core::EncodeJSON(core::Json{{"v", v}, {"pad", std::string(600, 'a')}});
  };
  ASSERT_TRUE(Record("m", padded(1)));
  {
    core::SetAtomicWriteRenameForTest([](const char* from, const char* to) {
      // Only the new file's rename fails; the store's own backup dance still works.
      if (std::string_view(from).find(".tmp.") != std::string_view::npos &&
          std::string_view(to).ends_with("meta.json")) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    auto e = Record("m", padded(2));
    core::SetAtomicWriteRenameForTest(nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->HistoryRevision, 2);
    EXPECT_EQ(e->Kind, "patch");
  }
  auto raw = core::ParseJSON(tarnwick::testing::ReadFile(*resourceHistoryMetaPath("demo", "m")));
  ASSERT_TRUE(raw);
  ASSERT_EQ((*raw)["historyRevision"], 1) << "meta.json kept its old counters";
  // For a write, the counters come from the file and the index together: the file says 1, the
  // index holds revision 2, and the higher one wins. Without this the next recording would take 2
  // again.
  auto forWrite = loadResourceHistoryMetaForWrite("demo", "m");
  ASSERT_TRUE(forWrite);
  EXPECT_EQ(forWrite->HistoryRevision, 2) << "the index fills in";
  const fs::path second = data() / "history" / "demo" / "m" / "000002.patch.json";
  const std::string secondBytes = tarnwick::testing::ReadFile(second);
  // The writer itself refuses a revision the index already holds.
  EXPECT_FALSE(writeHistoryPayload("demo", "m", "", "{}", "patch", 2, "t", "save", 1, 1));
  // The refused call names the same resource, kind and revision as this file, so unchanged bytes
  // show that the refusal came before the payload was touched.
  EXPECT_EQ(tarnwick::testing::ReadFile(second), secondBytes);

  auto third = Record("m", padded(3));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->HistoryRevision, 3);
  EXPECT_EQ(third->CurrentRevision, 3);
  EXPECT_EQ(tarnwick::testing::ReadFile(second), secondBytes);
  EXPECT_EQ(Rows("m").size(), 3u);
  EXPECT_EQ(Content("m", 2), Canonical(padded(2)));
  EXPECT_EQ(Content("m", 3), Canonical(padded(3)));
}

TEST_F(RecordHistoryTest, CountersAtTheLimitRefuseTheRecording) {
  NoThrottle();
  // In "u" the value equals the stored one, so no entry is due; the recording is refused all the
  // same, since the current revision would still have to move past INT64_MAX. Adding 1 there would
  // be signed overflow, which is undefined in C++.
  struct Case {
    const char* id;
    bool history_at_limit;  // else the current revision is
    const char* value;      // recorded after {"v":1}
  } cases[] = {{"h", true, R"({"v":2})"}, {"c", false, R"({"v":2})"}, {"u", false, R"({"v":1})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(Record(c.id, R"({"v":1})"));
    auto meta = loadResourceHistoryMeta("demo", c.id);
    (c.history_at_limit ? meta.HistoryRevision : meta.CurrentRevision) = INT64_MAX;
    ASSERT_TRUE(writeResourceHistoryMeta(meta));
    auto r = RecordJSONResourcePatch("demo", c.id, "", "", *core::ParseJSON(c.value), "save");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("history revision overflow: ") + c.id);
    EXPECT_EQ(Rows(c.id).size(), 1u);
    EXPECT_EQ(loadResourceHistoryMeta("demo", c.id).CurrentRevision, meta.CurrentRevision);
  }
}

TEST_F(RecordHistoryTest, AnUnreadableIndexFailsTheRecordingAndStoresNoPayload) {
  NoThrottle();
  ASSERT_TRUE(Record("u", R"({"v":1})"));
  // Removes the index alone; the payload and meta.json stay, so the recording has counters but
  // nothing to check them against, and must stop there.
  fs::remove_all(data() / "indexes");
  // A directory where the database file belongs: it cannot be opened at all.
  fs::create_directories(data() / "indexes" / "workspace.db");
  auto r = RecordJSONResourcePatch("demo", "u", "", "", core::Json{{"v", 2}}, "save");
  EXPECT_FALSE(r);
  // Revision 2 could have been stored as either kind, so both names are checked. A payload left
  // behind could be picked up by a later rebuild from the files as if it had been recorded.
  EXPECT_FALSE(PathExists(data() / "history" / "demo" / "u" / "000002.patch.json"));
  EXPECT_FALSE(PathExists(data() / "history" / "demo" / "u" / "000002.snapshot.json"));
}

// Mend: ids reach history paths only when they are safe, and PDF domains only by their
// literal words.
TEST_F(RecordHistoryTest, UnsafeIdsAreRefusedBeforeAnyPathIsBuilt) {
  NoThrottle();
  // Covers tmp_ and not just data(), so a file written outside the data directory but within tmp_
  // would be noticed.
  const auto before = testing::Snapshot(tmp_.path());
  // For a PDF type the word after "#" has to belong to that type: "annotations" is valid for
  // pdf_annotations but is refused for pdf_outline.
  struct Case {
    const char* type;
    const char* id;
  } cases[] = {{"note", "../escape"}, {"note", "a/b"},          {"note", ""},
               {"pdf_outline", "../x#outline"}, {"pdf_outline", "abc#../../x"},
               {"pdf_outline", "abc#annotations"}, {"../t", "id"}, {"demo", ".."},
               {"mindmap", "x\\y"}};
  for (const auto& c : cases) {
    auto r = RecordJSONResourcePatch(c.type, c.id, "", "", core::Json{{"a", 1}}, "save");
    ASSERT_FALSE(r) << c.type << " " << c.id;
    EXPECT_TRUE(r.error().Has(core::kInvalid)) << r.error().message;
    auto s = SaveResourceSnapshot(c.type, c.id, "", "manual", core::Json{{"a", 1}});
    EXPECT_FALSE(s) << c.type << " " << c.id;
  }
  // Through the document route the same kind of id gives success and writes nothing, unlike the
  // two calls above, which report it.
  model::Block bad = Doc("../bad", "t", {});
  EXPECT_TRUE(RecordDocumentHistory("", bad, "save")) << "the document store ignores it";
  EXPECT_EQ(testing::Snapshot(tmp_.path()), before);
}

}  // namespace
}  // namespace tarnwick::filesys
