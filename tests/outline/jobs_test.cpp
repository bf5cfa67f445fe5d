// The job record's setters and the registry's timers on a clock the test moves.
#include "outline/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::outline {
namespace jobs_test {

using namespace std::chrono_literals;

// Drives a job registry through its timers without waiting out real minutes. The fixture's clock
// starts at a fixed second and moves only when a test calls advance, while pipelines and timer
// callbacks still run on real threads. What follows from such a thread is therefore polled with
// eventually, which tries up to 4000 times with 1 ms of sleep between tries and then gives false;
// what a direct call does is checked at once. Tests read a job through its snapshot and change it
// through its setters or the registry.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A registry on a manual clock, with a scheduler that records what is cancelled.
class JobRegistryTest : public ::testing::Test {
 protected:
  // The start second is fixed so that derived values can be written out: it gives the nanosecond
  // digits in the job id and the start time 2027-01-15T08:00:00Z.
  std::shared_ptr<manualPDFAutoOutlineClock> clock =
      std::make_shared<manualPDFAutoOutlineClock>(core::TimePoint(std::chrono::seconds(1'800'000'000)));
  std::shared_ptr<pdfocr::Scheduler> scheduler =
      pdfocr::NewScheduler(1, nullptr, nullptr, 0ms, false);
  // Atomic because the test polls it while job threads may still be adding to it.
  std::atomic<int> released{0};
  // Declared after the clock, the scheduler and the counter because members are built in order and
  // destroyed in reverse. The registry needs the first two at construction, and its callback
  // writes released through this, so the counter must outlive it.
  std::unique_ptr<pdfAutoOutlineJobRegistry> registry = std::make_unique<pdfAutoOutlineJobRegistry>(
      scheduler, [this](const std::string&, const std::filesystem::path&) { ++released; }, clock);

  std::string status(const pdfAutoOutlineJob& job) { return job.snapshotForResponse().Status; }
  // Moves the clock and waits until every timer due by then has fired.
  void advance(std::chrono::seconds d) {
    clock->Advance(d);
    // A failed ASSERT returns from this helper only; the calling test goes on with the clock
    // already moved.
    ASSERT_TRUE(eventually([&] { return registry->timersSettled(); }));
  }
};

TEST_F(JobRegistryTest, SettersKeepCanceled) {
  auto job = registry->newPDFAutoOutlineJob(" res-1 ", "准备中");
  auto s = job->snapshotForResponse();
  EXPECT_TRUE(s.JobID.starts_with("pdf-outline-job-1800000000000000000-"));
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Step, "preparing-outline-title");
  EXPECT_EQ(s.Progress, 3);
  EXPECT_EQ(s.StartedAt, "2027-01-15T08:00:00Z");
  // Blanks around either id do not matter: the job was made for " res-1 " and is asked for with a
  // blank before its own id. The resource has to match as well, so the next lookup gives null for
  // an id that exists.
  EXPECT_EQ(registry->getPDFAutoOutlineJob(" " + job->id(), "res-1"), job);
  EXPECT_EQ(registry->getPDFAutoOutlineJob(job->id(), "res-2"), nullptr);

  pdfAutoOutlineOCRWaitStatus w;
  w.Total = 4, w.Ready = 1, w.Failed = 1;
  w.Queue.Queued = 2;
  // This one call sets the step and NeedOCR by itself, and hands w.Failed on as OCRErrors.
  job->setOCRProgress(30, "ocr", w);
  s = job->snapshotForResponse();
  EXPECT_EQ(s.Step, "running-ocr");
  EXPECT_TRUE(s.NeedOCR);
  EXPECT_EQ(s.OCRErrors, 1);
  ASSERT_TRUE(s.OCRQueue);

  registry->cancelPDFAutoOutlineJob(*job);
  EXPECT_TRUE(job->context().Done());
  auto draft = std::make_shared<pdfAutoOutlineDraft>();
  // Cancelling is final. Neither this completion nor the late progress changes the status or
  // message, and the draft is not attached.
  job->setTerminal("completed", "completed", 100, "done", draft, std::nullopt);
  job->setProgress("late", 50, "late");
  s = job->snapshotForResponse();
  EXPECT_EQ(s.Status, "canceled");
  EXPECT_EQ(s.Message, "已取消");
  EXPECT_FALSE(s.OCRQueue);  // a terminal state drops the queue copy
  EXPECT_EQ(s.Draft, nullptr);
  core::OrderedJson j = s;
  EXPECT_FALSE(j.contains("ocrQueue"));
  EXPECT_FALSE(j.contains("error"));
  // Only the queue copy goes on cancel; the page counts from the last OCR progress stay in the
  // response.
  EXPECT_EQ(j["ocrTotal"], 4);
}

TEST_F(JobRegistryTest, TerminalDraftCarriesWarningsAndError) {
  auto job = registry->newPDFAutoOutlineJob("res-1", "");
  auto draft = std::make_shared<pdfAutoOutlineDraft>();
  draft->NeedOCR = true;
  draft->Warnings = {"w1"};
  job->setTerminal("needs_ocr", "completed", 100, "m", draft, std::string("e1"));
  // Unlike a canceled job, one in needs_ocr accepts another terminal state. The null draft clears
  // Draft itself, while what the first draft brought along is kept.
  job->setTerminal("failed", "failed", 100, "m2", nullptr, std::nullopt);
  auto s = job->snapshotForResponse();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Error, "e1");  // without an error the old one stays
  EXPECT_TRUE(s.NeedOCR);    // without a draft the flag and the warnings stay
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"w1"});
  EXPECT_EQ(s.Draft, nullptr);
}

