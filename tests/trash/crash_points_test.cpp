// A move into the trash stopped after each of its steps, as a crash would stop it: the
// start-up check finds the unfinished move every time, and after the start-up recovery no
// entry and no file is lost.
#include <gtest/gtest.h>

#include <set>

#include "api/resources/resource_trash.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "support/trash_payload.h"
#include "trash/check.h"
#include "trash/journal.h"
#include "trash/moves.h"
#include "trash/recovery.h"
#include "trash_fixture.h"

namespace tarnwick::trash::testing {
namespace {

const char* const kSteps[] = {"begun", "built", "appended", "recorded", "removed"};

std::vector<std::string> Codes(const TrashCheckResult& r) {
  std::vector<std::string> out;
  for (const TrashCheckIssue& i : r.Issues) out.push_back(i.Code);
  return out;
}

bool Has(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The one journal record, after the recovery.
TrashOperation OnlyRecord() {
  auto ops = ListTrashOperations("");
  EXPECT_TRUE(ops && ops->size() == 1u);
  return ops && !ops->empty() ? ops->front() : TrashOperation{};
}

class CrashPointTest : public TrashTest {
 protected:
  void StopAfter(std::string step) {
    SetTrashCrashPointForTest([step](std::string_view at) { return at == step; });
  }
  // A fresh trash for the next step.
  void Reset() {
    SetTrashCrashPointForTest(nullptr);
    fs::remove_all(TrashDir());
  }
};

TEST_F(CrashPointTest, ADocumentMoveStoppedAfterEachStep) {
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    Reset();
    model::Block doc = filesys::testing::Doc("d1", "Kept", {filesys::testing::Paragraph("p1", "words")});
    ASSERT_TRUE(filesys::WriteDocument(doc));
    StopAfter(step);
    EXPECT_FALSE(trashDocumentWithEntry("d1"));
    SetTrashCrashPointForTest(nullptr);

    EXPECT_TRUE(Has(Codes(CheckAndRepairTrash(false)), "pending_operation"));
    recoverPendingTrashOperations();

    const TrashOperation op = OnlyRecord();
    const bool names_entry = std::string_view(step) == "recorded" || std::string_view(step) == "removed";
    EXPECT_EQ(op.Status, names_entry ? "committed" : "failed");
    if (!names_entry) EXPECT_EQ(op.Error, "delete operation has no committed trash entry");
    EXPECT_TRUE(CheckAndRepairTrash(false).OK) << "the recovery leaves a sound trash";

    // The document is in its store or whole in the trash; never in neither.
    const bool live = static_cast<bool>(filesys::ReadDocument("d1"));
    std::vector<TrashEntry> entries = tarnwick::testing::TrashEntries();
    const bool stored = std::string_view(step) != "begun" && std::string_view(step) != "built";
    ASSERT_EQ(entries.size(), stored ? 1u : 0u);
    if (stored) {
      EXPECT_EQ(tarnwick::testing::TrashPayload(entries[0])["document"]["children"][0]["id"], "p1");
    }
    EXPECT_EQ(live, std::string_view(step) != "removed");
  }
}

// A notebook's documents moved together, stopped after each step of the batch: after the
// restart each document is in its store or in the trash with its entry, and every record
// is finished.
TEST_F(CrashPointTest, ABatchOfDocumentsStoppedAfterEachStepLosesNone) {
  const char* const steps[] = {"begun", "built", "entries saved", "appended", "recorded", "removed"};
  const std::vector<std::string> ids = {"d1", "d2", "d3"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    Reset();
    for (const std::string& id : ids) {
      model::Block doc = filesys::testing::Doc(id, "Note " + id, {filesys::testing::Paragraph("p-" + id, "words")});
      ASSERT_TRUE(filesys::WriteDocument(doc));
    }
    StopAfter(step);
    std::vector<TrashEntry> moved;
    EXPECT_FALSE(trashDocumentsWithEntries(ids, moved));
    SetTrashCrashPointForTest(nullptr);

    EXPECT_TRUE(Has(Codes(CheckAndRepairTrash(false)), "pending_operation"));
    recoverPendingTrashOperations();

    EXPECT_TRUE(ListTrashOperations("pending")->empty());
    EXPECT_EQ(ListTrashOperations("")->size(), ids.size()) << "one record per document";
    EXPECT_TRUE(CheckAndRepairTrash(false).OK) << "the recovery leaves a sound trash";
    std::map<std::string, std::string> trashed;  // source id -> the kept paragraph's id
    for (const TrashEntry& e : tarnwick::testing::TrashEntries()) {
      trashed[e.SourceID] = tarnwick::testing::TrashPayload(e)["document"]["children"][0]["id"];
    }
    const std::string_view at(step);
    const bool stored = at != "begun" && at != "built";
    const bool removed = at == "removed";
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const bool live = static_cast<bool>(filesys::ReadDocument(id));
      EXPECT_TRUE(live || trashed.contains(id)) << "lost";
      EXPECT_EQ(live, !removed);
      ASSERT_EQ(trashed.contains(id), stored);
      if (stored) EXPECT_EQ(trashed[id], "p-" + id);
    }
  }
}

// A notebook of more than one batch, stopped at each step of its second batch with what
// the process kept in memory lost, as when it is killed: the items of the first batch that
// were already in the trash come back into the index with the start-up repair, and every
// document is live or listed in the trash.
TEST_F(CrashPointTest, ANotebookKilledInItsSecondBatchListsEveryTrashedDocumentAfterTheRestart) {
  const char* const steps[] = {"begun", "built", "entries saved", "appended", "recorded", "removed"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kTrashDocumentBatch + 3; ++i) ids.push_back("d" + std::to_string(i));
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    Reset();
    ASSERT_TRUE(ListTrashIndex("", "", "", "", 0, 0));  // the index exists before the delete
    for (const std::string& id : ids) {
      model::Block doc = filesys::testing::Doc(id, "Note " + id, {});
      ASSERT_TRUE(filesys::WriteDocument(doc));
    }
    int seen = 0;
    SetTrashCrashPointForTest([&seen, step](std::string_view at) { return at == step && ++seen == 2; });
    std::vector<TrashEntry> moved;
    auto st = trashDocumentsWithEntries(ids, moved);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(kTrashStopped));
    SetTrashCrashPointForTest(nullptr);
    ForgetKeptTrashIndexForTest();

