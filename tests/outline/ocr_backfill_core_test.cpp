// The OCR back-fill through the process's own OCR chain: the scheduler running the page
// OCR job, which renders each page and reads it with the OCR core this build makes. An
// image-only PDF of printed headings is queued, recognised and read back for its
// headings; a core that never answers ends as an OCR error at the job's time limit.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "api/plugin_test_util.h"
#include "core/atomic_write.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "ocr/ocr_plugins.h"
#include "outline/heading_candidates.h"
#include "outline/ocr_backfill.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "pdfocr/page_job.h"
#include "pdfrender/service.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"

namespace tarnwick::outline {
namespace ocr_backfill_core_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::testing::PageSpec;
using tarnwick::testing::TextRun;

// A scanned page: an optional large heading over a few lines of body text, as pixels only.
tarnwick::testing::RawPage scannedPage(int page, std::string_view heading) {
  static const char* kBody[] = {"the quiet river runs past the old mill", "a small boat waits by the stone wall",
                                "birds rest on the roof of the barn", "the road bends slowly into the hills"};
  PageSpec printed;
  double y = 700;
  if (!heading.empty()) {
    printed.runs.push_back(TextRun{std::string(heading), 72, y, 30});
    y -= 70;
  }
  for (int i = 0; i < 4; ++i) {
    printed.runs.push_back(TextRun{fmt::format("{} on page {}", kBody[(page + i) % 4], page), 72, y, 14});
    y -= 32;
  }
  return tarnwick::testing::ScannedPage(printed, 2, 0, /*text_layer=*/false);
}

class OCRBackfillCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(cwd.parent() / "data");
    tarnwick::testing::UseBuiltEngine();
    engine = pdfium::NewService();
    index = pdfindex::NewService(engine, pdfindex::DefaultConfig());
    renderer = pdfrender::NewService(engine, index, pdfrender::Config{180, "pdfium-v1", 2});
  }
  void TearDown() override {
    scheduler.reset();  // joins the worker before the services it uses go
    renderer.reset();
    index.reset();
    engine.reset();
    filesys::SetDataDirForTest({});
  }
  // The OCR core is looked for in the working directory's plug-in folder.
  fs::path coreDir() {
    const fs::path dir = cwd.path() / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName();
    fs::create_directories(dir);
    return dir;
  }
  void installBuiltCore() {
    const char* build = std::getenv("TARNWICK_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    fs::copy_file(fs::path(build) / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName() / "ocr-core",
                  coreDir() / "ocr-core");
  }
  // The scheduler as the process has it, with one worker and the given time limit a job.
  void startScheduler(std::chrono::milliseconds job_limit) {
    scheduler = pdfocr::NewScheduler(1, pdfocr::PageOCRJobRunner({index, renderer, engine}),
                                     pdfocr::MarkOCRErrorHandler(index), job_limit, true);
    svc = pdfAutoOutlineServicesFor(engine, index, scheduler);
  }
  pdfindex::Meta meta(const fs::path& pdf) {
    auto m = index->EnsureDocument(ctx, "res-1", pdf);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : pdfindex::Meta{};
  }
  std::shared_ptr<pdfAutoOutlineJob> newJob() {
    auto job = std::make_shared<pdfAutoOutlineJob>("job-1", "res-1", ctx.WithCancel(), systemPDFAutoOutlineClock());
    job->start("");
    return job;
  }
  // Runs the back-fill on a thread of its own, noting the job's snapshot after each change
  // of its progress or OCR counts until it returns.
  core::Result<pdfAutoOutlineOCRWaitStatus> runWatched(pdfAutoOutlineJob& job, const fs::path& pdf,
                                                       const pdfindex::Meta& m,
                                                       std::vector<pdfAutoOutlineJobSnapshot>& seen) {
    core::Result<pdfAutoOutlineOCRWaitStatus> result;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      result = runPDFAutoOutlineOCRBackfillAndWait(svc, job.context(), job, "res-1", pdf.string(), false, m);
      done = true;
    });
    auto note = [&] {
      auto s = job.snapshotForResponse();
      if (s.Step != "running-ocr") return;
      if (!seen.empty() && seen.back().Progress == s.Progress && seen.back().OCRReady == s.OCRReady &&
          seen.back().OCRErrors == s.OCRErrors && seen.back().OCRTotal == s.OCRTotal) {
        return;
      }
      seen.push_back(std::move(s));
    };
    while (!done) {
      note();
      std::this_thread::sleep_for(5ms);
    }
    waiter.join();
    note();
    return result;
  }

  api::testing::ScopedWorkingDir cwd;
  tarnwick::testing::ScopedEnv providerEnv{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  tarnwick::testing::ScopedEnv layoutEnv{"TARNWICK_PDF_LAYOUT_ENGINE", "off"};
  core::Context ctx = core::Context::Background();
  std::shared_ptr<pdfium::Service> engine;
  std::shared_ptr<pdfindex::Service> index;
  std::shared_ptr<pdfrender::Service> renderer;
  std::shared_ptr<pdfocr::Scheduler> scheduler;
  pdfAutoOutlineServices svc;
};

