// Candidates of small PDFs made here through the real engine and read back through the
// engine and the text index: bookmarks, a printed contents page, styled headings, and an
// image-only document that asks for OCR (the heading stage's OCR walk included).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "outline/heading_candidates.h"
#include "outline/ocr_backfill.h"
#include "outline/page_lines.h"
#include "outline/toc_pages.h"
#include "pdfindex/service.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::outline {
namespace engine_candidates_test {

using tarnwick::testing::PageSpec;
using tarnwick::testing::TextRun;

// The engine seen through a renderer that can act on the calls of one thread.
class HookedRenderer final : public pdfindex::PDFRenderer {
 public:
  explicit HookedRenderer(std::shared_ptr<pdfium::Service> engine) : inner_(std::move(engine)) {}
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& rid, const std::filesystem::path& f) override {
    return inner_.GetDocumentInfo(rid, f);
  }
  // The hook runs before the read is passed on, so an action such as a cancel takes effect while
  // that page is still being fetched. Reads from other threads skip the hook and its lock
  // altogether.
  core::Result<pdfium::PageText> GetPageText(const std::string& rid, const std::filesystem::path& f, int page,
                                             int width) override {
    if (std::this_thread::get_id() == caller_) {
      // The lock is held while the hook runs, and the mutex is not recursive: a hook must not call
      // onCaller or read a page through this renderer.
      std::lock_guard lock(mu_);
      if (onCaller_) onCaller_(page);
    }
    return inner_.GetPageText(rid, f, page, width);
  }
  // Called with the page of every read made on the thread that made the renderer.
  void onCaller(std::function<void(int)> fn) {
    // Passing nullptr removes the hook. Do so before variables that it captured by reference go
    // out of scope.
    std::lock_guard lock(mu_);
    onCaller_ = std::move(fn);
  }

 private:
  // Set during construction, which happens in SetUp, so the thread meant is the one that runs the
  // test body.
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mu_;
  std::function<void(int)> onCaller_;  // guarded by mu_
  pdfindex::EngineRenderer inner_;
};

// Gives each test an engine, an index that reads through the hooked renderer, and a scheduler
// without running workers. Queued OCR jobs therefore stay in the queue, where a test can count
// them.
class EngineCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the sync step of atomic writes with one that reports success at once, so that
    // storing the index does not wait for the disk.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    // The data directory has to point into the temporary folder before the services are made, so
    // that they keep their files there.
    filesys::SetDataDirForTest(tmp / "data");
    tarnwick::testing::UseBuiltEngine();
    engine = pdfium::NewService();
    indexRenderer = std::make_shared<HookedRenderer>(engine);
    index = pdfindex::NewService(indexRenderer, pdfindex::DefaultConfig());
    scheduler = pdfocr::NewScheduler(1, nullptr, nullptr, std::chrono::milliseconds(0), false);
    // The services get the engine itself and not the hooked renderer, so the hook sees only the
    // page reads that go through the index.
    svc = pdfAutoOutlineServicesFor(engine, index, scheduler);
  }
  void TearDown() override {
    scheduler.reset();
    index.reset();
    engine.reset();
    filesys::SetDataDirForTest({});
  }
  // A scheduler with running workers in place of the idle one.
  void startScheduler(pdfocr::Runner runner, pdfocr::ErrorHandler on_error, std::chrono::milliseconds timeout) {
    scheduler = pdfocr::NewScheduler(1, std::move(runner), std::move(on_error), timeout, true);
    // The services hold their own pointer to the scheduler. Without this line they would go on
    // queueing into the idle one and no job would ever run.
    svc.ocrScheduler = scheduler;
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    return tarnwick::testing::WritePDF(tmp / name, bytes);
  }
  // Indexes the document and returns its record, which the heading and OCR stages take as input. A
  // fatal assertion cannot be used in a function that returns a value, so a failure is reported
  // here and an empty record handed back.
  pdfindex::Meta meta(const std::filesystem::path& pdf) {
    auto m = index->EnsureDocument(ctx, "res-1", pdf);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : pdfindex::Meta{};
  }

  // Members are destroyed in reverse order, so being declared first keeps the directory in place
  // until the services below have gone.
  tarnwick::testing::TempDir tmp;
  core::Context ctx = core::Context::Background();
  std::shared_ptr<pdfium::Service> engine;
  std::shared_ptr<HookedRenderer> indexRenderer;
  std::shared_ptr<pdfindex::Service> index;
  std::shared_ptr<pdfocr::Scheduler> scheduler;
  pdfAutoOutlineServices svc;
};

