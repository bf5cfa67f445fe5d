// Reading history: listings, the content of any revision from its snapshot and patches,
// compressed payloads, the rebuild of the index rows from the files, and the deleted stamp.
#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "core/hash.h"
#include "filesys/file_util.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

using testing::HistoryTest;

// Two groups of tests share these helpers. Some build entries by hand and pass them straight to
// readResourceRevisionFromEntries, so the index plays no part; others record through the fixture
// and go through the database. Entry and Patch write a payload file but add no index row, which
// the rebuild tests depend on.
class HistoryReadTest : public HistoryTest {
 protected:
  // Writes a payload file for revision `rev` of demo/<id> and returns its entry.
  ResourceHistoryEntry Entry(const std::string& id, int64_t rev, const std::string& kind,
                             const std::string& payload) {
    const std::string rel = *historyEntryRelativePath("demo", id, rev, kind, false);
    EXPECT_TRUE(core::AtomicWriteFile(data() / rel, payload));
    ResourceHistoryEntry e;
    e.ID = id + ":" + std::to_string(rev);
    e.ResourceID = id;
    e.ResourceType = "demo";
    e.HistoryRevision = e.Revision = rev;
    e.Kind = kind;
    e.Path = rel;
    return e;
  }
  // Builds the patch from `from` to `to` on base revision rev - 1, so consecutive calls form an
  // unbroken chain. The texts need not be canonical: reading the chain still yields canonical
  // content.
  ResourceHistoryEntry Patch(const std::string& id, int64_t rev, const std::string& from,
                             const std::string& to) {
    return Entry(id, rev, "patch", *buildPatchPayload("demo", id, rev - 1, rev, "t", from, to));
  }
  // Deletes the entry rows only; the payload files and the rows of the resources table stay. The
  // connection closes on return, so it is not held open while the next listing runs.
  void EmptyIndex() {
    SQLite::Database db = OpenDB();
    db.exec("DELETE FROM history_entries");
  }
};

TEST_F(HistoryReadTest, RevisionsRebuildFromTheNewestSnapshotAtOrBelow) {
  const std::string s1 = R"({"n":1})", s2 = R"({"n":2})", s3 = R"({"n":3})", s4 = R"({"n":4,"x":[1]})",
                    s5 = R"({"n":5,"x":[1,2]})";
  std::vector<ResourceHistoryEntry> entries = {
      Entry("r", 1, "snapshot", Canonical(s1)), Patch("r", 2, s1, s2), Patch("r", 3, s2, s3),
      Entry("r", 4, "snapshot", Canonical(s4)), Patch("r", 5, s4, s5)};
  // Order of the list does not matter.
  std::reverse(entries.begin(), entries.end());
  // Revision 3 is snapshot 1 plus patches 2 and 3, and revision 5 is snapshot 4 plus patch 5; 4
  // and 1 are snapshots themselves. Asking for 9, past the newest, gives the content of 5 but an
  // empty entry, whose revision is 0.
  struct Case {
    int64_t n;
    std::string want;
    int64_t entry;  // 0: empty entry
  } cases[] = {{3, Canonical(s3), 3}, {5, Canonical(s5), 5}, {4, Canonical(s4), 4},
               {1, Canonical(s1), 1}, {9, Canonical(s5), 0}};
  for (const auto& c : cases) {
    auto got = readResourceRevisionFromEntries("r", c.n, entries);
    ASSERT_TRUE(got) << c.n << ": " << got.error().message;
    EXPECT_EQ(got->Content, c.want) << c.n;
    EXPECT_EQ(got->Entry.HistoryRevision, c.entry) << c.n;
  }

  auto below = readResourceRevisionFromEntries("r", 0, entries);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message, "file does not exist");
  EXPECT_TRUE(IsHistoryNotFound(below.error()));
  // After the reversal entries[0] to entries[4] are revisions 5, 4, 3, 2 and 1. This list
  // therefore holds patches 5, 3 and 2 and no snapshot to apply them to.
  std::vector<ResourceHistoryEntry> patchesOnly = {entries[0], entries[2], entries[3]};
  EXPECT_FALSE(readResourceRevisionFromEntries("r", 5, patchesOnly));

  // A payload gone from disk is a not-found error too; a broken patch is not.
  fs::remove(data() / entries[2].Path);  // revision 3
  auto gone = readResourceRevisionFromEntries("r", 3, entries);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsHistoryNotFound(gone.error()));
  // This overwrites the patch of revision 5. Reading 5 starts at snapshot 4, so the payload
  // removed above is not involved; the failure comes from the patch itself, because the content of
  // revision 4 has no "q" to replace in.
  ASSERT_TRUE(core::AtomicWriteFile(data() / entries[0].Path, R"({"ops":[{"op":"replace","path":"/q/1","value":1}]})"));
  auto broken = readResourceRevisionFromEntries("r", 5, entries);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsHistoryNotFound(broken.error()));
  EXPECT_EQ(broken.error().message, "patch path does not exist: /q/1");
}

