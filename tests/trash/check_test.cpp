// The journal and the check with and without repair, each finding on a small trash.
#include <gtest/gtest.h>

#include "trash/check.h"
#include "trash/journal.h"
#include "trash_fixture.h"

namespace tarnwick::trash::testing {
namespace {

// Checks a small trash with CheckAndRepairTrash, first without repair to see that findings are
// reported, then with repair to see what changes on disk. Codes condenses a result into strings,
// so that one comparison covers which findings came, in what order, and whether they were fixed. A
// repair rebuilds the index from the entry files and moves orphaned folders into quarantine, but
// lost files and pending operations stay reported. The last test follows journal records through
// begin, fail, commit and update by reading their JSON files directly.
constexpr const char* kWhen = "2026-01-02T03:04:05+01:00";

// Returns the raw text of an operation's record, so tests can check key order and indentation as
// well as values.
std::string fileOf(const std::string& op_id) { return ReadFile(TrashOperationPath(op_id)); }

// Keeps the order of the findings and marks repaired ones: a fixed orphan_files becomes
// "orphan_files fixed".
std::vector<std::string> Codes(const TrashCheckResult& r) {
  std::vector<std::string> out;
  for (const TrashCheckIssue& i : r.Issues) out.push_back(i.Code + (i.Fixed ? " fixed" : ""));
  return out;
}

// Starts from a healthy trash with one note and one resource, so that a finding in a test comes
// from what the test itself damaged.
class CheckTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    ASSERT_TRUE(AppendTrashEntry(Entry("n1", "note", "Note", "2025-01-01T00:00:01Z")));
    ASSERT_TRUE(AppendTrashEntry(
        Entry("r1", "resource", "Paper", "2025-01-01T00:00:02Z", R"({"resource":{"id":"p"},"trashFileName":"r1/p.pdf"})")));
    // The path matches the entry's trashFileName, r1/p.pdf, taken relative to the resource
    // directory. Without this file r1 would be reported as missing_resource_file.
    WriteFile(TrashResourceDir() / "r1" / "p.pdf", "pdf");
  }
};

TEST_F(CheckTest, AHealthyTrashIsOkAndTheRepairOnlyRewritesTheIndex) {
  // Comparing all files before and after shows that a check without repair writes nothing, not
  // even the index.
  const auto before = Files();
  TrashCheckResult r = CheckAndRepairTrash(false);
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.Err);
  // An empty list of issues is encoded as null, not as an empty array.
  EXPECT_EQ(core::EncodeJSON(TrashCheckReportJSON(r.OK, r.Issues)), R"({"ok":true,"issues":null})");
  EXPECT_EQ(Files(), before);

  const std::string index_before = ReadFile(TrashIndexPath());
  r = CheckAndRepairTrash(true);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Issues.empty());
  const std::string index_after = ReadFile(TrashIndexPath());
  EXPECT_NE(index_after, index_before) << "a new updatedAt";
  EXPECT_EQ(WithoutIndexTime(index_after), WithoutIndexTime(index_before));
}

TEST_F(CheckTest, ADamagedIndexIsReportedAloneOrRebuiltFromTheEntries) {
  WriteFile(TrashIndexPath(), "{not json");
  const auto before = Files();
  TrashCheckResult r = CheckAndRepairTrash(false);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Err);
  // With an unreadable index the check stops at this one finding. ASSERT is needed because the
  // next lines index into Issues.
  ASSERT_EQ(Codes(r), std::vector<std::string>{"damaged_index"});
  EXPECT_EQ(r.Issues[0].Path, TrashIndexPath().string());
  EXPECT_FALSE(r.Issues[0].Message.empty());
  EXPECT_EQ(Files(), before);

  r = CheckAndRepairTrash(true);
  EXPECT_FALSE(r.OK) << "a fixed finding is still a finding";
  EXPECT_EQ(Codes(r), std::vector<std::string>{"damaged_index fixed"}) << "the entries' files are no orphans";
  auto page = ListTrashIndex("", "", "", "", 0, 0);
  ASSERT_TRUE(page);
  // Both entries are back although the index text held nothing usable. The newer one comes first:
  // r1 has second 02, n1 second 01.
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].ID, "r1");
  EXPECT_EQ(ReadFile(TrashResourceDir() / "r1" / "p.pdf"), "pdf");
}

