// Where history files live, how they are named, and how meta.json and pending.json load
// with their fallbacks.
#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "filesys/file_util.h"
#include "resource_history_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;

using testing::HistoryTest;

class HistoryLayoutTest : public HistoryTest {};

// The type picks the directory and the id only fills it in. Settings share one directory whatever
// the id, an unlisted type such as x falls through to history/x/y, and a PDF type names its own
// last directory. For pdf_outline, "  abc#outline \t" is trimmed and cut at the '#', which leaves
// pdfs/abc/history/outline; a bare abc with pdf_properties works as well. Both pdf_annotation and
// pdf_annotations lead to the same directory.
TEST_F(HistoryLayoutTest, DirectoriesByType) {
  struct Case {
    const char* type;
    const char* id;
    const char* dir;
  } cases[] = {
      {"note", "doc-1", "notes/doc-1/history"},
      {"settings", "workspace-settings", "settings/history"},
      {"settings", "anything at all", "settings/history"},
      {"pdf_outline", "  abc#outline \t", "pdfs/abc/history/outline"},
      {"pdf_annotations", "abc#annotations", "pdfs/abc/history/annotations"},
      {"pdf_annotation", "abc", "pdfs/abc/history/annotations"},
      {"pdf_mindmap", "abc#mindmap", "pdfs/abc/history/mindmap"},
      {"pdf_page_edit", "abc#pageEdit", "pdfs/abc/history/pageEdit"},
      {"pdf_properties", "abc", "pdfs/abc/history/properties"},
      {"mindmap", "m1", "mindmaps/m1/history"},
      {"x", "y", "history/x/y"},
  };
  for (const auto& c : cases) {
    auto dir = resourceHistoryDir(c.type, c.id);
    ASSERT_TRUE(dir) << c.type << " " << c.id << ": " << dir.error().message;
    EXPECT_EQ(*dir, data() / c.dir) << c.type << " " << c.id;
  }
  EXPECT_EQ(resourceHistoryMetaPath("note", "d").value(), data() / "notes/d/history/meta.json");
  EXPECT_EQ(resourceHistoryPendingPath("note", "d").value(), data() / "notes/d/history/pending.json");
}

// Mend: ids as given never reach a path unchecked.
TEST_F(HistoryLayoutTest, UnsafeIdsAndForeignDomainWordsAreRefused) {
  // Only PDF ids are trimmed: " doc" is refused for a note. The word after '#' has to agree with
  // the type, so pdf_mindmap with a#outline fails although each half is valid elsewhere. The type
  // is checked like the id, because an unlisted type becomes a directory name itself.
  struct Case {
    const char* type;
    const char* id;
  } cases[] = {{"note", ".."},          {"note", "a/b"},           {"note", " doc"},
               {"note", ""},            {"pdf_outline", "#outline"}, {"pdf_outline", "../a#outline"},
               {"pdf_outline", "a#../../b"}, {"pdf_mindmap", "a#outline"}, {"mindmap", "../m"},
               {"x/y", "z"},            {"..", "z"},               {"x", "y/../../z"},
               {"", "z"}};
  for (const auto& c : cases) {
    auto dir = resourceHistoryDir(c.type, c.id);
    ASSERT_FALSE(dir) << c.type << " " << c.id;
    EXPECT_TRUE(dir.error().Has(core::kInvalid));
    // The relative path is built by a second function, so it has to refuse the same pairs as the
    // directory lookup.
    EXPECT_FALSE(historyEntryRelativePath(c.type, c.id, 1, "snapshot", false));
  }
  // Type and id are valid here, which leaves the kind as the sole reason for the refusal.
  EXPECT_FALSE(historyEntryRelativePath("note", "d", 1, "../x", false)) << "kinds are literal";
}

// Joining trims the PDF's id and adds '#' only when a word follows, so a blank word gives plain
// abc. A blank id gives an empty string rather than "#outline". Going back, the cut is at the
// first '#', then the rest is trimmed: "abc#x#y" gives abc.
TEST_F(HistoryLayoutTest, PDFResourceIDs) {
  EXPECT_EQ(pdfHistoryResourceID("  abc ", "outline"), "abc#outline");
  EXPECT_EQ(pdfHistoryResourceID("abc", " "), "abc");
  EXPECT_EQ(pdfHistoryResourceID(" ", "outline"), "");
  EXPECT_EQ(pdfHistoryBaseResourceID(" abc #outline"), "abc");
  EXPECT_EQ(pdfHistoryBaseResourceID("abc"), "abc");
  EXPECT_EQ(pdfHistoryBaseResourceID("abc#x#y"), "abc");
}

