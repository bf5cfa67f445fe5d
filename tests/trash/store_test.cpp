// The trash store on a temporary data directory: the files byte for byte, envelopes,
// the migrations of earlier trash layouts, listing, trashed-tag keys and trashed files.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "core/time_format.h"
#include "trash/records.h"
#include "trash/tags.h"
#include "trash_fixture.h"

namespace tarnwick::trash::testing {
namespace {

// These tests call the trash store directly and then look at what it left on disk: one file per
// entry, one index file that lists them, and a folder of moved files per entry. Many write files
// by hand first, to stand for older layouts, changed snapshots or another writer. Functions whose
// names end in Locked are called with trashMutex held. Trashed-tag keys are derived from the
// entries and kept between calls, so several tests ask for a key both before and after a change.
// The file tests replace the rename call to force the copying path.
constexpr const char* kWhen = "2026-01-02T03:04:05+01:00";

// The index as its file holds it; the file must read as the whole index encoded at once.
TrashIndex WrittenIndex() {
  // Reads the file itself and not a listing, so items still waiting to be written do not show up
  // here, and a caller may hold the trash lock.
  const std::string text = ReadFile(TrashIndexPath());
  auto parsed = core::ParseOrderedJSON(text);
  EXPECT_TRUE(parsed);
  auto index = TrashIndexFromJSON(parsed ? *parsed : core::OrderedJson::object());
  EXPECT_TRUE(index);
  // Decoding and encoding again must give the same bytes, which catches a wrong comma, indent or
  // escape that a parser would let pass.
  EXPECT_EQ(text, core::EncodeJSONIndent(ToJSON(index ? *index : TrashIndex{})));
  return index ? *index : TrashIndex{};
}

TEST_F(TrashTest, TheFirstListingOfNoTrashCreatesAnEmptyIndex) {
  // The folder must be absent at the start, or the listing could not be shown to create it.
  ASSERT_FALSE(fs::exists(TrashDir()));
  // A limit of 0 means the default of 100.
  auto page = ListTrashIndex("", "", "", "", 0, 0);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->Counts, (std::map<std::string, int64_t>{{"all", 0}}));
  EXPECT_EQ(page->Total, 0);
  EXPECT_EQ(page->Offset, 0);
  EXPECT_EQ(page->Limit, 100);
  // The update time differs on each run, so it is replaced by "T" before the comparison.
  EXPECT_EQ(WithoutIndexTime(ReadFile(TrashIndexPath())), "{\n  \"version\": 2,\n  \"updatedAt\": \"T\",\n  \"items\": []\n}");
}

TEST_F(TrashTest, AnAppendWritesTheEntryAndTheIndexByteForByte) {
  // The blanks around id, kind, title, source id and search text are there to be trimmed; the
  // expected files hold none of them.
  TrashEntry e = Entry("  trash-1 ", " tag ", " Alpha ", kWhen, R"({"tag":{"id":"t1","name":"Alpha"}})");
  e.SourceID = " t1 ";
  e.SearchText = " Alpha t1 ";
  auto stored = AppendTrashEntry(e);
  ASSERT_TRUE(stored) << stored.error().message;
  // The bare payload is wrapped in an envelope that repeats the entry's kind, source id and
  // deletion time. In memory it is compact text, in the entry file it is indented along with the
  // rest.
  const std::string envelope =
      R"({"snapshotVersion":1,"kind":"tag","sourceId":"t1","deletedAt":"2026-01-02T03:04:05+01:00",)"
      R"("payload":{"tag":{"id":"t1","name":"Alpha"}}})";
  EXPECT_EQ(stored->ID, "trash-1");
  EXPECT_EQ(stored->Snapshot, envelope);
  EXPECT_EQ(ReadFile(TrashEntryPath("trash-1")), R"({
  "id": "trash-1",
  "kind": "tag",
  "title": "Alpha",
  "sourceId": "t1",
  "deletedAt": "2026-01-02T03:04:05+01:00",
  "searchText": "Alpha t1",
  "snapshot": {
    "snapshotVersion": 1,
    "kind": "tag",
    "sourceId": "t1",
    "deletedAt": "2026-01-02T03:04:05+01:00",
    "payload": {
      "tag": {
        "id": "t1",
        "name": "Alpha"
      }
    }
  }
})");
  EXPECT_EQ(WithoutIndexTime(ReadFile(TrashIndexPath())), R"({
  "version": 2,
  "updatedAt": "T",
  "items": [
    {
      "id": "trash-1",
      "kind": "tag",
      "title": "Alpha",
      "sourceId": "t1",
      "deletedAt": "2026-01-02T03:04:05+01:00",
      "searchText": "Alpha t1"
    }
  ]
})");
  // Reading turns the indented snapshot back into the same compact text that the append returned.
  auto read = GetTrashEntry("trash-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Snapshot, envelope);

  // The same id again: the stored entry comes back and no file changes.
  const auto before = Files();
  // Kind, title and time all differ from the stored entry, so any overwrite would show.
  auto again = AppendTrashEntry(Entry("trash-1", "note", "Other", "2027-01-01T00:00:00Z"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Kind, "tag");
  EXPECT_EQ(again->Title, "Alpha");
  EXPECT_EQ(Files(), before);
}

// The index is put together from the items' kept texts: it must read as the whole index
// encoded at once, and an item changed under the same id must not keep its old text.
TEST_F(TrashTest, TheIndexIsWrittenAsItsWholeEncodingAfterItemsChange) {
  auto written = WrittenIndex;
  // Held for the whole test, because saveTrashIndexLocked leaves the locking to its caller.
  std::lock_guard lock(trashMutex());
  TrashIndex index;
  // The empty index has its own form, "[]" on one line, so it is saved and checked before any item
  // exists.
  ASSERT_TRUE(saveTrashIndexLocked(index));
  EXPECT_TRUE(written().Items.empty());
  for (int i = 0; i < 3; ++i) {
    TrashIndexItem item;
    item.ID = "trash-" + std::to_string(i);
    item.Kind = "note";
    // Quotes, a line break and non-ASCII text must be escaped in the kept text just as in a full
    // encoding.
    item.Title = "\"Quoted\"\n 未命名笔记 " + std::to_string(i);
    item.SourceID = "d" + std::to_string(i);
    item.DeletedAt = "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z";
    index.Items.push_back(item);
  }
  ASSERT_TRUE(saveTrashIndexLocked(index));
  EXPECT_EQ(written().Items.size(), 3u);
  // The index was saved with the old title a moment ago, so a kept text for this id exists and is
  // now stale. The added description also brings in a key the old text lacked.
  index.Items[1].Title = "Renamed";
  index.Items[1].Description = "now with a description";
  ASSERT_TRUE(saveTrashIndexLocked(index));
  TrashIndex read = written();
  ASSERT_EQ(read.Items.size(), 3u);
  EXPECT_EQ(read.Items[1].Title, "Renamed");
  EXPECT_EQ(read.Items[1].Description, "now with a description");
}

// Appends whose index is written later are listed at once, where a stable sort of the
// index with them appended puts them (an id already listed replaced where it stood), and
// the file afterwards reads as the whole index encoded; an index file changed meanwhile
// keeps its items and gets the waiting ones.
TEST_F(TrashTest, AppendsWhoseIndexIsWrittenLaterAreListedInOrderThenWritten) {
  const std::string t1 = "2026-01-01T00:00:00Z", t2 = "2026-01-02T00:00:00Z", t3 = "2026-01-03T00:00:00Z";
  // "a" and "c" share a time, so their order in the list depends on the sort being stable.
  ASSERT_TRUE(AppendTrashEntries({Entry("a", "note", "A", t2), Entry("b", "note", "B", t1), Entry("c", "note", "C", t2)}));
  {
    // "x" is listed without an entry file, as a repair that has not run yet leaves it.
    std::lock_guard lock(trashMutex());
    auto index = loadTrashIndexLocked();
    ASSERT_TRUE(index);
    TrashIndexItem x = trashIndexItemFromEntry(Entry("x", "note", "X old", t3));
    // Added at the end of the index, yet it has the newest time, so the listing puts it first.
    index->Items.push_back(x);
    ASSERT_TRUE(saveTrashIndexLocked(*index));
  }
  // Lists ids in page order and marks "x" with an apostrophe once its new title is the one listed,
  // which tells the replaced item from the old one.
  auto listed = [] {
    std::vector<std::string> out;
    auto page = ListTrashIndex("", "", "", "", 0, 500);
    EXPECT_TRUE(page);
    if (page) {
      for (const TrashIndexItem& i : page->Items) out.push_back(i.ID + (i.Title == "X new" ? "'" : ""));
    }
    return out;
  };
  // The ids in the order the file holds them, to compare with what listed() reports.
  auto file = [] {
    std::vector<std::string> ids;
    for (const TrashIndexItem& i : WrittenIndex().Items) ids.push_back(i.ID);
    return ids;
  };
  const std::vector<std::string> before = {"x", "a", "c", "b"};
  ASSERT_EQ(listed(), before);
  {
    // While this object lives, appends leave the index file for later. Write() writes what is
    // waiting, and leaving the scope writes whatever has come since.
    TrashIndexWriteLater later;
    ASSERT_TRUE(AppendTrashEntries({Entry("d", "note", "D", t1), Entry("e", "note", "E", t3), Entry("f", "note", "F", t2)}));
    ASSERT_TRUE(AppendTrashEntries({Entry("g", "note", "G", t2)}));
    // By time: x and e at t3, then a, c, f and g at t2, then b and d at t1. Within one time, items
    // already listed come before those appended later.
    const std::vector<std::string> sorted = {"x", "e", "a", "c", "f", "g", "b", "d"};
    EXPECT_EQ(listed(), sorted);
    // The new "x" is dated t1 and so leaves the top. It takes the old one's place before sorting,
    // which puts it ahead of b and d, not after them.
    ASSERT_TRUE(AppendTrashEntries({Entry("x", "note", "X new", t1)}));
    const std::vector<std::string> replaced = {"e", "a", "c", "f", "g", "x'", "b", "d"};
    EXPECT_EQ(listed(), replaced);
    ASSERT_TRUE(later.Write());
    // The waiting items reach the file in the order the listing already showed; ids here carry no
    // mark.
    EXPECT_EQ(file(), (std::vector<std::string>{"e", "a", "c", "f", "g", "x", "b", "d"}));

    // Another writer replaces the file while "h" waits: both are kept.
    ASSERT_TRUE(AppendTrashEntries({Entry("h", "note", "H", t3)}));
    // The new file knows only "z", so the items listed before are gone. The waiting "h" is newer
    // (t3 against t2) and comes first.
    WriteFile(TrashIndexPath(), R"({"version":2,"items":[{"id":"z","kind":"tag","deletedAt":")" + t2 + R"("}]})");
    EXPECT_EQ(listed(), (std::vector<std::string>{"h", "z"}));
  }
  // Nothing called Write() after "h" was appended, so the end of the scope must have written it.
  EXPECT_EQ(file(), (std::vector<std::string>{"h", "z"}));
}

TEST_F(TrashTest, AnAppendFillsTheIdAndTheDeletionTime) {
  // Both the id and the deletion time are empty, so the store has to supply them.
  auto stored = AppendTrashEntry(Entry("", "note", "N", ""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ID.starts_with("trash-")) << stored->ID;
  // The generated id is "trash-", a time of 14 digits, a dash and seven more characters, 28 in
  // all. The tail varies, so only the length is compared.
  EXPECT_EQ(stored->ID.size(), std::string("trash-20260102030405-abcdefg").size());
  EXPECT_TRUE(core::ParseRFC3339(stored->DeletedAt)) << stored->DeletedAt;
  EXPECT_EQ(stored->DeletedAt.find('.'), std::string::npos) << "whole seconds: " << stored->DeletedAt;
  EXPECT_TRUE(fs::exists(TrashEntryPath(stored->ID)));
}

TEST_F(TrashTest, StoredEnvelopesAreNormalisedWhenRead) {
  struct Case {
    const char* name;
    const char* snapshot;  // as it lies in the entry file
    const char* read;      // the entry's snapshot once loaded
  };
  // The entry supplies what an envelope lacks: version 0 becomes 1, and the source id "src-e" and
  // the time are filled in. In the bare payload case the inner version 2 and kind "x" are treated
  // as data and stay inside the payload.
  const Case cases[] = {
      {"version 0 and no kind take 1 and the entry's kind", R"({"snapshotVersion":0,"payload":{"a":1}})",
       R"({"snapshotVersion":1,"kind":"note","sourceId":"src-e","deletedAt":"2026-01-02T03:04:05+01:00","payload":{"a":1}})"},
      {"a kind without migrator passes unchanged",
       R"({"snapshotVersion":3,"kind":"later","appVersion":"9","sourceId":"x","sourceRevision":4,"deletedAt":"d","dependencies":[{"kind":"tag","id":"t"}],"payload":[1]})",
       R"({"snapshotVersion":3,"kind":"later","appVersion":"9","sourceId":"x","sourceRevision":4,"deletedAt":"d","dependencies":[{"kind":"tag","id":"t"}],"payload":[1]})"},
      {"no payload key: the whole is a bare payload", R"({"snapshotVersion":2,"kind":"x"})",
       R"({"snapshotVersion":1,"kind":"note","sourceId":"src-e","deletedAt":"2026-01-02T03:04:05+01:00","payload":{"snapshotVersion":2,"kind":"x"}})"},
      {"keys in another letter case", R"({"SnapshotVersion":1,"Kind":"note","PAYLOAD":{"b":2}})",
       R"({"snapshotVersion":1,"kind":"note","sourceId":"src-e","deletedAt":"2026-01-02T03:04:05+01:00","payload":{"b":2}})"},
  };
  for (const Case& c : cases) {
    // A valid entry is stored first, then only its snapshot is swapped on disk, so the index and
    // the other fields stay as the store wrote them.
    ASSERT_TRUE(AppendTrashEntry(Entry("e", "note", "N", kWhen)));
    core::OrderedJson file = *core::ParseOrderedJSON(ReadFile(TrashEntryPath("e")));
    file["snapshot"] = *core::ParseOrderedJSON(c.snapshot);
    WriteFile(TrashEntryPath("e"), file.dump());
    auto read = GetTrashEntry("e");
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->Snapshot, c.read) << c.name;
    // Needed before the next round: an append under an id that still exists returns the old entry
    // and writes nothing.
    ASSERT_TRUE(RemoveTrashEntries({"e"}));
  }
}

TEST_F(TrashTest, TheLegacyTrashFileIsMigratedOnce) {
  fs::create_directories(TrashDir());
  WriteFile(TrashFilePath(), R"([
    {"id": " keep ", "kind": "tag", "title": "T", "sourceId": "t1", "deletedAt": "2025-01-01T00:00:00Z",
     "snapshot": {"tag": {"id": "t1", "name": "T"}}},
    {"kind": "note", "title": "N", "sourceId": "d1", "deletedAt": "2025-02-01T00:00:00Z", "snapshot": {"document": {}}}
  ])");
  // No index exists yet, so this first listing runs the migration.
  auto entries = ListTrashEntries();
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  // The entry without an id gets a generated one. It was deleted in February, the other in
  // January, so it is listed first.
  EXPECT_TRUE((*entries)[0].ID.starts_with("trash-"));
  EXPECT_EQ((*entries)[0].Kind, "note");
  EXPECT_EQ((*entries)[1].ID, " keep ") << "legacy fields are not trimmed";
  // The old snapshot was the bare payload; it is now wrapped like that of a fresh append.
  EXPECT_EQ((*entries)[1].Snapshot,
            R"({"snapshotVersion":1,"kind":"tag","sourceId":"t1","deletedAt":"2025-01-01T00:00:00Z","payload":{"tag":{"id":"t1","name":"T"}}})");
  EXPECT_FALSE(fs::exists(TrashFilePath()));
  EXPECT_TRUE(fs::exists(TrashDir() / "trash.json.migrated"));

  // A second file of that name is never read: the index exists.
  WriteFile(TrashFilePath(), R"([{"id": "late", "kind": "tag", "snapshot": {}}])");
  // Still two, not three: "late" stays in its file and gets no entry.
  ASSERT_EQ(ListTrashEntries()->size(), 2u);
  EXPECT_TRUE(fs::exists(TrashFilePath()));
  EXPECT_FALSE(fs::exists(TrashEntryPath("late")));
}