TEST_F(OCRBackfillCoreTest, ScannedPagesAreRecognisedAndGiveTheirHeadings) {
  installBuiltCore();
  startScheduler(pdfocr::pdfOCRJobTimeout());
  const auto pdf = tarnwick::testing::WritePDF(
      cwd.parent() / "scan.pdf", tarnwick::testing::MakeRawPDF({scannedPage(1, "Light And Shadow"), scannedPage(2, ""),
                                                                 scannedPage(3, "Colour And Form")}));
  const auto m = meta(pdf);
  auto before = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), false, m);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_TRUE(before->needOCR);

  auto job = newJob();
  std::vector<pdfAutoOutlineJobSnapshot> seen;
  auto r = runWatched(*job, pdf, m, seen);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Ready, 3);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(r->Total, 3);

  // Until the first poll the job shows the start text at 26; that poll finds every page
  // queued or being read by the one worker.
  const auto polled = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.OCRTotal > 0; });
  ASSERT_NE(polled, seen.end());
  for (auto it = seen.begin(); it != polled; ++it) {
    EXPECT_EQ(it->Progress, 26);
    EXPECT_EQ(it->Message, "正在逐页检查文本层，只对缺失页补充 OCR...");
  }
  const auto& first = *polled;
  EXPECT_EQ(first.Progress, 26);
  EXPECT_EQ(first.OCRTotal, 3);
  EXPECT_EQ(first.Message, "正在按页补充 OCR：0/3 页完成或跳过");
  ASSERT_TRUE(first.OCRQueue);
  EXPECT_EQ(first.OCRQueue->Queued + first.OCRQueue->Running, 3);
  EXPECT_EQ(first.OCRQueue->Reasons, std::vector<std::string>{"auto-outline"});
  // Progress only climbs, a tenth of the span a page, and ends at 56.
  for (auto it = polled; it != seen.end(); ++it) {
    if (it != polled) EXPECT_GE(it->Progress, std::prev(it)->Progress);
    EXPECT_EQ(it->Progress, 26 + (it->OCRReady + it->OCRErrors) * 10);
  }
  EXPECT_EQ(seen.back().Progress, 56);
  EXPECT_EQ(seen.back().Message, "正在按页补充 OCR：3/3 页完成或跳过");
  EXPECT_EQ(formatPDFAutoOutlineOCRCompletionWarning(false, *r),
            "已有文本层已直接复用；仅对待补页执行 OCR 并合并结果：3/3 页完成。");
  for (int page = 1; page <= 3; ++page) {
    auto read = index->ReadPageTextIndex(ctx, "res-1", pdf, page);
    EXPECT_EQ(read.status.OCRStatus, "ready") << page << ": " << read.status.Error;
    EXPECT_EQ(read.status.FinalTextSource, "ocr") << page;
  }

  // The heading stage now reads the recognised lines, and only the printed headings stand out.
  auto after = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), true, m);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->needOCR);
  std::vector<std::pair<std::string, int>> headings;
  for (const auto& c : after->candidates) {
    EXPECT_EQ(c.Source, "heading_candidate");
    headings.emplace_back(core::ToLower(c.CleanTitle), c.PrintedPage.value_or(0));
  }
  EXPECT_EQ(headings, (std::vector<std::pair<std::string, int>>{{"light and shadow", 1}, {"colour and form", 3}}));
  EXPECT_EQ(scheduler->Snapshot(m.PDFHash).Queued, 0);  // ready pages are not queued again
}

TEST_F(OCRBackfillCoreTest, ACoreThatNeverAnswersEndsAsAnOCRErrorAtTheJobsTimeLimit) {
  // The core notes its pid and sleeps; its own time-out lies far beyond the job's.
  const fs::path pids = cwd.parent() / "core-pids";
  api::testing::WriteScript(coreDir() / "ocr-core", "echo $$ >> '" + pids.string() + "'\nexec sleep 600\n");
  tarnwick::testing::ScopedEnv commandLimit{"TARNWICK_OCR_TIMEOUT", "120s"};
  startScheduler(3s);
  const auto pdf = tarnwick::testing::WritePDF(
      cwd.parent() / "hang.pdf", tarnwick::testing::MakeRawPDF({scannedPage(1, "Light And Shadow"), scannedPage(2, "")}));
  const auto m = meta(pdf);
  auto job = newJob();
  std::vector<pdfAutoOutlineJobSnapshot> seen;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runWatched(*job, pdf, m, seen);
  // Each page ends at its job's 3 s, long before the core's own two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Failed, 2);
  EXPECT_EQ(r->Ready, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Progress, 56);
  EXPECT_EQ(seen.back().Message, "正在按页补充 OCR：2/2 页完成或跳过，其中 2 页失败已跳过");
  for (int page = 1; page <= 2; ++page) {
    auto read = index->ReadPageTextIndex(ctx, "res-1", pdf, page);
    EXPECT_EQ(read.status.OCRStatus, "error") << page;
    // Ended by the time limit, not given up as stalled nor failed otherwise.
    EXPECT_NE(read.status.Error.find("timed out"), std::string::npos) << page << ": " << read.status.Error;
  }
  // Each page started the core once, and no core is left running.
  std::vector<pid_t> started;
  std::istringstream lines(tarnwick::testing::ReadFile(pids));
  for (pid_t pid; lines >> pid;) started.push_back(pid);
  EXPECT_EQ(started.size(), 2u);
  for (pid_t pid : started) EXPECT_TRUE(tarnwick::testing::ProcessGone(pid, 5s)) << pid;
}

}  // namespace ocr_backfill_core_test
}  // namespace tarnwick::outline