// Six digits is a minimum width, not a limit: 7 becomes 000007, while 1234567 keeps its seven
// digits. Names therefore sort in revision order only up to 999999, and beyond that the parsed
// number has to be compared.
TEST_F(HistoryLayoutTest, EntryFileNames) {
  EXPECT_EQ(historyEntryFileName(7, "patch", false), "000007.patch.json");
  EXPECT_EQ(historyEntryFileName(1234567, "snapshot", false), "1234567.snapshot.json");
  EXPECT_EQ(historyEntryFileName(7, "patch", true), "000007.patch.json.gz");
  EXPECT_EQ(historyEntryRelativePath("note", "d", 12, "patch", false).value(),
            "notes/d/history/000012.patch.json");

  // Parsing accepts more than the writer produces: any number of digits, with or without leading
  // zeros. Revision 0 is itself refused, which lets it mark the rejected names in this table.
  // Nothing may follow .json except a single .gz.
  struct Case {
    const char* name;
    int64_t revision;  // 0: not a payload name
    const char* kind;
    bool compressed;
  } cases[] = {{"000012.patch.json.gz", 12, "patch", true},
               {"1.snapshot.json", 1, "snapshot", false},
               {"0001234567.snapshot.json", 1234567, "snapshot", false},
               {"0.snapshot.json", 0, "", false},
               {"12.snapshot.txt", 0, "", false},
               {"12.backup.json", 0, "", false},
               {"x.patch.json", 0, "", false},
               {"-3.patch.json", 0, "", false},
               {"000001.snapshot.json.tmp.ab12", 0, "", false},
               {"meta.json", 0, "", false},
               {"12.patch.json.gz.gz", 0, "", false}};
  for (const auto& c : cases) {
    auto parsed = parseHistoryEntryFileName(c.name);
    if (c.revision == 0) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->HistoryRevision, c.revision) << c.name;
    EXPECT_EQ(parsed->Kind, c.kind) << c.name;
    EXPECT_EQ(parsed->Compressed, c.compressed) << c.name;
  }
}

// This is the reverse of the directory mapping, but not an exact inverse. A settings path holds no
// id, so workspace-settings comes back whatever id was used to build it, and the annotations
// directory always yields the plural type. PDF ids are put together again with their '#' word. The
// depth must match exactly: an extra directory under a note's history, or history/r without a
// type, gives no result.
TEST_F(HistoryLayoutTest, PayloadPathsMapBackToTheirResources) {
  struct Case {
    const char* path;
    const char* type;  // nullptr: not a payload path
    const char* id;
  } cases[] = {
      {"notes/d1/history/000001.snapshot.json", "note", "d1"},
      {"notes\\d1\\history\\000001.snapshot.json", "note", "d1"},
      {"notes/d1/history/x/000001.snapshot.json", nullptr, nullptr},
      {"settings/history/000003.patch.json", "settings", "workspace-settings"},
      {"mindmaps/m/history/000001.snapshot.json", "mindmap", "m"},
      {"history/demo/r/000001.snapshot.json", "demo", "r"},
      {"history/r/000001.snapshot.json", nullptr, nullptr},
      {"pdfs/p/history/annotations/000001.snapshot.json", "pdf_annotations", "p#annotations"},
      {"pdfs/p/history/outline/000001.snapshot.json", "pdf_outline", "p#outline"},
      {"pdfs/p/history/mindmap/000001.snapshot.json", "pdf_mindmap", "p#mindmap"},
      {"pdfs/p/history/pageEdit/000001.snapshot.json", "pdf_page_edit", "p#pageEdit"},
      {"pdfs/p/history/properties/000001.snapshot.json", "pdf_properties", "p#properties"},
      {"pdfs/p/history/other/000001.snapshot.json", nullptr, nullptr},
      {"000001.snapshot.json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = historyResourceFromRelativePath(c.path);
    // Rejected rows hold null pointers, so they must leave the loop before the comparisons below.
    if (!c.type) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->Type, c.type) << c.path;
    EXPECT_EQ(r->ID, c.id) << c.path;
  }
}