TEST_F(TrashTest, ALegacyTrashFileThatDoesNotParseFailsAndWritesNothing) {
  fs::create_directories(TrashDir());
  WriteFile(TrashFilePath(), "[{");
  // The failure must not leave an empty index behind, as the older file would then be skipped from
  // now on and its entries would be lost.
  EXPECT_FALSE(ListTrashIndex("", "", "", "", 0, 0));
  EXPECT_FALSE(fs::exists(TrashIndexPath()));
  EXPECT_TRUE(fs::exists(TrashFilePath()));
}

// The layout of earlier versions: "entries.json" listing entries whose files hold the bare
// payload, tags as the bare record, originals beside each other in "files".
TEST_F(TrashTest, EntriesOfTheEarlierLayoutAreCarriedOverWithNothingLost) {
  fs::create_directories(TrashEntriesDir());
  fs::create_directories(TrashResourceDir());
  const std::string listed = R"([
    {"id": "n1", "kind": "note", "sourceId": "d1", "title": "Note", "searchText": "Note d1", "deletedAt": "2025-01-01T00:00:01+08:00"},
    {"id": "g1", "kind": "tag", "sourceId": "t1", "title": "Alpha", "searchText": "Alpha t1", "deletedAt": "2025-01-01T00:00:02+08:00"},
    {"id": "r1", "kind": "resource", "sourceId": "p1", "title": "Paper", "searchText": "Paper p1", "deletedAt": "2025-01-01T00:00:03+08:00"},
    {"id": "f1", "kind": "folder", "sourceId": "fo1", "title": "Box", "searchText": "Box fo1", "deletedAt": "2025-01-01T00:00:04+08:00"}
  ])";
  WriteFile(TrashDir() / "entries.json", listed);
  // Writes one entry file around a bare snapshot. The seconds follow the id (n1 is 1, g1 is 2, r1
  // is 3, f1 is 4), so each file has the same deletion time as its line in the list.
  auto entryFile = [&](const std::string& id, const std::string& kind, const std::string& snapshot) {
    WriteFile(TrashEntryPath(id), R"({"id":")" + id + R"(","kind":")" + kind +
                                      R"(","sourceId":"s","title":"t","searchText":"t s","deletedAt":"2025-01-01T00:00:0)" +
                                      std::to_string(id == "n1" ? 1 : id == "g1" ? 2 : id == "r1" ? 3 : 4) +
                                      R"(+08:00","snapshot":)" + snapshot + "}");
  };
  entryFile("n1", "note", R"({"notebookId":"nb","document":{"id":"d1","type":"doc","children":[{"id":"b"}]}})");
  entryFile("g1", "tag", R"({"id":"t1","name":"Alpha","color":"red"})");
  entryFile("r1", "resource",
            R"({"resource":{"id":"p1","kind":"pdf","fileName":"p1-paper.pdf"},"mindmaps":[],"fileMoved":true})");
  entryFile("f1", "folder", R"({"folder":{"id":"fo1","name":"Box"},"mode":"folder","resourceIds":["p2"],"folderIds":["fo2"]})");
  // In this layout the entry id is a prefix of the file name, "r1-" before "p1-paper.pdf"; the
  // migration turns that prefix into a folder.
  WriteFile(TrashResourceDir() / "r1-p1-paper.pdf", "%PDF original");

  auto entries = ListTrashEntries();
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 4u);
  // Keyed by id, so the checks below do not depend on the order of the listing.
  std::map<std::string, core::Json> payloads;
  for (const TrashEntry& e : *entries) {
    core::Json p;
    ASSERT_TRUE(DecodeTrashSnapshot(e, p)) << e.ID;
    payloads[e.ID] = p;
  }
  EXPECT_EQ(payloads["n1"]["document"]["children"][0]["id"], "b");
  EXPECT_EQ(payloads["n1"]["notebookId"], "nb");
  // A bare tag record is moved under a "tag" key, with its colour kept.
  EXPECT_EQ(payloads["g1"], core::Json::parse(R"({"tag":{"id":"t1","name":"Alpha","color":"red"}})"));
  // The payload names the file relative to the "files" folder, and the old "fileMoved" flag is
  // dropped.
  EXPECT_EQ(payloads["r1"]["trashFileName"], "r1/p1-paper.pdf");
  EXPECT_FALSE(payloads["r1"].contains("fileMoved"));
  EXPECT_EQ(ReadFile(TrashResourceDir() / "r1" / "p1-paper.pdf"), "%PDF original");
  EXPECT_FALSE(fs::exists(TrashResourceDir() / "r1-p1-paper.pdf"));
  // "folderIds" becomes "childFolderIds" and "mode" goes away; the resource ids stay as they were.
  EXPECT_EQ(payloads["f1"], core::Json::parse(R"({"folder":{"id":"fo1","name":"Box"},"resourceIds":["p2"],"childFolderIds":["fo2"]})"));
  EXPECT_FALSE(fs::exists(TrashDir() / "entries.json"));
  // The old list is renamed and not rewritten, so its bytes are unchanged.
  EXPECT_EQ(ReadFile(TrashDir() / "entries.json.migrated"), listed);

  auto tags = ListTrashedTags();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].Color, "red");
  // The leading "#" and the letter case do not matter, so "#alpha" finds "Alpha".
  EXPECT_TRUE(IsTagTrashed("#alpha"));
}