    recoverPendingTrashOperations();

    EXPECT_TRUE(ListTrashOperations("pending")->empty());
    EXPECT_TRUE(CheckAndRepairTrash(false).OK);
    auto page = ListTrashIndex("note", "", "", "", 0, 500);
    ASSERT_TRUE(page);
    std::set<std::string> listed;
    for (const TrashIndexItem& item : page->Items) listed.insert(item.SourceID);
    const std::string_view at(step);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const bool live = static_cast<bool>(filesys::ReadDocument(ids[i]));
      const bool first_batch = i < kTrashDocumentBatch;
      EXPECT_TRUE(live || listed.contains(ids[i])) << "lost";
      EXPECT_EQ(live, !first_batch && at != "removed");
      EXPECT_EQ(listed.contains(ids[i]), first_batch || (at != "begun" && at != "built"));
    }
  }
}

// A notebook deleted whole: afterwards the index file itself lists every document, so a
// process started next reads them all from it.
TEST_F(CrashPointTest, ADeletedNotebookIsInTheIndexFileWhenTheDeleteReturns) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 2 * kTrashDocumentBatch + 1; ++i) ids.push_back("d" + std::to_string(i));
  for (const std::string& id : ids) {
    model::Block doc = filesys::testing::Doc(id, "Note " + id, {});
    ASSERT_TRUE(filesys::WriteDocument(doc));
  }
  std::vector<TrashEntry> moved;
  ASSERT_TRUE(trashDocumentsWithEntries(ids, moved));
  ForgetKeptTrashIndexForTest();
  auto page = ListTrashIndex("", "", "", "", 0, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, static_cast<int64_t>(ids.size()));
}

// A batch whose second item cannot leave its store: the first stays in the trash under a
// committed record, the others keep no entry and their records fail with the error.
TEST_F(CrashPointTest, ABatchStopsAtTheFirstItemThatCannotBeRemoved) {
  std::vector<std::string> removed;
  std::vector<TrashInSteps> moves;
  for (const char* id : {"a", "b", "c"}) {
    TrashInSteps m;
    m.kind = "note";
    m.source_id = id;
    m.build = [id]() -> core::Result<TrashEntry> { return Entry(std::string("trash-") + id, "note", id, ""); };
    m.remove = [&removed, id](const TrashEntry&) -> core::Status {
      if (std::string_view(id) == "b") return core::Fail("held open");
      removed.push_back(id);
      return {};
    };
    moves.push_back(std::move(m));
  }
  std::vector<TrashEntry> moved;
  auto st = runTrashInBatch(moves, moved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "held open");
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].ID, "trash-a");

  std::vector<TrashEntry> entries = tarnwick::testing::TrashEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, "trash-a");
  std::map<std::string, TrashOperation> by_source;
  auto ops = ListTrashOperations("");
  ASSERT_TRUE(ops);
  for (const TrashOperation& op : *ops) {
    auto payload = core::ParseJSON(op.Payload);
    ASSERT_TRUE(payload) << op.Payload;
    by_source[textFold(*payload, "sourceId")] = op;
  }
  ASSERT_EQ(by_source.size(), 3u);
  EXPECT_EQ(by_source["a"].Status, "committed");
  EXPECT_EQ(by_source["a"].EntryIDs, std::vector<std::string>{"trash-a"});
  for (const char* id : {"b", "c"}) {
    EXPECT_EQ(by_source[id].Status, "failed") << id;
    EXPECT_EQ(by_source[id].Error, "held open") << id;
  }
  EXPECT_TRUE(CheckAndRepairTrash(false).OK);
}