TEST_F(HistoryLayoutTest, MetaLoadsWithFallbacks) {
  // With neither a file nor a row, loading still succeeds: id and type come from the arguments and
  // the counters are zero.
  ResourceHistoryMeta empty = loadResourceHistoryMeta("demo", "none");
  EXPECT_EQ(empty.ID, "none");
  EXPECT_EQ(empty.Type, "demo");
  EXPECT_EQ(empty.CurrentRevision, 0);
  EXPECT_EQ(empty.HistoryRevision, 0);

  const fs::path meta = *resourceHistoryMetaPath("demo", "m");
  // The file leaves out id and type, has a zero history revision and gives updatedAt as a number,
  // so one load exercises three separate fallbacks.
  ASSERT_TRUE(core::AtomicWriteFile(
      meta, R"({"currentRevision":5,"historyRevision":0,"lastSnapshotRevision":3,"updatedAt":7})"));
  ResourceHistoryMeta m = loadResourceHistoryMeta("demo", "m");
  EXPECT_EQ(m.ID, "m");
  EXPECT_EQ(m.CurrentRevision, 5);
  EXPECT_EQ(m.HistoryRevision, 3) << "taken from the last snapshot without entry rows";
  EXPECT_EQ(m.UpdatedAt, "") << "a wrong type leaves only that field empty";

  // Malformed JSON counts as no file at all. The 5 read before is gone because no index row exists
  // yet to supply it.
  ASSERT_TRUE(core::AtomicWriteFile(meta, "{not json"));
  EXPECT_EQ(loadResourceHistoryMeta("demo", "m").CurrentRevision, 0);

  // Zero counters come from the index.
  ASSERT_TRUE(updateResourceCurrentRevision("demo", "m", "", 9, 0, 4, 0, ""));
  // With the file removed, the row is the only source left. It supplies 9 and 4, and the history
  // revision again follows the last snapshot, giving 4.
  fs::remove(meta);
  ResourceHistoryMeta fromIndex = loadResourceHistoryMeta("demo", "m");
  EXPECT_EQ(fromIndex.CurrentRevision, 9);
  EXPECT_EQ(fromIndex.LastSnapshotRevision, 4);
  EXPECT_EQ(fromIndex.HistoryRevision, 4);
}

TEST_F(HistoryLayoutTest, MetaAndPendingFileForms) {
  ResourceHistoryMeta m;
  m.ID = "d";
  m.Type = "note";
  m.CurrentRevision = 3;
  m.HistoryRevision = 2;
  m.LastSnapshotRevision = 1;
  m.PatchCountSinceSnapshot = 1;
  m.UpdatedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(writeResourceHistoryMeta(m));
  // The whole text is compared, so key order, two-space indentation and the missing final newline
  // are all part of the format.
  EXPECT_EQ(tarnwick::testing::ReadFile(*resourceHistoryMetaPath("note", "d")), R"({
  "id": "d",
  "type": "note",
  "currentRevision": 3,
  "historyRevision": 2,
  "lastSnapshotRevision": 1,
  "patchCountSinceSnapshot": 1,
  "updatedAt": "2024-01-01T00:00:00Z"
})");

  // The history directory exists by now, since meta.json was just written there, yet without
  // pending.json there is no value.
  EXPECT_FALSE(loadPendingResourceHistoryPatch("note", "d"));
  ASSERT_TRUE(core::AtomicWriteFile(*resourceHistoryPendingPath("note", "d"),
                                    R"({"dueAt":"x","after":{"a":[1]}})"));
  // As with meta, the missing resource id and type are filled in from the arguments.
  auto p = loadPendingResourceHistoryPatch("note", "d");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ResourceID, "d");
  EXPECT_EQ(p->ResourceType, "note");
  EXPECT_EQ(p->After, core::Json::parse(R"({"a":[1]})"));
  // A truncated pending file reads as no pending patch, whereas a broken meta file still yields a
  // usable zero meta.
  ASSERT_TRUE(core::AtomicWriteFile(*resourceHistoryPendingPath("note", "d"), "{"));
  EXPECT_FALSE(loadPendingResourceHistoryPatch("note", "d"));
}

}  // namespace
}  // namespace tarnwick::filesys