// Six items: three notes, two tags, one "Note" (another kind by letter case).
class ListingTest : public TrashTest {
 protected:
  // The entries are one second apart in letter order, so newest first reads f to a. A failed
  // append here is fatal, and the test body is then skipped.
  void SetUp() override {
    TrashTest::SetUp();
    for (const auto& [id, kind, title, at] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"a", "note", "Banana", "2025-01-01T00:00:01Z"},
             {"b", "tag", "apple", "2025-01-01T00:00:02Z"},
             {"c", "note", "Cherry pie", "2025-01-01T00:00:03Z"},
             {"d", "Note", "Apple", "2025-01-01T00:00:04Z"},
             {"e", "tag", "Date", "2025-01-01T00:00:05Z"},
             {"f", "note", "Elder", "2025-01-01T00:00:06Z"}}) {
      TrashEntry e = Entry(id, kind, title, at);
      e.Description = id == "c" ? "Baked GOODS" : "";
      ASSERT_TRUE(AppendTrashEntry(e));
    }
  }
};

TEST_F(ListingTest, FiltersSortsAndPages) {
  struct Case {
    const char* name;
    const char *kind, *q, *sort, *dir;
    int64_t offset, limit;
    std::vector<std::string> ids;
    // What the page reports back: the number of matches before paging, and the offset and limit
    // really used.
    int64_t total, used_offset, used_limit;
  };
  // Titles sort by bytes, so all capitals come before "apple" and b is last. Sort keys are
  // case-sensitive, unlike the direction: "Title" is unknown and falls back to time. Offsets below
  // 0 become 0 and limits above 500 become 500, but an offset past the end is reported as given,
  // with an empty page.
  const Case cases[] = {
      {"defaults: newest first", "", "", "", "", 0, 0, {"f", "e", "d", "c", "b", "a"}, 6, 0, 100},
      {"the kind all", " all ", "", "", "", 0, 0, {"f", "e", "d", "c", "b", "a"}, 6, 0, 100},
      {"the kind exactly", "note", "", "", "", 0, 0, {"f", "c", "a"}, 3, 0, 100},
      {"the kind in another letter case", "NOTE", "", "", "", 0, 0, {}, 0, 0, 100},
      {"a query in the description, any case", "", " goods ", "", "", 0, 0, {"c"}, 1, 0, 100},
      {"a query in the title", "", "APPLE", "", "", 0, 0, {"d", "b"}, 2, 0, 100},
      {"a query in the kind", "", "tag", "", "", 0, 0, {"e", "b"}, 2, 0, 100},
      {"by title, ascending", "", "", "title", " ASC ", 0, 0, {"d", "a", "c", "e", "f", "b"}, 6, 0, 100},
      {"by title written with a capital: by time", "", "", "Title", "asc", 0, 0, {"a", "b", "c", "d", "e", "f"}, 6, 0, 100},
      {"by kind, descending, equal kinds newest first", "", "", "kind", "", 0, 0, {"e", "b", "f", "c", "a", "d"}, 6, 0, 100},
      {"a page", "", "", "", "", 1, 2, {"e", "d"}, 6, 1, 2},
      {"the last page is short", "", "", "", "", 5, 2, {"a"}, 6, 5, 2},
      {"an offset below 0", "", "", "", "", -3, 1, {"f"}, 6, 0, 1},
      {"an offset beyond the total", "", "", "", "", 9, 0, {}, 6, 9, 100},
      {"a limit above 500", "", "", "", "", 0, 1000, {"f", "e", "d", "c", "b", "a"}, 6, 0, 500},
  };
  for (const Case& c : cases) {
    auto page = ListTrashIndex(c.kind, c.q, c.sort, c.dir, c.offset, c.limit);
    ASSERT_TRUE(page) << c.name;
    std::vector<std::string> ids;
    for (const TrashIndexItem& i : page->Items) ids.push_back(i.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(page->Total, c.total) << c.name;
    EXPECT_EQ(page->Offset, c.used_offset) << c.name;
    EXPECT_EQ(page->Limit, c.used_limit) << c.name;
    // The same for each case, because counts are taken over the whole index and not over the
    // filtered items. "Note" and "note" are counted apart.
    EXPECT_EQ(page->Counts, (std::map<std::string, int64_t>{{"all", 6}, {"note", 3}, {"tag", 2}, {"Note", 1}}))
        << c.name;
  }
}

TEST_F(ListingTest, RemovingTakesEntriesAndIndexItemsButNotFileFolders) {
  fs::create_directories(TrashEntryResourceDir("a"));
  // Ids are trimmed; blank, unknown and repeated ones are passed over without an error.
  ASSERT_TRUE(RemoveTrashEntries({" a ", "", "missing", "a"}));
  EXPECT_FALSE(fs::exists(TrashEntryPath("a")));
  EXPECT_TRUE(fs::exists(TrashEntryResourceDir("a")));
  EXPECT_EQ(ListTrashIndex("", "", "", "", 0, 0)->Total, 5);
  // The result follows the order asked for: " c" and "c" are the same entry and come back once,
  // the removed "a" and the blank id are left out, and "b" is last.
  auto got = GetTrashEntries({" c", "a", "c", "", "b"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "c");
  EXPECT_EQ((*got)[1].ID, "b");
  // A single read reports the missing entry as an error, where the read of several leaves it out.
  EXPECT_TRUE(GetTrashEntry("a").error().Has(core::kNotExist));
}

TEST_F(TrashTest, TagKeysFollowEveryWriteOfTheIndex) {
  struct KeyCase {
    const char *in, *out;
  };
  // Blanks are trimmed, one leading "#" is taken off, the rest is trimmed again and lower-cased.
  // So "##Two" keeps its second "#", and both the wide space U+3000 and the letter Ä are handled.
  for (const KeyCase& c : std::initializer_list<KeyCase>{
           {"  #Work ", "work"}, {"##Two", "#two"}, {"#", ""}, {"# Spaced ", "spaced"}, {"\u3000ÄRGER", "ärger"}}) {
    EXPECT_EQ(normalizeTagTrashKey(c.in), c.out) << c.in;
  }
  EXPECT_FALSE(IsTagTrashed("work"));  // builds and keeps the (empty) key set
  ASSERT_TRUE(AppendTrashEntry(Entry("g", "tag", "Title Key", kWhen, R"({"tag":{"id":"t-id","name":"#Work"}})")));
  // One trashed tag answers to four keys: the name and the id in its payload, its title and its
  // source id.
  for (const char* name : {"WORK", "t-id", "title key", "src-g"}) EXPECT_TRUE(IsTagTrashed(name)) << name;
  // "#" normalises to an empty key, and that matches no tag.
  EXPECT_FALSE(IsTagTrashed("#"));
  ASSERT_TRUE(RemoveTrashEntries({"g"}));
  EXPECT_FALSE(IsTagTrashed("work"));

  // A rebuilt index (the check's repair) drops the keys too.
  ASSERT_TRUE(AppendTrashEntry(Entry("h", "tag", "Other", kWhen, R"({"tag":{"id":"x","name":"Other"}})")));
  // Makes sure the key is present before the index is replaced; otherwise the last check would
  // prove nothing.
  ASSERT_TRUE(IsTagTrashed("other"));
  fs::remove(TrashEntryPath("h"));
  {
    // The block ends the lock before IsTagTrashed is called below.
    std::lock_guard lock(trashMutex());
    ASSERT_TRUE(saveTrashIndexLocked(TrashIndex{}));
  }
  EXPECT_FALSE(IsTagTrashed("other"));
}

TEST_F(TrashTest, TagKeysAreThoseOfTheCurrentDataDirectory) {
  ASSERT_TRUE(AppendTrashEntry(Entry("g", "tag", "Work", kWhen, R"({"tag":{"id":"w","name":"Work"}})")));
  // This call builds the key set for the first directory, the one that must not answer after the
  // switch.
  ASSERT_TRUE(IsTagTrashed("work"));
  filesys::SetDataDirForTest(tmp_.path() / "other");
  filesys::InitDataDir();
  EXPECT_FALSE(IsTagTrashed("work")) << "keys of another trash folder";
}

// Appends, removals, listings and tag tests from several threads: every index write is a
// read-modify-write under the one lock, so none is lost, and readers see whole indexes.
TEST_F(TrashTest, ConcurrentAppendsAndRemovalsLoseNoIndexItem) {
  // 80 entries are appended in all. Those with an odd number are removed again, which leaves 40.
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::future<std::string>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // The threads return a text and do not assert; the main thread checks it, and an empty
        // text means success.
        if (!AppendTrashEntry(Entry(id, "tag", id, kWhen, R"({"tag":{"id":")" + id + R"("}})"))) return "append " + id;
        // Every other entry goes again, so that removals race the appends too.
        if (i % 2 == 1 && !RemoveTrashEntries({id})) return "remove " + id;
      }
      return std::string();
    }));
  }
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      auto page = ListTrashIndex("", "", "", "", 0, 500);
      // Without a filter the total must equal the "all" count; a difference would mean the page
      // was put together from two states of the index.
      if (!page || page->Counts["all"] != page->Total) return std::string("listing");
      (void)IsTagTrashed("t0-0");
    }
    return std::string();
  });
  for (auto& w : writers) {
    // A limited wait reports a deadlock as a failure, where get() alone would block.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a writer hangs";
    EXPECT_EQ(w.get(), "");
  }
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the reader hangs";
  EXPECT_EQ(reader.get(), "");
  auto page = ListTrashIndex("", "", "", "", 0, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, kThreads * kEach / 2);
  // The index and the entry files must agree, so each listed id must also be readable.
  for (const TrashIndexItem& item : page->Items) EXPECT_TRUE(GetTrashEntry(item.ID)) << item.ID;
  // 18 is even and stays; 19 is odd and was removed by its own thread.
  EXPECT_TRUE(IsTagTrashed("t3-18"));
  EXPECT_FALSE(IsTagTrashed("t3-19"));
}

