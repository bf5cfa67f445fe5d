/*
 * Checks two jobs on a data directory: deleting legacy mind-map files, folders and backups, and
 * writing card-note documents back from snapshots. The cleanup carries on past a failed step and
 * still reports the failure, while the restore goes through its list in order and stops at the
 * first failed write. Results are judged by what is left on disk or by reading the documents back.
 */
#include "filesys/note_mindmaps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "fs_fixture.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using testing::DataDirTest;
using testing::Doc;
using testing::Paragraph;
using tarnwick::testing::WriteFile;

class NoteMindmapsTest : public DataDirTest {
 protected:
  // Clearing the variable first keeps an outside setting, or one left by a test that stopped
  // early, from sending the cleanup to another backup folder.
  void SetUp() override {
    ::unsetenv("TARNWICK_BACKUP_DIR");
    DataDirTest::SetUp();
  }
};

TEST_F(NoteMindmapsTest, CleanupRemovesOnlyLegacyData) {
  // A workspace without legacy data: nothing to do, no failure.
  ASSERT_TRUE(CleanupLegacyNoteMindmaps());

  const fs::path backups = data() / "storage" / "backups";
  WriteFile(data() / "storage" / "note-mindmaps.json", "[]");
  WriteFile(data() / "mindmaps" / "m1" / "map.json", "{}");
  // A backup goes when its name has both the note-mindmaps- prefix and the .json ending. The
  // folder named that way goes with its content; the .txt file and the workspace-settings backup
  // each miss one half and stay.
  WriteFile(backups / "note-mindmaps-20240101-000000.000.json", "[]");
  WriteFile(backups / "note-mindmaps-dir.json" / "inner", "x");
  WriteFile(backups / "workspace-settings-20240101-000000.000.json", "{}");
  WriteFile(backups / "note-mindmaps-old.txt", "x");
  WriteFile(data() / "storage" / "notebooks.json", "[]");

  auto st = CleanupLegacyNoteMindmaps();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(data() / "storage" / "note-mindmaps.json"));
  EXPECT_FALSE(fs::exists(data() / "mindmaps"));
  EXPECT_FALSE(fs::exists(backups / "note-mindmaps-20240101-000000.000.json"));
  EXPECT_FALSE(fs::exists(backups / "note-mindmaps-dir.json"));
  EXPECT_TRUE(fs::exists(backups / "workspace-settings-20240101-000000.000.json"));
  EXPECT_TRUE(fs::exists(backups / "note-mindmaps-old.txt"));
  EXPECT_TRUE(fs::exists(data() / "storage" / "notebooks.json"));
}

TEST_F(NoteMindmapsTest, CleanupReportsAFailureButRunsEveryStep) {
  // The backup folder is a file, so it cannot be searched; the other steps still run.
  const fs::path custom = tmp_.path() / "backups-file";
  WriteFile(custom, "not a folder");
  ::setenv("TARNWICK_BACKUP_DIR", custom.c_str(), 1);
  WriteFile(data() / "storage" / "note-mindmaps.json", "[]");
  WriteFile(data() / "mindmaps" / "m1.json", "{}");
  EXPECT_FALSE(CleanupLegacyNoteMindmaps());
  EXPECT_FALSE(fs::exists(data() / "storage" / "note-mindmaps.json"));
  EXPECT_FALSE(fs::exists(data() / "mindmaps"));
  ::unsetenv("TARNWICK_BACKUP_DIR");
}

TEST_F(NoteMindmapsTest, CardNoteDocumentsAreWrittenBack) {
  model::Block noID = Doc("", "From card", {Paragraph("p1", "text")});
  model::Block own = Doc("doc-8", "Own notebook", {});
  own.Properties["notebook"] = "notebook-1";
  model::Block blank = Doc(" ", "Nowhere", {});

  // Ids on the snapshot are trimmed and fill in the document: " doc-7 " is stored as doc-7 in
  // notebook-1. A blank notebook id, as for doc-8, leaves the document's own notebook property in
  // place.
  std::vector<NoteMindmapCardNoteDocumentSnapshot> snapshots = {
      {" doc-7 ", "  notebook-1 ", noID},
      {"", "", blank},  // no id anywhere: skipped
      {"doc-8", "  ", own},
  };
  auto st = restoreNoteMindmapCardNoteDocuments(snapshots);
  ASSERT_TRUE(st) << st.error().text();

  auto seven = ReadDocument("doc-7");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->Properties["title"], "From card");
  EXPECT_EQ(seven->Properties["notebook"], "notebook-1");
  ASSERT_EQ(seven->Children.size(), 1u);
  auto eight = ReadDocument("doc-8");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->Properties["notebook"], "notebook-1");

  // The JSON form the PDF reading state carries.
  auto round = NoteMindmapCardNoteDocumentSnapshotFromJSON(
      core::Json(NoteMindmapCardNoteDocumentSnapshotToJSON({"doc-9", "", *eight})));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->ID, "doc-9");
  // The snapshot's id and the id inside its document are separate values, and the round trip must
  // not merge them.
  EXPECT_EQ(round->Document.ID, "doc-8");
  // An empty notebook id is left out of the JSON instead of being written as an empty string.
  EXPECT_FALSE(NoteMindmapCardNoteDocumentSnapshotToJSON({"doc-9", "", *eight}).contains("notebookId"));
}

TEST_F(NoteMindmapsTest, FirstFailedWriteStopsTheRestore) {
  std::vector<NoteMindmapCardNoteDocumentSnapshot> snapshots = {
      {"ok-1", "", Doc("ok-1", "Fine", {})},
      {"", "", Doc("../escape", "Bad id", {})},
      {"never", "", Doc("never", "Not reached", {})},
  };
  // The second snapshot has no id of its own, so the document's "../escape" is used and refused.
  // There is no rollback: ok-1 stays written.
  EXPECT_FALSE(restoreNoteMindmapCardNoteDocuments(snapshots));
  EXPECT_TRUE(ReadDocument("ok-1"));
  EXPECT_FALSE(ReadDocument("never"));
}

}  // namespace
}  // namespace tarnwick::filesys
