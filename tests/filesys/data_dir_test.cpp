/*
 * Checks how the data folder is chosen and filled with its base folders, how a configured folder
 * is scored and normalized, and which document and notebook IDs are accepted. The resolution tests
 * lay out marker files in a temp folder, set the environment, call InitDataDir and then compare
 * DataDir. The chosen folder outlives a single test, so the fixture clears it before and after
 * each one.
 */
#include "filesys/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "filesys/safe_id.h"
#include "filesys/storage_locations.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::filesys {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

using tarnwick::testing::ScopedEnv;

class DataDirResolution : public ::testing::Test {
 protected:
  // An empty path means not set. InitDataDir keeps a folder that is already set, so one left by
  // another test would hide the lookup being checked.
  void SetUp() override { SetDataDirForTest({}); }
  void TearDown() override { SetDataDirForTest({}); }
  TempDir tmp_;
};

TEST_F(DataDirResolution, EnvironmentWinsAndTakesTheDataSubfolder) {
  // The chosen folder has no markers; its "data" subfolder has a notes entry.
  WriteFile(tmp_ / "choice/data/notes/x/document.json", "{}");
  // This folder has a marker too and is named in the location file, so the environment can win
  // here only by precedence.
  WriteFile(tmp_ / "file-choice/storage/notebooks.json", "[]");
  WriteFile(tmp_ / "locations.json",
            R"({"noteDirectory":")" + (tmp_ / "file-choice").string() + R"(","backupDirectory":""})");
  ScopedEnv cfg("TARNWICK_STORAGE_CONFIG_FILE", (tmp_ / "locations.json").string());
  // The blanks around the value must be trimmed for the result to equal the path expected below.
  ScopedEnv env("TARNWICK_DATA_DIR", "  " + (tmp_ / "choice/").string() + " ");
  InitDataDir();
  EXPECT_EQ(DataDir(), tmp_ / "choice/data");
  for (std::string_view f : kBaseFolders) EXPECT_TRUE(fs::is_directory(DataDir() / f)) << f;
}

TEST_F(DataDirResolution, LocationFileWhenNoEnvironment) {
  WriteFile(tmp_ / "file-choice/storage/workspace-settings.json", "{}");
  WriteFile(tmp_ / "locations.json",
            R"({"noteDirectory":")" + (tmp_ / "file-choice").string() + R"("})");
  ScopedEnv cfg("TARNWICK_STORAGE_CONFIG_FILE", (tmp_ / "locations.json").string());
  ScopedEnv env("TARNWICK_DATA_DIR", std::nullopt);
  InitDataDir();
  EXPECT_EQ(DataDir(), tmp_ / "file-choice");
}

TEST_F(DataDirResolution, DefaultIsRelativeDataWithoutTheMarkerRule) {
  ScopedEnv cfg("TARNWICK_STORAGE_CONFIG_FILE", std::nullopt);
  // A value of blanks alone counts as unset, so the default applies.
  ScopedEnv env("TARNWICK_DATA_DIR", "   ");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  // A "data/data" with markers is not taken for the default.
  WriteFile(tmp_ / "data/data/storage/notebooks.json", "[]");
  InitDataDir();
  // The default is a relative path, so once the working directory is restored the base folders
  // must be looked up through tmp_.
  fs::current_path(cwd);
  EXPECT_EQ(DataDir(), fs::path("data"));
  for (std::string_view f : kBaseFolders) {
    EXPECT_TRUE(fs::is_directory(tmp_ / "data" / f)) << f;
  }
}

TEST_F(DataDirResolution, AlreadySetStaysAndUnreadableLocationFileIsIgnored) {
  WriteFile(tmp_ / "locations.json", "{not json");
  ScopedEnv cfg("TARNWICK_STORAGE_CONFIG_FILE", (tmp_ / "locations.json").string());
  EXPECT_EQ(ReadStorageLocationConfig().NoteDirectory, "");
  SetDataDirForTest(tmp_ / "fixed");
  ScopedEnv env("TARNWICK_DATA_DIR", (tmp_ / "other").string());
  // The path stays as it was set, yet the base folders are still created under it.
  InitDataDir();
  EXPECT_EQ(DataDir(), tmp_ / "fixed");
  EXPECT_TRUE(fs::is_directory(tmp_ / "fixed/tags"));
}

TEST(StorageLocations, MarkerScoreAndResolution) {
  TempDir tmp;
  EXPECT_EQ(workspaceDirectoryMarkerScore(""), 0);
  EXPECT_EQ(workspaceDirectoryMarkerScore((tmp / "missing").string()), 0);
  fs::create_directories(tmp / "w/notes");  // an empty folder scores nothing
  EXPECT_EQ(workspaceDirectoryMarkerScore((tmp / "w").string()), 0);
  WriteFile(tmp / "w/notes/a", "");
  WriteFile(tmp / "w/tags/tags.json", "[]");
  fs::create_directories(tmp / "w/indexes/workspace.db");  // a folder is not the file
  EXPECT_EQ(workspaceDirectoryMarkerScore((tmp / "w").string()), 3);

  fs::create_directories(tmp / "empty/data");
  // A "data" subfolder without markers is not enough to move the choice down into it.
  EXPECT_EQ(ResolveStorageNoteDirectory((tmp / "empty").string()), (tmp / "empty").string());
  EXPECT_EQ(ResolveStorageNoteDirectory(""), "");
  EXPECT_EQ(normalizeStorageDirectory(" /a/b/../c/ "), "/a/c");
  EXPECT_EQ(normalizeStorageDirectory("rel"), (fs::current_path() / "rel").string());
}

TEST(SafeIDs, Table) {
  for (const char* id : {"a", "A9", "notebook-1", "x_y-z", "20240101120000-abcdefg"}) {
    EXPECT_TRUE(IsSafeDocumentID(id)) << id;
  }
  // Letters and digits may come first, but "-" and "_" only after them: "x_y-z" passes while "_a"
  // fails.
  for (const char* id : {"", "a.b", "a/b", "a\\b", "a:b", "a b", "-a", "_a", "é", ".."}) {
    EXPECT_FALSE(IsSafeDocumentID(id)) << id;
  }
  // These are well-formed IDs refused as reserved names, whatever their case. The whole name must
  // match, so "storage2" below is allowed.
  for (const char* id : {"storage", "Notes", "PDF-OCR", "settings", "trash"}) {
    EXPECT_FALSE(IsSafeNotebookID(id)) << id;
  }
  EXPECT_TRUE(IsSafeNotebookID("notebook-1"));
  EXPECT_TRUE(IsSafeNotebookID("imports"));
  EXPECT_TRUE(IsSafeNotebookID("storage2"));
}

}  // namespace
}  // namespace tarnwick::filesys
