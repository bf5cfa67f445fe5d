#include "observability/rotating_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "observability/log_test_util.h"
#include "observability/logger.h"
#include "support/temp_dir.h"

namespace tarnwick::observability {
namespace {

namespace fs = std::filesystem;
using testutil::FileNames;
using testutil::Lines;
using testutil::LocalTime;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;

TEST(RotatingLogFileNameTest, IndexFromOneOnHasTwoDigitsAtLeast) {
  EXPECT_EQ(rotatingLogFileName("backend", "2026-06-06", 0), "backend-2026-06-06.log");
  EXPECT_EQ(rotatingLogFileName("backend", "2026-06-06", 1), "backend-2026-06-06-01.log");
  EXPECT_EQ(rotatingLogFileName("backend", "2026-06-06", 99), "backend-2026-06-06-99.log");
  EXPECT_EQ(rotatingLogFileName("backend", "2026-06-06", 100), "backend-2026-06-06-100.log");
}

// The writer under a clock the test moves.
class RotatingWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<rotatingWriter> Make(int64_t max_bytes) {
    auto w = rotatingWriter::Create(dir_.path(), "backend", max_bytes, [this] { return now_.load(); });
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
    return w ? std::move(*w) : nullptr;
  }
  std::string Read(std::string_view name) { return ReadFile(dir_.path() / std::string(name)); }

  TempDir dir_;
  std::atomic<core::TimePoint> now_{LocalTime(2026, 6, 6, 23, 59, 0)};
};

TEST_F(RotatingWriterTest, MovesToIndexOneAtTheLimitAndToANewDateAtMidnight) {
  // The day's first file is almost full (a sparse file of 50 MiB less 10 bytes).
  const fs::path first = dir_.path() / "backend-2026-06-06.log";
  WriteFile(first, "");
  fs::resize_file(first, 50 * kMiB - 10);

  auto w = Make(50 * kMiB);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->CurrentPath(), first);  // reopened for appending whatever its size
  ASSERT_TRUE(w->Write("0123456789").has_value());  // exactly reaches the limit
  EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(50 * kMiB));
  ASSERT_TRUE(w->Write("late line\n").has_value());
  ASSERT_TRUE(w->Write("another\n").has_value());
  EXPECT_EQ(Read("backend-2026-06-06-01.log"), "late line\nanother\n");

  now_ = LocalTime(2026, 6, 7, 0, 0, 1);
  ASSERT_TRUE(w->Write("new day\n").has_value());
  EXPECT_EQ(Read("backend-2026-06-07.log"), "new day\n");
  EXPECT_EQ(FileNames(dir_.path()),
            (std::vector<std::string>{"backend-2026-06-06-01.log", "backend-2026-06-06.log",
                                      "backend-2026-06-07.log"}));
}

TEST_F(RotatingWriterTest, EachWriteMovesOneIndexAndOversizedLinesStayWhole) {
  auto w = Make(8);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("12345678").has_value());           // fits exactly in index 0
  ASSERT_TRUE(w->Write("a line longer than 8\n").has_value());  // alone past the limit
  ASSERT_TRUE(w->Write("x\n").has_value());
  ASSERT_TRUE(w->Write("y\n").has_value());
  EXPECT_EQ(Read("backend-2026-06-06.log"), "12345678");
  EXPECT_EQ(Read("backend-2026-06-06-01.log"), "a line longer than 8\n");
  EXPECT_EQ(Read("backend-2026-06-06-02.log"), "x\ny\n");

  ASSERT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Write("dropped\n").has_value());
  EXPECT_EQ(Read("backend-2026-06-06-02.log"), "x\ny\n");
}