// Gives n lines at 10 points, 14 points apart going down from top: four lines from 700 end at 658.
// The lower-case wording keeps them from passing as headings.
std::vector<TextRun> bodyLines(double top, int n, std::string_view word = "sentence") {
  std::vector<TextRun> runs;
  for (int i = 0; i < n; ++i) {
    runs.push_back(TextRun{fmt::format("line {} is a plain body {} of the page", i + 1, word), 72,
                           top - 14.0 * i, 10});
  }
  return runs;
}

// The fixture's target pages count from 0, so targets 0 and 2 come back as printed pages 1 and 3.
// The nested mark follows its parent with a level of 2, and the mark without a destination keeps
// its place but has no page.
TEST_F(EngineCandidatesTest, BookmarksBecomeBuiltinOutlineCandidates) {
  const auto pdf = write("marks.pdf", tarnwick::testing::MakeOutlinePDF(
                                          4, {{"Intro", 0, "dest", {{"Part Two", 2, "dest", {}}}},
                                              {"No target", 0, "none", {}}}));
  auto info = svc.engine->GetDocumentInfo("res-1", pdf);
  ASSERT_TRUE(info) << info.error().text();
  auto c = pdfAutoOutlineCandidatesFromBookmarks(info->Outline, info->PageCount);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].CleanTitle, "Intro");
  EXPECT_EQ(c[0].PrintedPage, 1);
  EXPECT_EQ(c[1].CleanTitle, "Part Two");
  EXPECT_EQ(c[1].PrintedPage, 3);
  EXPECT_EQ(c[1].LevelHint, 2);
  EXPECT_FALSE(c[2].PrintedPage);
  for (auto& x : c) EXPECT_EQ(x.Source, "builtin_outline");
}

// The contents page is the second one, so its index is 1. Its heading and four entries are in the
// form that candidates_test.cpp scores at 16.
TEST_F(EngineCandidatesTest, PrintedContentsPageGivesTOCLines) {
  std::vector<PageSpec> pages(6);
  pages[0].runs = bodyLines(700, 4, "title page");
  pages[1].runs = {TextRun{"Contents", 72, 720, 18}, TextRun{"Introduction ........ 3", 72, 680, 11},
                   TextRun{"Light and shadow ........ 4", 72, 660, 11}, TextRun{"Colour ........ 5", 72, 640, 11},
                   TextRun{"Closing notes ........ 6", 72, 620, 11}};
  for (int p = 2; p < 6; ++p) pages[p].runs = bodyLines(700, 5);
  const auto pdf = write("toc.pdf", tarnwick::testing::MakePDF(pages));
  auto toc = detectPDFAutoOutlineTOCPages(svc, ctx, "res-1", pdf.string(), 6);
  ASSERT_TRUE(toc) << toc.error().text();
  EXPECT_EQ(toc->pages, std::vector<int>{1});
  ASSERT_EQ(toc->candidates.size(), 4u);
  const std::pair<const char*, int> want[] = {{"Introduction", 3}, {"Light and shadow", 4}, {"Colour", 5},
                                              {"Closing notes", 6}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& c = toc->candidates[i];
    EXPECT_EQ(c.CleanTitle, want[i].first);
    EXPECT_EQ(c.PrintedPage, want[i].second);
    EXPECT_EQ(c.Source, "toc_line");
    EXPECT_EQ(c.SourcePdfPageIndex, 1);
    // Boxes and sizes are measured from the text in the finished PDF, so position and font size
    // are compared with a tolerance and not exactly.
    EXPECT_NEAR(c.X, 72, 1.5);
    EXPECT_NEAR(c.FontSize, 11, 1);
  }
}

