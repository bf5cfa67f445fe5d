// Queued OCR work keeps its PDF's cache directory in use, so that a cache prune or the
// storage clean-up leaves it alone until the job is done or cancelled.
#include <gtest/gtest.h>

#include "filesys/data_dir.h"
#include "filesys/storage_cleanup.h"
#include "pdfindex/cache.h"
#include "pdfocr/scheduler.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfocr {
namespace {

TEST(OCRWorkHoldTest, AWaitingJobHoldsItsCacheDirectoryUntilCancelled) {
  tarnwick::testing::TempDir tmp;
  filesys::SetDataDirForTest(tmp.path() / "data");
  const std::string hash(64, 'c');
  const auto dir = pdfindex::cacheRoot() / hash;
  {
    // No runner and no start: the job waits.
    auto s = NewScheduler(1, nullptr, nullptr, std::chrono::milliseconds(0), false);
    Job job;
    job.ResourceID = "r";
    job.PDFPath = "/x.pdf";
    job.PDFHash = hash;
    job.Page = 1;
    EXPECT_FALSE(filesys::IsStoragePathInUse(dir));
    ASSERT_EQ(Enqueue(s, job), "queued");
    EXPECT_TRUE(filesys::IsStoragePathInUse(dir));
    EXPECT_EQ(filesys::RemoveStoragePathUnlessInUse(dir), filesys::RemoveOutcome::InUse);
    EXPECT_EQ(Cancel(s, hash), 1);
    EXPECT_FALSE(filesys::IsStoragePathInUse(dir));
  }
  filesys::SetDataDirForTest({});
}

}  // namespace
}  // namespace tarnwick::pdfocr