// Threads writing at once share the files out: every line lands whole and once, and no
// file passes the limit.
TEST_F(RotatingWriterTest, LinesWrittenAtOnceStayWholeAndFilesKeepTheirLimit) {
  constexpr int kThreads = 8, kLines = 200;
  constexpr int64_t kLimit = 8192;
  auto w = Make(kLimit);
  ASSERT_TRUE(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(w->Write(fmt::format("thread {} line {:04d} ........\n", t, i)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> seen;
  for (const std::string& name : FileNames(dir_.path())) {
    const std::string text = Read(name);
    EXPECT_LE(static_cast<int64_t>(text.size()), kLimit) << name;
    for (const std::string& line : Lines(text)) seen.insert(line);
  }
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert(fmt::format("thread {} line {:04d} ........", t, i));
  }
  EXPECT_EQ(seen, want);
}

TEST_F(RotatingWriterTest, AFailedOpenLosesTheLineAndTheNextWriteRetries) {
  auto w = Make(1024);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n").has_value());
  // Next day's file name is taken by a folder, so its open fails.
  fs::create_directories(dir_.path() / "backend-2026-06-07.log");
  now_ = LocalTime(2026, 6, 7, 8, 0, 0);
  EXPECT_FALSE(w->Write("lost\n").has_value());
  fs::remove(dir_.path() / "backend-2026-06-07.log");
  ASSERT_TRUE(w->Write("two\n").has_value());
  EXPECT_EQ(Read("backend-2026-06-06.log"), "one\n");
  EXPECT_EQ(Read("backend-2026-06-07.log"), "two\n");
}

// Pruning over files with chosen sizes (sparse) and modification times.
class PruneTest : public ::testing::Test {
 protected:
  // `age` hours old.
  fs::path Make(std::string_view name, int age, int64_t size = 10) {
    const fs::path p = dir_.path() / std::string(name);
    WriteFile(p, "");
    fs::resize_file(p, static_cast<uintmax_t>(size));
    fs::last_write_time(p, base_ - std::chrono::hours(age));
    return p;
  }
  TempDir dir_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(PruneTest, KeepsTheEightNewestAndTheCurrentFile) {
  std::vector<fs::path> files;
  for (int i = 0; i < 9; ++i) files.push_back(Make(fmt::format("backend-2026-06-0{}.log", i + 1), 9 - i));
  // files[8] is the newest, files[0] the oldest.
  pruneRotatingLogs(dir_.path(), "backend", files[8]);
  EXPECT_FALSE(fs::exists(files[0]));
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(fs::exists(files[i])) << i;

  // The current file is never deleted, even when it is the oldest; the count includes
  // it, so the file just past the eighth place goes.
  const fs::path oldest = Make("backend-2026-05-01.log", 100);
  Make("backend-2026-06-10.log", 0);
  pruneRotatingLogs(dir_.path(), "backend", dir_.path() / "." / "backend-2026-05-01.log");
  EXPECT_TRUE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_EQ(FileNames(dir_.path()).size(), 9u);
}

TEST_F(PruneTest, DeletesTheOldestWhileOver256MiBAndTouchesNothingElse) {
  const auto old1 = Make("backend-2026-06-01.log", 5, 100 * kMiB);
  const auto old2 = Make("backend-2026-06-02.log", 4, 100 * kMiB);
  const auto mid = Make("backend-2026-06-03.log", 3, 120 * kMiB);
  const auto cur = Make("backend-2026-06-04.log", 2, 50 * kMiB);
  // Not ours: another prefix, another extension, no dash after the prefix, a folder.
  const auto other = Make("frontend-2026-06-01.log", 50, 300 * kMiB);
  const auto text = Make("backend-2026-06-01.txt", 50, 300 * kMiB);
  const auto bare = Make("backend.log", 50, 300 * kMiB);
  fs::create_directories(dir_.path() / "backend-old.log");

  pruneRotatingLogs(dir_.path(), "backend", cur);
  // 370 MiB: the two oldest go, leaving 170 MiB.
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(mid));
  EXPECT_TRUE(fs::exists(cur));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_TRUE(fs::exists(bare));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "backend-old.log"));

  // A current file that alone exceeds the limit stays; everything older goes.
  const auto huge = Make("backend-2026-06-05.log", 1, 300 * kMiB);
  pruneRotatingLogs(dir_.path(), "backend", huge);
  EXPECT_TRUE(fs::exists(huge));
  EXPECT_FALSE(fs::exists(mid));
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(PruneTest, OpeningAFilePrunes) {
  for (int i = 0; i < 9; ++i) Make(fmt::format("backend-2026-05-0{}.log", i + 1), 20 - i);
  auto w = rotatingWriter::Create(dir_.path(), "backend", 1024,
                                  [] { return LocalTime(2026, 6, 6, 12, 0, 0); });
  ASSERT_TRUE(w.has_value());
  const auto names = FileNames(dir_.path());
  ASSERT_EQ(names.size(), 8u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backend-2026-06-06.log") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backend-2026-05-01.log") == names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backend-2026-05-02.log") == names.end());
}

// A move to a new file prunes too (on the writer's own pruning thread): once the writer is
// closed, the pass is done.
TEST_F(PruneTest, MovingToANewFilePrunes) {
  for (int i = 0; i < 7; ++i) Make(fmt::format("backend-2026-05-0{}.log", i + 1), 20 - i);
  auto w = rotatingWriter::Create(dir_.path(), "backend", 8,
                                  [] { return LocalTime(2026, 6, 6, 12, 0, 0); });
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(FileNames(dir_.path()).size(), 8u);  // nothing to prune yet
  ASSERT_TRUE((*w)->Write("12345678").has_value());
  ASSERT_TRUE((*w)->Write("next\n").has_value());  // the ninth file
  ASSERT_TRUE((*w)->Close().has_value());
  const auto names = FileNames(dir_.path());
  ASSERT_EQ(names.size(), 8u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backend-2026-05-01.log") == names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "backend-2026-05-02.log") != names.end());
  EXPECT_EQ(ReadFile(dir_.path() / "backend-2026-06-06-01.log"), "next\n");
}

}  // namespace
}  // namespace tarnwick::observability