// The running head stands on four pages, above the three at which a margin line counts as
// repeated, and so must give no candidate. The two real headings appear once each.
TEST_F(EngineCandidatesTest, StyledHeadingsAreScoredAndRunningHeadsSkipped) {
  std::vector<PageSpec> pages(4);
  for (int p = 0; p < 4; ++p) {
    // A bold centred running head on every page would pass as a heading but for its repeats.
    pages[p].runs.push_back(TextRun{"Field Notes", 270, 770, 12, "Helvetica-Bold"});
    auto body = bodyLines(640, 8);
    pages[p].runs.insert(pages[p].runs.end(), body.begin(), body.end());
  }
  // The heading is added after the body text, yet it counts as the second line of its page: lines
  // are ranked by their position and not by the order in which they were drawn.
  pages[0].runs.push_back(TextRun{"Light And Shadow", 72, 700, 20, "Helvetica-Bold"});
  pages[2].runs.push_back(TextRun{"2. Methods of work", 72, 700, 20, "Helvetica-Bold"});
  const auto pdf = write("headings.pdf", tarnwick::testing::MakePDF(pages));
  auto r = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), true, meta(pdf));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->needOCR);
  ASSERT_EQ(r->candidates.size(), 2u);
  const auto& first = r->candidates[0];
  EXPECT_EQ(first.CleanTitle, "Light And Shadow");
  EXPECT_EQ(first.Source, "heading_candidate");
  EXPECT_EQ(first.PrintedPage, 1);
  EXPECT_EQ(first.SourcePdfPageIndex, 0);
  EXPECT_TRUE(first.IsBold);
  // 20 over a body of 10 (+1.7 +1.0), bold (+1.3), short (+0.6), high (+0.5), the space
  // below it (+0.8) and second on its page (+0.4).
  EXPECT_NEAR(first.Score, 6.3, 1e-9);
  EXPECT_EQ(first.LevelHint, 1);
  const auto& second = r->candidates[1];
  EXPECT_EQ(second.CleanTitle, "2. Methods of work");
  EXPECT_EQ(second.SourcePdfPageIndex, 2);
  EXPECT_NEAR(second.Score, 6.3 + 1.7, 1e-9);  // numbered
  // OCR was allowed in the call, but pages with a usable text layer must not put anything in the
  // queue.
  EXPECT_EQ(scheduler->Snapshot("").Queued, 0);
}

// A page that only paints an image: the matrix stretches the unit square to 500 by 700 points at
// (50, 50). It has no text operators, so its text layer is empty and OCR is the one way to get
// words from it.
tarnwick::testing::RawPage imagePage() {
  tarnwick::testing::RawPage p;
  p.content = "q 500 0 0 700 50 50 cm /Im0 Do Q";
  p.xobjects = {{"Im0", tarnwick::testing::ImageXObject(50, 70)}};
  return p;
}

// The flag before the document record says whether OCR may be queued. Without it the call only
// reports the need and leaves the queue empty; with it all three pages are queued. The idle
// scheduler keeps them there for the snapshot.
TEST_F(EngineCandidatesTest, ImageOnlyDocumentNeedsOCR) {
  const auto pdf = write("scan.pdf", tarnwick::testing::MakeRawPDF({imagePage(), imagePage(), imagePage()}));
  const auto m = meta(pdf);
  auto without = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), false, m);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_TRUE(without->needOCR);
  EXPECT_TRUE(without->candidates.empty());
  EXPECT_EQ(scheduler->Snapshot(m.PDFHash).Queued, 0);

  auto with = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), true, m);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->needOCR);
  auto q = scheduler->Snapshot(m.PDFHash);
  EXPECT_EQ(q.Queued, 3);
  EXPECT_EQ(q.Pages, (std::vector<int>{1, 2, 3}));
  // Three jobs give one reason, as the snapshot lists each reason once.
  EXPECT_EQ(q.Reasons, std::vector<std::string>{"auto-outline"});
}