TEST_F(JobRegistryTest, NewerJobSupersedesTheRunningOne) {
  auto old = registry->newPDFAutoOutlineJob("res-1", "");
  old->setPDFHash("  hash-1 ");
  auto other = registry->newPDFAutoOutlineJob("res-2", "");
  auto done = registry->newPDFAutoOutlineJob("res-1", "");
  // Already ended, so the cancel below must neither count this job nor change its status.
  done->setTerminal("completed", "completed", 100, "", nullptr, std::nullopt);
  pdfocr::Job waiting;
  waiting.ResourceID = "res-1";
  waiting.PDFHash = "hash-1";
  waiting.PDFPath = "/tmp/a.pdf";
  waiting.Page = 3;
  // This page belongs to the old job by resource and by hash, and the hash is what Snapshot counts
  // by further down.
  ASSERT_EQ(scheduler->Enqueue(waiting), "queued");

  auto fresh = registry->newPDFAutoOutlineJob("res-1", "");
  // A blank resource matches nothing, so no job is cancelled and the result is 0.
  EXPECT_EQ(registry->cancelRunningPDFAutoOutlineJobsForResource(" ", fresh->id()), 0);
  // Of the three res-1 jobs, fresh is excluded by its id and done has ended, which leaves old as
  // the one counted.
  EXPECT_EQ(registry->cancelRunningPDFAutoOutlineJobsForResource("res-1", fresh->id()), 1);
  EXPECT_EQ(status(*old), "canceled");
  EXPECT_EQ(old->snapshotForResponse().Message, "已取消旧的自动目录任务");
  EXPECT_TRUE(old->context().Done());
  EXPECT_EQ(scheduler->Snapshot("hash-1").Queued, 0);  // its OCR pages went with it
  EXPECT_EQ(status(*fresh), "running");
  EXPECT_EQ(status(*other), "running");
  EXPECT_EQ(status(*done), "completed");

  // The superseded job leaves the registry 600 s later; a running one never does.
  EXPECT_EQ(registry->size(), 4u);
  // One second short of the limit the job must still be found; the next step lands exactly on 600
  // s and must remove it.
  advance(599s);
  EXPECT_NE(registry->getPDFAutoOutlineJob(old->id(), "res-1"), nullptr);
  advance(1s);
  EXPECT_TRUE(eventually([&] { return registry->getPDFAutoOutlineJob(old->id(), "res-1") == nullptr; }));
  registry->schedulePDFAutoOutlineJobCleanup(fresh);
  advance(600s);
  // No change is expected here, so there is nothing to poll for. The short real pause gives a
  // wrong removal on another thread time to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(registry->getPDFAutoOutlineJob(fresh->id(), "res-1"), nullptr);
}