TEST_F(HistoryReadTest, AChainWithAGapOrAForeignBaseIsRefused) {
  // Patch 3 only adds "c": applied to revision 1 it would read {"a":1,"c":3}, a content
  // that was never saved.
  const std::string s1 = R"({"a":1})", s2 = R"({"a":1,"b":2})", s3 = R"({"a":1,"b":2,"c":3})";
  const auto snap = Entry("g", 1, "snapshot", Canonical(s1));
  const auto p2 = Patch("g", 2, s1, s2);
  const auto p3 = Patch("g", 3, s2, s3);
  // The full chain reads correctly, so the refusal of {snap, p3} below can come from nothing but
  // the missing patch 2.
  ASSERT_EQ(readResourceRevisionFromEntries("g", 3, {snap, p2, p3})->Content, Canonical(s3));

  // Revision 3 of resource h says it was built on revision 1 while revision 2 lies between.
  const auto hsnap = Entry("h", 1, "snapshot", Canonical(s1));
  const auto h2 = Patch("h", 2, s1, s2);
  // The operations go from s2 to s3 and would apply on top of h2. What must stop the read is the
  // stated base, 1, which differs from the revision the chain has reached, 2.
  const auto h3 = Entry("h", 3, "patch", *buildPatchPayload("demo", "h", 1, 3, "t", s2, s3));
  struct Case {
    const char* name;
    std::vector<ResourceHistoryEntry> entries;
  } cases[] = {{"gap", {snap, p3}}, {"foreign base", {hsnap, h2, h3}}};
  for (const auto& c : cases) {
    auto got = readResourceRevisionFromEntries(c.entries[0].ResourceID, 3, c.entries);
    ASSERT_FALSE(got) << c.name << " read as " << got->Content;
    EXPECT_TRUE(IsHistoryNotFound(got.error())) << c.name << ": " << got.error().message;
  }
}

TEST_F(HistoryReadTest, CompressedPayloadsReadBackIdentical) {
  const std::string payload = Canonical(R"({"text":"a longer text that compresses, compresses"})");
  ResourceHistoryEntry e = Entry("z", 1, "snapshot", payload);
  auto gz = gzipHistoryBytes(payload);
  ASSERT_TRUE(gz);
  // The compressed copy goes beside the plain file, which is then removed, so the read below can
  // succeed only by unpacking the .gz file.
  ASSERT_TRUE(core::AtomicWriteFile(data() / (e.Path + ".gz"), *gz));
  fs::remove(data() / e.Path);
  e.Path += ".gz";
  auto got = readResourceRevisionFromEntries("z", 1, {e});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Content, payload);

  ASSERT_TRUE(core::AtomicWriteFile(data() / e.Path, "not gzip"));
  EXPECT_FALSE(readHistoryPayload(e.Path));
  EXPECT_FALSE(readHistoryPayload("../outside.json")) << "rows name files inside the data directory";
  EXPECT_FALSE(readHistoryPayload("/etc/hostname"));
}

TEST_F(HistoryReadTest, ListingRebuildsAnEmptyIndexFromTheFiles) {
  NoThrottle();
  ASSERT_TRUE(Record("a", R"({"v":1,"pad":"0123456789012345678901234567890123456789"})"));
  ASSERT_TRUE(Record("a", R"({"v":2,"pad":"0123456789012345678901234567890123456789"})"));
  ASSERT_TRUE(Record("p#outline", R"({"items":[1]})", "pdf-state", "pdf_outline"));
  const auto before = Rows("a");
  ASSERT_EQ(before.size(), 2u);
  const std::string second = Content("a", 2);
  // Files the rebuild must pass over.
  ASSERT_TRUE(core::AtomicWriteFile(data() / "history/demo/a/0.snapshot.json", "{}"));
  // The number 12 is acceptable, but "backup" is neither snapshot nor patch. If it were taken as a
  // payload, the listing below would hold more than two rows.
  ASSERT_TRUE(core::AtomicWriteFile(data() / "history/demo/a/12.backup.json", "{}"));
  // A note's payloads lie directly in its history directory; this one is a level deeper, in x, so
  // note n must end up with no rows.
  ASSERT_TRUE(core::AtomicWriteFile(data() / "notes/n/history/x/000001.snapshot.json", "{}"));

  EmptyIndex();
  auto listed = ListResourceHistory("a");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& got = (*listed)[i];
    const auto& was = before[i];
    EXPECT_EQ(got.ID, was.ID);
    EXPECT_EQ(got.Kind, was.Kind);
    EXPECT_EQ(got.Path, was.Path);
    EXPECT_EQ(got.Hash, was.Hash);
    EXPECT_EQ(got.Size, was.Size);
    EXPECT_EQ(got.Reason, "") << "reasons are not in the files";
    EXPECT_EQ(got.CurrentRevision, got.HistoryRevision);
  }
  EXPECT_EQ(Content("a", 2), second);
  // The rebuild covered every resource, and skipped what is not a payload.
  EXPECT_EQ(Rows("p#outline").size(), 1u);
  EXPECT_EQ(Rows("p#outline")[0].ResourceType, "pdf_outline");
  EXPECT_TRUE(Rows("n").empty());

  // A second rebuild changes nothing, and never lowers a stored current revision.
  const auto once = Rows("a");
  ASSERT_TRUE(RebuildResourceHistoryIndexFromFiles());
  EXPECT_EQ(Rows("a"), once);
  EXPECT_EQ(ResourceTypeAndPathForHistory("a").first, "demo");
  SQLite::Database db = OpenDB();
  SQLite::Statement q(db, "SELECT current_revision FROM resources WHERE id = 'a'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 2);
}

