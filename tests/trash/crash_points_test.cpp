// A move into the trash stopped after each of its steps, as a crash would stop it: the
// start-up check finds the unfinished move every time, and after the start-up recovery no
// entry and no file is lost.
#include <gtest/gtest.h>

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