TEST_F(EngineCandidatesTest, ACancelledJobQueuesNoMoreOCR) {
  // 20 scanned pages: the sample reads 1-12, 15 and 20, so the OCR walk is the first to
  // index page 13. The job is cancelled right there.
  std::vector<tarnwick::testing::RawPage> pages(20, imagePage());
  const auto pdf = write("scan20.pdf", tarnwick::testing::MakeRawPDF(pages));
  const auto m = meta(pdf);
  // The job has a context of its own, so cancelling it leaves the fixture's context usable for
  // other calls.
  auto job = ctx.WithCancel();
  indexRenderer->onCaller([&](int page) {
    if (page == 13) job.Cancel();
  });
  auto r = extractPDFAutoOutlineHeadingCandidates(svc, job, "res-1", pdf.string(), true, m);
  // The hook refers to the local job, so it is removed as soon as the call is over.
  indexRenderer->onCaller(nullptr);
  // Cancelling during the walk is not an error of this stage: it returns normally, still reports
  // the need for OCR, and merely stops queueing.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->needOCR);
  auto q = scheduler->Snapshot(m.PDFHash);
  ASSERT_FALSE(q.Pages.empty());
  // Pages up to 13 may have been queued before the cancel was noticed, but none after it. The
  // exact number is left open.
  EXPECT_LE(q.Pages.back(), 13);
  EXPECT_LT(q.Queued, 20);
}

// --- the OCR back-fill, with a runner in place of the page OCR job ---

pdfindex::TextItem ocrLine(std::string text, pdfindex::BBox box) {
  pdfindex::TextItem t;
  t.Text = std::move(text);
  t.Box = box;
  t.Confidence = 0.95;
  t.Source = "ocr";
  return t;
}

// What a recogniser reads on each scanned page: a heading on page 1, body text on all.
std::vector<pdfindex::TextItem> recognised(int page) {
  std::vector<pdfindex::TextItem> items;
  if (page == 1) items.push_back(ocrLine("Light And Shadow", {72, 690, 300, 710}));
  for (int i = 0; i < 6; ++i) {
    const double y = 640 - 14.0 * i;
    items.push_back(ocrLine(fmt::format("plain recognised body text of page {}, line {}", page, i + 1),
                            {72, y, 520, y + 10}));
  }
  return items;
}

// Adds running OCR without a recogniser. The runner writes prepared text into the index and can be
// held at a gate, so a test can look at the job while its pages are still waiting.
class OCRBackfillTest : public EngineCandidatesTest {
 protected:
  std::shared_ptr<pdfAutoOutlineJob> newJob() {
    return std::make_shared<pdfAutoOutlineJob>("job-1", "res-1", ctx.WithCancel(), systemPDFAutoOutlineClock());
  }
  // Stores the page's recognised lines as the page OCR job would; waits for `gate` first.
  pdfocr::Runner storingRunner() {
    return [this](const core::Context& c, const pdfocr::Job& job) -> core::Status {
      {
        // The job is recorded before the wait, so a test can see it while it is held. A cancelled
        // context does not notify the condition variable, which is why the wait wakes every 2 ms
        // to check it. The block ends the lock before the page is stored.
        std::unique_lock lock(mu);
        jobs.push_back(job);
        while (!open && !c.Done()) cv.wait_for(lock, std::chrono::milliseconds(2));
      }
      // A job cancelled at the gate leaves with the context's error and stores nothing.
      if (c.Done()) return std::unexpected(*c.Err());
      pdfindex::OCRPageMetadata meta;
      meta.OCREngine = "test-recogniser";
      meta.SourceImageHash = "image-" + std::to_string(job.Page);
      auto stored = index->StoreOCRPageWithMetadata(c, job.ResourceID, job.PDFPath, job.Page, 0, 0,
                                                    recognised(job.Page), meta);
      if (!stored) return std::unexpected(stored.error());
      return {};
    };
  }
  // Writes the failure into the index, which is where the waiting back-fill finds out that a page
  // has failed and need not be waited for any longer.
  pdfocr::ErrorHandler recordError() {
    return [this](const core::Context& c, const pdfocr::Job& job, const core::Error& e) {
      index->MarkOCRError(c, job.ResourceID, job.PDFPath, job.Page, e.message);
    };
  }
  // Returns a copy made under the lock, because workers may still be adding jobs.
  std::vector<pdfocr::Job> started() {
    std::lock_guard lock(mu);
    return jobs;
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate stays open once it has been released, so later jobs pass straight through.
    open = true;
    cv.notify_all();
  }
  // Polls every millisecond for at least 20 seconds before giving up. It returns false instead of
  // failing, so the caller has to assert the result.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::mutex mu;
  std::condition_variable cv;  // bound to mu
  std::vector<pdfocr::Job> jobs;
  bool open = false;
  // A short interval of 20 ms, so that the tests that need several polls finish quickly.
  pdfAutoOutlineOCRBackfillOptions fast{std::chrono::milliseconds(20)};
};