TEST_F(HistoryReadTest, OnlyAnIndexWithoutAnyEntryIsRebuiltAndInBatches) {
  NoThrottle();
  ASSERT_TRUE(Record("a", R"({"v":1})"));
  // Payload files without rows: more than one insert batch of them.
  constexpr int kFiles = 600;
  for (int rev = 1; rev <= kFiles; ++rev) Entry("many", rev, "snapshot", Canonical(R"({"n":1})"));

  // Other resources have entries: a miss answers empty without walking the data directory.
  auto miss = ListResourceHistory("nobody");
  ASSERT_TRUE(miss) << miss.error().message;
  EXPECT_TRUE(miss->empty());
  // Still no rows for "many": the miss on "nobody" did not start a rebuild, because the entry of
  // "a" keeps the index from being empty.
  EXPECT_TRUE(Rows("many").empty());

  // This removes the row of "a" as well. With no entry left, the next listing rebuilds for every
  // resource, not just the one asked for.
  EmptyIndex();
  auto listed = ListResourceHistory("many");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(listed->front().HistoryRevision, kFiles);
  EXPECT_EQ(Rows("a").size(), 1u) << "the rebuild covers every resource";
}

TEST_F(HistoryReadTest, AResourceWithoutHistoryListsEmpty) {
  auto listed = ListResourceHistory("nobody");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto read = ReadResourceRevision("nobody", 1);
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsHistoryNotFound(read.error()));
}

TEST_F(HistoryReadTest, TheDeletedStampStaysUntilTheNextEntry) {
  NoThrottle();
  ASSERT_TRUE(Record("d", R"({"v":1})"));
  ASSERT_TRUE(MarkResourceHistoryDeleted("d"));
  // Opens a new connection on each call, so it sees what is committed at that moment. A NULL
  // column becomes the text "NULL", which keeps it apart from a stored stamp.
  auto stamp = [&] {
    SQLite::Database db = OpenDB();
    SQLite::Statement q(db, "SELECT deleted_at FROM resources WHERE id = 'd'");
    EXPECT_TRUE(q.executeStep());
    return q.getColumn(0).isNull() ? std::string("NULL") : q.getColumn(0).getString();
  };
  const std::string at = stamp();
  EXPECT_TRUE(core::ParseRFC3339(at)) << at;
  EXPECT_TRUE(at.ends_with("Z"));
  // Listing and reading still work.
  EXPECT_EQ(Rows("d").size(), 1u);
  EXPECT_TRUE(ReadResourceRevision("d", 1));
  ASSERT_TRUE(Record("d", R"({"v":2})"));
  EXPECT_EQ(stamp(), "NULL");
}

TEST_F(HistoryReadTest, NotFoundErrors) {
  EXPECT_TRUE(IsHistoryNotFound(historyNotExistError()));
  // Wrapping adds context to the message and must keep the kind of the error, or callers that wrap
  // could no longer tell a missing revision from a damaged one.
  EXPECT_TRUE(IsHistoryNotFound(core::Wrap(historyNotExistError(), "read revision")));
  auto missing = ReadFileBytes(data() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsHistoryNotFound(missing.error()));
  EXPECT_FALSE(IsHistoryNotFound(core::MakeError("invalid json", std::string(core::kInvalid))));
}

TEST_F(HistoryReadTest, InferredCurrentFiles) {
  EXPECT_EQ(inferredCurrentResourcePath("settings", "workspace-settings"),
            (data() / "storage" / "workspace-settings.json").string());
  EXPECT_EQ(inferredCurrentResourcePath("mindmap", "m"), (data() / "mindmaps/m/map.json").string());
  EXPECT_EQ(inferredCurrentResourcePath("demo", "r"), (data() / "history/demo/r").string());
  // The id splits at "#": the part before it names the PDF's directory and the part after it names
  // the file, so p#annotations gives pdfs/p/annotations.json.
  EXPECT_EQ(inferredCurrentResourcePath("pdf_annotations", "p#annotations"),
            (data() / "pdfs/p/annotations.json").string());
  EXPECT_EQ(inferredCurrentResourcePath("pdf_page_edit", "p#pageEdit"),
            (data() / "pdfs/p/pageEdit.json").string());
  EXPECT_EQ(inferredCurrentResourcePath("demo", "../x"), "");
}

}  // namespace
}  // namespace tarnwick::filesys