TEST_F(JobRegistryTest, MonitorCancelsAJobNobodyPolls) {
  auto polled = registry->newPDFAutoOutlineJob("res-1", "");
  auto silent = registry->newPDFAutoOutlineJob("res-2", "");
  registry->monitorPDFAutoOutlineClient(polled);
  registry->monitorPDFAutoOutlineClient(silent);
  // Marking polled after each step keeps it at most 10 s old at any tick up to 80 s, while silent
  // is never marked.
  for (int tick = 1; tick <= 7; ++tick) {  // 70 s: both still run
    advance(10s);
    polled->markClientSeen();
  }
  EXPECT_EQ(status(*silent), "running");
  advance(5s);  // 75 s, but no tick until 80 s
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status(*silent), "running");
  advance(5s);
  EXPECT_TRUE(eventually([&] { return status(*silent) == "canceled"; }));
  EXPECT_EQ(silent->snapshotForResponse().Message, "前端已离线，自动取消目录任务");
  EXPECT_TRUE(silent->context().Done());
  EXPECT_EQ(status(*polled), "running");
  advance(600s);
  EXPECT_TRUE(eventually([&] { return registry->getPDFAutoOutlineJob(silent->id(), "res-2") == nullptr; }));
  // This asks only whether polled is still registered, not whether it runs. It was last marked at
  // 70 s, but even a cancel during the long jump would leave it 600 s more in the registry.
  EXPECT_NE(registry->getPDFAutoOutlineJob(polled->id(), "res-1"), nullptr);
}

TEST_F(JobRegistryTest, PipelineEndArmsCleanupAndReleasesMemory) {
  auto ok = registry->newPDFAutoOutlineJob("res-1", "");
  auto faulty = registry->newPDFAutoOutlineJob("res-2", "");
  registry->runPDFAutoOutlineJob(ok, "/tmp/a.pdf", [](pdfAutoOutlineJob& job) {
    job.setTerminal("completed", "completed", 100, "", nullptr, std::nullopt);
  });
  // An exception must not leave the job's thread: the registry turns it into a failed status, with
  // the exception's text after "panic: " as the error.
  registry->runPDFAutoOutlineJob(faulty, "/tmp/b.pdf",
                                 [](pdfAutoOutlineJob&) { throw std::runtime_error("index out of range"); });
  EXPECT_TRUE(eventually([&] { return status(*faulty) == "failed"; }));
  auto s = faulty->snapshotForResponse();
  EXPECT_EQ(s.Message, "自动目录生成失败");
  EXPECT_EQ(s.Error, "panic: index out of range");
  // The release callback runs once for each pipeline, whether it returned or threw.
  EXPECT_TRUE(eventually([&] { return released == 2; }));
  // The free memory goes back 250 ms after the engine let the document go.
  EXPECT_EQ(registry->memoryReleases(), 0);
  // The manual clock has not moved since the pipelines ended, so the count above is 0 without a
  // race. One second passes the 250 ms delay of both jobs.
  advance(1s);
  EXPECT_TRUE(eventually([&] { return registry->memoryReleases() == 2; }));
  advance(600s);
  EXPECT_TRUE(eventually([&] { return registry->size() == 0; }));
}

TEST_F(JobRegistryTest, ShutdownEndsEveryJobThread) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    auto job = registry->newPDFAutoOutlineJob("res-" + std::to_string(i), "");
    registry->monitorPDFAutoOutlineClient(job);
    registry->runPDFAutoOutlineJob(job, "/tmp/a.pdf", [&ended](pdfAutoOutlineJob& j) {
      // Shutdown has to cancel the contexts before it waits for the threads; in the other order
      // this wait would never end.
      j.context().Wait();  // a pipeline that only ends when cancelled
      ++ended;
    });
  }
  registry->Shutdown();
  // Checked without polling, because Shutdown may return only once every pipeline has finished.
  EXPECT_EQ(ended, 3);
  auto late = registry->newPDFAutoOutlineJob("res-9", "");
  // A job can still be created after Shutdown, but running it cancels it and the pipeline is not
  // called.
  registry->runPDFAutoOutlineJob(late, "/tmp/a.pdf", [](pdfAutoOutlineJob&) { FAIL() << "started after shutdown"; });
  EXPECT_EQ(status(*late), "canceled");
  registry.reset();
}

}  // namespace jobs_test
}  // namespace tarnwick::outline