TEST_F(CheckTest, EachFindingWithAndWithoutRepair) {
  // An index item whose entry file is gone.
  ASSERT_TRUE(AppendTrashEntry(Entry("gone", "note", "Gone", "2025-01-01T00:00:09Z")));
  // Removing only the entry file leaves its item in the index, which gives missing_snapshot.
  fs::remove(TrashEntryPath("gone"));
  // A resource whose trashed file is gone, and one that never had a file.
  ASSERT_TRUE(AppendTrashEntry(
      Entry("r2", "resource", "Lost", "2025-01-01T00:00:04Z", R"({"resource":{"id":"q"},"trashFileName":"r2/q.pdf"})")));
  // A file name of blanks counts as no file, so r3 gives no finding, unlike r2, which names a file
  // that is absent.
  ASSERT_TRUE(AppendTrashEntry(Entry("r3", "resource", "None", "2025-01-01T00:00:05Z", R"({"trashFileName":" "})")));
  // A folder of files that belongs to no entry, and a plain file beside it.
  WriteFile(TrashResourceDir() / "stray" / "kept.pdf", "still wanted");
  // Only folders are examined as orphans; this plain file is neither reported nor moved by the
  // repair.
  WriteFile(TrashResourceDir() / "loose.pdf", "x");
  // A pending journal record and a finished one.
  auto pending = BeginTrashOperation("delete", {}, std::nullopt);
  ASSERT_TRUE(pending);
  // Committed at once, this record shows that finished operations are not reported.
  auto done = BeginTrashOperation("purge", {"n1"}, std::nullopt);
  ASSERT_TRUE(done && CommitTrashOperation(done->ID));

  // The order is part of the expectation: index items, then resource files, then orphaned folders,
  // then the journal.
  const std::vector<std::string> found = {"missing_snapshot", "missing_resource_file", "orphan_files",
                                          "pending_operation"};
  TrashCheckResult r = CheckAndRepairTrash(false);
  EXPECT_FALSE(r.OK);
  ASSERT_EQ(Codes(r), found);
  EXPECT_EQ(r.Issues[0].EntryID, "gone");
  EXPECT_EQ(r.Issues[0].Path, TrashEntryPath("gone").string());
  EXPECT_EQ(r.Issues[1].EntryID, "r2");
  EXPECT_EQ(r.Issues[1].Message, "trash resource file is missing");
  EXPECT_EQ(r.Issues[2].EntryID, "stray");
  EXPECT_EQ(r.Issues[2].Path, (TrashResourceDir() / "stray").string());
  EXPECT_EQ(r.Issues[2].Message, "trash file directory has no snapshot entry");
  EXPECT_EQ(r.Issues[3].Path, TrashOperationPath(pending->ID).string());
  EXPECT_EQ(r.Issues[3].Message, "trash operation is pending");
  EXPECT_TRUE(fs::exists(TrashResourceDir() / "stray"));

  // Only the orphaned folder is marked as fixed. The missing snapshot is reported without the
  // mark, even though the rebuilt index drops its item.
  r = CheckAndRepairTrash(true);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"missing_snapshot", "missing_resource_file", "orphan_files fixed",
                                                "pending_operation"}));
  // The orphaned files are kept aside, never deleted.
  EXPECT_FALSE(fs::exists(TrashResourceDir() / "stray"));
  EXPECT_EQ(ReadFile(TrashQuarantineDir() / "stray" / "kept.pdf"), "still wanted");
  EXPECT_TRUE(fs::exists(TrashResourceDir() / "loose.pdf"));
  // A repair does not decide how an interrupted operation ended; its record keeps the status it
  // had.
  EXPECT_EQ((*core::ParseJSON(fileOf(pending->ID)))["status"], "pending");
  // The rebuilt index no longer lists the item without entry file.
  EXPECT_EQ(ListTrashIndex("", "", "", "", 0, 0)->Total, 4);

  // A second run no longer finds what the first one cleared, the stale index item and the stray
  // folder. The lost file and the pending operation are found again.
  r = CheckAndRepairTrash(true);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"missing_resource_file", "pending_operation"}));
}

TEST_F(CheckTest, AQuarantinedFolderNeverReplacesAnEarlierOne) {
  WriteFile(TrashResourceDir() / "stray" / "a.pdf", "first");
  ASSERT_EQ(Codes(CheckAndRepairTrash(true)), std::vector<std::string>{"orphan_files fixed"});
  // The first repair moved the folder away, so this creates a new one with the same name, which
  // collides with the one in quarantine.
  WriteFile(TrashResourceDir() / "stray" / "a.pdf", "second");
  ASSERT_EQ(Codes(CheckAndRepairTrash(true)), std::vector<std::string>{"orphan_files fixed"});
  EXPECT_EQ(ReadFile(TrashQuarantineDir() / "stray" / "a.pdf"), "first");
  int kept = 0;
  // Adds one for each name that begins with "stray": the first folder keeps its name, and the
  // second must sit beside it under a longer one.
  for (const auto& e : fs::directory_iterator(TrashQuarantineDir())) kept += e.path().filename().string().starts_with("stray");
  EXPECT_EQ(kept, 2);
}