// Follows the whole path: the back-fill queues the scanned pages, the runner stores their text in
// the index, the wait ends, and the heading stage then finds its title in that stored text.
TEST_F(OCRBackfillTest, ScannedPagesAreQueuedWaitedForAndGiveHeadings) {
  startScheduler(storingRunner(), recordError(), std::chrono::milliseconds(0));
  const auto pdf = write("scan.pdf", tarnwick::testing::MakeRawPDF({imagePage(), imagePage(), imagePage()}));
  const auto m = meta(pdf);
  auto job = newJob();
  job->start("");
  core::Result<pdfAutoOutlineOCRWaitStatus> result;
  // The call blocks until the pages are done, so it needs a thread of its own. It writes result
  // there, and the test reads it only after join, which puts the two in order.
  std::thread waiter([&] {
    result = runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), false, m, fast);
  });
  // While the first page is being read: 3 pages waiting, progress at its start.
  ASSERT_TRUE(eventually([&] { return job->snapshotForResponse().OCRTotal == 3; }));
  // The gate is still closed, so no page can finish and these values cannot change during the
  // checks. Progress covers 26 to 56 in this step: 0 of 3 stands at 26 and 3 of 3 at 56.
  auto s = job->snapshotForResponse();
  EXPECT_EQ(s.Step, "running-ocr");
  EXPECT_EQ(s.Progress, 26);
  EXPECT_TRUE(s.NeedOCR);
  EXPECT_EQ(s.Message, "正在按页补充 OCR：0/3 页完成或跳过");
  release();
  waiter.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Ready, 3);
  EXPECT_EQ(result->Total, 3);
  s = job->snapshotForResponse();
  EXPECT_EQ(s.Progress, 56);
  EXPECT_EQ(s.OCRReady, 3);
  std::vector<int> priorities;
  for (auto& j : started()) {
    priorities.push_back(j.Priority);
    EXPECT_EQ(j.Reason, "auto-outline");
    EXPECT_FALSE(j.Force);
  }
  // The priority is 20 plus the page number, so pages 1 to 3 get 21 to 23 and jobs start in page
  // order.
  EXPECT_EQ(priorities, (std::vector<int>{21, 22, 23}));
  EXPECT_EQ(formatPDFAutoOutlineOCRCompletionWarning(false, *result),
            "已有文本层已直接复用；仅对待补页执行 OCR 并合并结果：3/3 页完成。");

  // The heading stage now reads the recognised text from the index.
  auto headings = extractPDFAutoOutlineHeadingCandidates(svc, ctx, "res-1", pdf.string(), true, m);
  ASSERT_TRUE(headings) << headings.error().text();
  EXPECT_FALSE(headings->needOCR);
  ASSERT_EQ(headings->candidates.size(), 1u);
  EXPECT_EQ(headings->candidates[0].CleanTitle, "Light And Shadow");
  EXPECT_EQ(headings->candidates[0].PrintedPage, 1);
  EXPECT_EQ(started().size(), 3u);  // nothing queued again: the pages are ready
}

// Pages with a text layer are checked but not queued, which gives a total of 0 and a message of
// its own. An empty document record has no pages to check and ends the same way.
TEST_F(OCRBackfillTest, NativePagesNeedNoOCR) {
  startScheduler(storingRunner(), recordError(), std::chrono::milliseconds(0));
  std::vector<PageSpec> pages(2);
  for (auto& p : pages) p.runs = bodyLines(700, 4);
  const auto pdf = write("native.pdf", tarnwick::testing::MakePDF(pages));
  auto job = newJob();
  job->start("");
  auto r = runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), false, meta(pdf), fast);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Total, 0);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(formatPDFAutoOutlineOCRCompletionWarning(false, *r), "逐页检查完成，已有文本层已直接复用，无需额外 OCR。");
  EXPECT_EQ(runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), false,
                                                pdfindex::Meta{}, fast)
                ->Total,
            0);
}