// A move with a file, as resources make it: the file goes into the trash while the entry
// is built, and the item's record (here a marker file) goes last.
TEST_F(CrashPointTest, AMoveWithAFileStoppedAfterEachStepKeepsTheFile) {
  const fs::path original = data() / "resources" / "pdf" / "r1-paper.pdf";
  const fs::path record = data() / "catalogue" / "r1";
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    Reset();
    fs::remove_all(original.parent_path());
    WriteFile(original, "%PDF the bytes");
    WriteFile(record, "row");
    TrashInSteps steps;
    steps.kind = "resource";
    steps.source_id = "r1";
    steps.build = [&]() -> core::Result<TrashEntry> {
      TrashEntry e;
      e.ID = "trash-r1";
      e.Kind = "resource";
      e.SourceID = "r1";
      auto name = SaveTrashResourceFile(original.string(), e.ID, original.filename().string());
      if (!name) return core::Fail(name.error());
      e.Snapshot = core::EncodeJSON(core::Json{{"trashFileName", *name}});
      return e;
    };
    steps.remove = [&](const TrashEntry&) -> core::Status {
      fs::remove(record);
      return {};
    };
    StopAfter(step);
    EXPECT_FALSE(runTrashIn(steps));
    SetTrashCrashPointForTest(nullptr);

    const std::vector<std::string> codes = Codes(CheckAndRepairTrash(false));
    EXPECT_TRUE(Has(codes, "pending_operation"));
    const bool moved = std::string_view(step) != "begun";
    const bool stored = moved && std::string_view(step) != "built";
    // A file moved without its entry is found, and kept aside by the repair.
    EXPECT_EQ(Has(codes, "orphan_files"), moved && !stored);
    EXPECT_FALSE(Has(codes, "missing_resource_file"));
    recoverPendingTrashOperations();

    const fs::path in_trash = TrashResourceDir() / "trash-r1" / "r1-paper.pdf";
    const fs::path kept_aside = TrashQuarantineDir() / "trash-r1" / "r1-paper.pdf";
    const fs::path where = !moved ? original : stored ? in_trash : kept_aside;
    EXPECT_EQ(ReadFile(where), "%PDF the bytes") << where;
    EXPECT_EQ(tarnwick::testing::TrashEntries().size(), stored ? 1u : 0u);
    EXPECT_TRUE(ListTrashOperations("pending")->empty());
    EXPECT_TRUE(CheckAndRepairTrash(false).OK);
  }
}

// A resource's move stopped after each step, then a restart: the resource is live with its
// file at its path, or in the trash with its file there, and never half of each.
class ResourceCrashPointTest : public CrashPointTest {
 protected:
  void SetUp() override {
    CrashPointTest::SetUp();
    index::CloseIndex();
    ASSERT_TRUE(index::InitIndex());
  }
  void TearDown() override {
    index::CloseIndex();
    CrashPointTest::TearDown();
  }
};

TEST_F(ResourceCrashPointTest, AResourceMoveStoppedAfterEachStepIsLiveOrTrashedWithItsFile) {
  const char* const steps[] = {"begun", "planned", "built", "appended", "recorded", "removed"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    Reset();
    (void)index::DeleteResource("r1");
    index::Resource r;
    r.ID = "r1";
    r.Kind = "pdf";
    r.Name = r.OriginalName = "paper.pdf";
    r.FileName = "r1-paper.pdf";
    ASSERT_TRUE(index::CreateResource(r));
    const fs::path original = filesys::GetResourcePath("pdf", r.FileName);
    WriteFile(original, "%PDF the bytes");
    StopAfter(step);
    EXPECT_FALSE(api::trashResourceWithEntry("r1"));
    SetTrashCrashPointForTest(nullptr);

    // The restart.
    api::RegisterResourceTrashIn();
    recoverPendingTrashOperations();

    EXPECT_TRUE(ListTrashOperations("pending")->empty());
    EXPECT_TRUE(CheckAndRepairTrash(false).OK);
    EXPECT_FALSE(fs::exists(TrashQuarantineDir())) << "no trashed file taken for an orphan";
    const bool live = static_cast<bool>(index::GetResource("r1"));
    std::vector<TrashEntry> entries = tarnwick::testing::TrashEntries();
    if (live) {
      EXPECT_EQ(ReadFile(original), "%PDF the bytes");
      EXPECT_TRUE(entries.empty());
      EXPECT_FALSE(fs::exists(TrashResourceDir()) && !fs::is_empty(TrashResourceDir()));
    } else {
      ASSERT_EQ(entries.size(), 1u);
      const std::string name = tarnwick::testing::TrashPayload(entries[0])["trashFileName"];
      auto in_trash = resolveTrashFilePath(name);
      ASSERT_TRUE(in_trash);
      EXPECT_EQ(ReadFile(*in_trash), "%PDF the bytes");
      EXPECT_FALSE(fs::exists(original));
    }
    // Stopped before its entry was recorded, the move is undone; after, it is finished.
    const bool recorded = std::string_view(step) == "recorded" || std::string_view(step) == "removed";
    EXPECT_EQ(live, !recorded);
  }
}

}  // namespace
}  // namespace tarnwick::trash::testing