// Uses the plain TrashTest because no index may exist yet: the unreadable older file has to be
// migrated first. The failure is given both as Err and as an issue, and even with repair no index
// is written.
TEST_F(TrashTest, AFailedMigrationStopsTheCheck) {
  fs::create_directories(TrashDir());
  WriteFile(TrashFilePath(), "not json");
  TrashCheckResult r = CheckAndRepairTrash(true);
  EXPECT_FALSE(r.OK);
  // Checked with ASSERT because the message is read through r.Err below.
  ASSERT_TRUE(r.Err);
  ASSERT_EQ(Codes(r), std::vector<std::string>{"index_migration_failed"});
  EXPECT_EQ(r.Issues[0].Message, r.Err->message);
  EXPECT_FALSE(fs::exists(TrashIndexPath()));
}

TEST_F(TrashTest, JournalRecords) {
  // The type is trimmed, and so are the ids before blanks and duplicates are dropped: the five
  // given here become "a" and "b", in the order of their first appearance.
  auto op = BeginTrashOperation(" delete ", {" a ", "b", "", "a", " b"}, core::OrderedJson{{"kind", "note"}, {"sourceId", "d"}});
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->ID.starts_with("op-"));
  // Parsed into the ordered JSON type, since the plain one would sort the keys and hide the order
  // in which they were written.
  auto j = core::ParseOrderedJSON(fileOf(op->ID));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "status", "entryIds", "payload", "createdAt", "updatedAt"}));
  EXPECT_EQ((*j)["type"], "delete");
  EXPECT_EQ((*j)["status"], "pending");
  EXPECT_EQ((*j)["entryIds"], core::OrderedJson::parse(R"(["a","b"])"));
  EXPECT_EQ((*j)["payload"], core::OrderedJson::parse(R"({"kind":"note","sourceId":"d"})"));
  EXPECT_NE(fileOf(op->ID).find("\n  \"id\": "), std::string::npos) << "indented by two spaces";

  // Empty ids and an absent payload leave their keys out of the record instead of storing empty
  // values.
  auto bare = BeginTrashOperation("restore", {}, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(core::ParseJSON(fileOf(bare->ID))->contains("entryIds"));
  EXPECT_FALSE(core::ParseJSON(fileOf(bare->ID))->contains("payload"));

  // A null error still marks the operation as failed, only without an "error" key.
  ASSERT_TRUE(FailTrashOperation(bare->ID, nullptr));
  auto failed = *core::ParseJSON(fileOf(bare->ID));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_FALSE(failed.contains("error"));
  const core::Error boom = core::MakeError("disk full");
  ASSERT_TRUE(FailTrashOperation(bare->ID, &boom));
  EXPECT_EQ((*core::ParseJSON(fileOf(bare->ID)))["error"], "disk full");
  // A commit after a failure is accepted. It removes the stored error text and keeps the creation
  // time.
  ASSERT_TRUE(CommitTrashOperation(bare->ID));
  auto committed = *core::ParseJSON(fileOf(bare->ID));
  EXPECT_EQ(committed["status"], "committed");
  EXPECT_FALSE(committed.contains("error"));
  EXPECT_EQ(committed["createdAt"], failed["createdAt"]);

  // Changing an unknown operation must fail with kNotExist and must not create a record for it.
  const auto before = Files();
  EXPECT_TRUE(CommitTrashOperation("op-missing").error().Has(core::kNotExist));
  EXPECT_TRUE(UpdateTrashOperationEntries("op-missing", {"x"}).error().Has(core::kNotExist));
  EXPECT_EQ(Files(), before);

  // The new ids replace the old list instead of extending it, and they are cleaned the same way:
  // "a", "b" becomes just "c".
  ASSERT_TRUE(UpdateTrashOperationEntries(op->ID, {"c", " c "}));
  EXPECT_EQ(ListTrashOperations("pending")->size(), 1u);
  ASSERT_TRUE(CommitTrashOperation(op->ID));
  EXPECT_TRUE(ListTrashOperations("pending")->empty());
  // A status of blanks means no filter, so the two committed records are both listed.
  auto all = ListTrashOperations("  ");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, op->ID) << "oldest first";
  EXPECT_EQ((*all)[0].EntryIDs, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace tarnwick::trash::testing