TEST_F(TrashTest, TrashFileNamesResolveInsideTheFilesFolder) {
  struct Case {
    const char* name;
    // Empty when the name leaves no usable part and must be refused.
    std::optional<fs::path> path;  // relative to "files"
  };
  // Backslashes separate like slashes, each part is trimmed, and "." and ".." are dropped rather
  // than followed, so "../e2/../x.pdf" gives e2/x.pdf. At most two parts are kept: the first name
  // loses "extra.pdf" and ends at "dir".
  const Case cases[] = {
      {"e1\\dir\\extra.pdf", fs::path("e1") / "dir"},
      {"../e2/../x.pdf", fs::path("e2") / "x.pdf"},
      {" e3 / a.pdf ", fs::path("e3") / "a.pdf"},
      {"only.pdf", fs::path("only.pdf")},
      {".", std::nullopt},
      {"  ", std::nullopt},
      {"/../", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolveTrashFilePath(c.name);
    if (!c.path) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, TrashResourceDir() / *c.path) << c.name;
    }
  }
}

TEST_F(TrashTest, FilesMoveInAndOutOfTheirEntryFolder) {
  // The blank in the name is deliberate, as the stored name may not keep it.
  const fs::path src = data() / "resources" / "pdf" / "p1-a b.pdf";
  WriteFile(src, "bytes");
  auto blank = SaveTrashResourceFile(src.string(), " ", "x.pdf");
  // A blank entry id counts as success with an empty name, so a caller has to look at the name to
  // know whether a file was moved.
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  EXPECT_TRUE(fs::exists(src)) << "a blank entry id moves nothing";

  auto name = SaveTrashResourceFile(src.string(), "e1", "p1-a b.pdf");
  ASSERT_TRUE(name) << name.error().message;
  // The name is relative to the "files" folder, with the blank replaced by an underscore. It is
  // the form that the exists and restore calls take.
  EXPECT_EQ(*name, "e1/p1-a_b.pdf");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(TrashResourceFileExists(*name));
  // The target is given in full, so the file gets its old name back, blank included.
  ASSERT_TRUE(RestoreTrashResourceFile(*name, src));
  EXPECT_EQ(ReadFile(src), "bytes");
  EXPECT_FALSE(fs::exists(TrashEntryResourceDir("e1"))) << "the emptied folder goes";
  // A source that does not exist is an error, unlike the blank entry id above.
  EXPECT_FALSE(SaveTrashResourceFile((data() / "gone.pdf").string(), "e1", "gone.pdf"));
}