// The runner reports success but stores nothing, so success from the scheduler is not taken as
// proof: the index decides whether a page is ready. The wait has to end by itself once requeueing
// has not helped.
TEST_F(OCRBackfillTest, StalledPagesAreRequeuedThenSkipped) {
  // The PDF's OCR jobs end at once without reading anything: the pages stay pending.
  std::atomic<int> runs{0};
  startScheduler([&runs](const core::Context&, const pdfocr::Job&) -> core::Status {
    ++runs;
    return {};
  }, recordError(), std::chrono::milliseconds(0));
  const auto pdf = write("stall.pdf", tarnwick::testing::MakeRawPDF({imagePage(), imagePage()}));
  const auto m = meta(pdf);
  auto job = newJob();
  job->start("");
  auto r = runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), false, m, fast);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Failed, 2);
  // Two pages run at least twice each, which makes four; further stalled polls may add more.
  EXPECT_GE(runs.load(), 4);  // queued, then queued again on the stalled polls
  for (int page : {1, 2}) {
    auto read = index->ReadPageTextIndex(ctx, "res-1", pdf, page);
    // Pages that were given up are marked as errors in the index, so they count as failed and not
    // as pending.
    EXPECT_EQ(read.status.OCRStatus, "error");
    EXPECT_EQ(read.status.Error, "auto outline OCR skipped after queue stalled");
  }
  // Skipped pages count as dealt with, so progress reaches the end of the step although nothing
  // was read.
  EXPECT_EQ(job->snapshotForResponse().Progress, 56);
  EXPECT_EQ(formatPDFAutoOutlineOCRCompletionWarning(false, *r),
            "已有文本层已直接复用；仅对待补页执行 OCR 并合并结果：2/2 页完成或跳过，其中 2 页失败已跳过。");
}

// Each job blocks until the 150 ms limit ends its context. The error handler then marks the page,
// and the back-fill counts it as failed without returning an error itself.
TEST_F(OCRBackfillTest, ACoreThatNeverFinishesEndsAsAnOCRErrorAtTheTimeLimit) {
  startScheduler([](const core::Context& c, const pdfocr::Job&) -> core::Status {
    c.Wait();  // never answers by itself
    return std::unexpected(*c.Err());
  }, recordError(), std::chrono::milliseconds(150));
  const auto pdf = write("slow.pdf", tarnwick::testing::MakeRawPDF({imagePage(), imagePage()}));
  auto job = newJob();
  job->start("");
  auto r = runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), true, meta(pdf), fast);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Failed, 2);
  EXPECT_EQ(r->Ready, 0);
  // The first argument is the same flag that the back-fill was given. With true the message says
  // that visual OCR ran because there were too few heading candidates.
  EXPECT_EQ(formatPDFAutoOutlineOCRCompletionWarning(true, *r),
            "标题候选不足后已执行视觉 OCR：2/2 页完成或跳过，其中 2 页失败已跳过。");
}

// The gate is never released here, so the running job can leave only through its cancelled
// context. The back-fill must return the cancelled error and take its waiting pages out of the
// queue.
TEST_F(OCRBackfillTest, CancellingTheJobCancelsItsOCR) {
  startScheduler(storingRunner(), recordError(), std::chrono::milliseconds(0));
  const auto pdf = write("cancel.pdf", tarnwick::testing::MakeRawPDF({imagePage(), imagePage(), imagePage()}));
  const auto m = meta(pdf);
  auto job = newJob();
  job->start("");
  core::Result<pdfAutoOutlineOCRWaitStatus> result;
  std::thread waiter([&] {
    result = runPDFAutoOutlineOCRBackfillAndWait(svc, job->context(), *job, "res-1", pdf.string(), true, m, fast);
  });
  ASSERT_TRUE(eventually([&] { return job->snapshotForResponse().OCRTotal == 3; }));
  job->cancel();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, core::kCancelled);
  EXPECT_EQ(scheduler->Snapshot(m.PDFHash).Queued, 0);
  // The worker notices the cancel at its next 2 ms check, which may come after the back-fill has
  // returned, so the running count has to be polled.
  EXPECT_TRUE(eventually([&] { return scheduler->Snapshot(m.PDFHash).Running == 0; }));
  std::lock_guard lock(mu);
  ASSERT_FALSE(jobs.empty());
  // The true flag shows up in the jobs themselves: they are forced and carry the mixed reason,
  // where the first test with false had neither.
  EXPECT_EQ(jobs[0].Reason, "auto-outline-mixed");
  EXPECT_TRUE(jobs[0].Force);
}

}  // namespace engine_candidates_test
}  // namespace tarnwick::outline
