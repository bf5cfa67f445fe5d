#include "core/stale_temp_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/atomic_write.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;

TEST(StaleTempFiles, OnlyTheAtomicWriteNamingMatches) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"d1.json.tmp.3141592653", true},
      {"notebooks.json.tmp.0", true},
      {"4294967295.snapshot.json.gz.tmp.4294967295", true},
      {"block-change.journal.tmp.12", true},
      {"d1.json.tmp.4294967296", false},   // past 32 bits
      {"d1.json.tmp.01", false},           // never written with a leading zero
      {"d1.json.tmp.", false},
      {"d1.json.tmp.12a", false},
      {"d1.json.tmp.-1", false},
      {".json.tmp.5", false},              // no target name
      {"report.tmp.2024.pdf", false},
      {"notes.tmp.txt", false},
      {"scan.pdf.tmp.17", false},          // not a kind of file the stores write
      {"d1.json", false},
      {"d1.json.bak.77", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAtomicWriteTempName(c.name), c.ours) << c.name;
}

TEST(StaleTempFiles, RemovesOnlyStaleTemporariesOfOurOwn) {
  tarnwick::testing::TempDir dir;
  const fs::path root = dir.path();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto put = [&](const fs::path& rel, bool stale) {
    tarnwick::testing::WriteFile(root / rel, "x");
    if (stale) fs::last_write_time(root / rel, old);
  };
  put("notebook-1/d1.json.tmp.123", true);
  put("notes/d1/blocks/b1.json.tmp.9", true);
  put("storage/notebooks.json.tmp.77", false);  // young: a write may still be under way
  put("notebook-1/d1.json", true);
  put("resources/report.tmp.2024.pdf", true);
  put("resources/scan.pdf.tmp.17", true);
  // A link with our naming is not removed, nor is what it points to.
  put("outside/keep.json", true);
  fs::create_directories(root / "links");
  fs::create_symlink(root / "outside/keep.json", root / "links/x.json.tmp.5");

  EXPECT_EQ(RemoveStaleAtomicWriteTemps(root, std::chrono::minutes(10)), 2u);
  EXPECT_FALSE(fs::exists(root / "notebook-1/d1.json.tmp.123"));
  EXPECT_FALSE(fs::exists(root / "notes/d1/blocks/b1.json.tmp.9"));
  for (const char* kept : {"storage/notebooks.json.tmp.77", "notebook-1/d1.json",
                           "resources/report.tmp.2024.pdf", "resources/scan.pdf.tmp.17",
                           "outside/keep.json"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(root / "links/x.json.tmp.5"));
  EXPECT_EQ(RemoveStaleAtomicWriteTemps(root / "missing"), 0u);
}

TEST(StaleTempFiles, TheWritersOwnTemporaryNameIsRecognised) {
  // Keeps the writer's naming and the clean-up's in step: the name is read mid-write,
  // from the rename the writer attempts.
  tarnwick::testing::TempDir dir;
  std::string seen;
  SetAtomicWriteRenameForTest([&](const char* from, const char*) {
    seen = fs::path(from).filename().string();
    errno = EIO;
    return -1;
  });
  (void)AtomicWriteFile(dir.path() / "d1.json", "{}");
  SetAtomicWriteRenameForTest(nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(IsAtomicWriteTempName(seen)) << seen;
}

}  // namespace
}  // namespace tarnwick::core