TEST_F(TrashTest, AMoveAcrossFileSystemsFallsBackToTheVerifiedCopy) {
  const fs::path src = data() / "resources" / "pdf" / "p.pdf";
  WriteFile(src, "original bytes");
  int refusal = EXDEV;
  // Makes each rename fail with the current value of refusal. It is captured by reference, so the
  // test can switch the error later without setting the function again.
  SetTrashRenameForTest([&](const char*, const char*) {
    errno = refusal;
    return -1;
  });
  auto name = SaveTrashResourceFile(src.string(), "e1", "p.pdf");
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(ReadFile(TrashResourceDir() / "e1" / "p.pdf"), "original bytes");
  EXPECT_FALSE(fs::exists(src));
  // The way back meets the same refusal and has to copy as well.
  ASSERT_TRUE(RestoreTrashResourceFile(*name, src));
  EXPECT_EQ(ReadFile(src), "original bytes");

  // Any other refusal is no reason to copy: the file stays where it is.
  refusal = EACCES;
  // EACCES is passed on as a failure; only EXDEV, which means that source and target are on
  // different file systems, leads to the copy.
  EXPECT_FALSE(SaveTrashResourceFile(src.string(), "e2", "p.pdf"));
  EXPECT_EQ(ReadFile(src), "original bytes");
  EXPECT_FALSE(fs::exists(TrashResourceDir() / "e2" / "p.pdf"));
}

TEST_F(TrashTest, TheVerifiedCopyRefusesAFileThatChangedDuringTheCopy) {
  const fs::path src = data() / "resources" / "pdf" / "p.pdf";
  WriteFile(src, "original bytes");
  // EXDEV forces the copying path, the only one in which the hook below can matter.
  SetTrashRenameForTest([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  // Rewrites the source while the copy is under way, so the hashes of source and copy no longer
  // agree.
  SetTrashCopyHookForTest([](const fs::path& from) { WriteFile(from, "changed bytes"); });
  auto name = SaveTrashResourceFile(src.string(), "e1", "p.pdf");
  // Removing the source after such a copy would lose its newer content, so the move has to fail as
  // a whole.
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "trash file hash mismatch");
  EXPECT_FALSE(fs::exists(TrashResourceDir() / "e1" / "p.pdf")) << "no copy is left";
  EXPECT_EQ(ReadFile(src), "changed bytes") << "the source stays";
}

}  // namespace
}  // namespace tarnwick::trash::testing
