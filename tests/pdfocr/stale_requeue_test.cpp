// The stale re-queue of a page whose stored OCR result was made otherwise than the
// current engine would make it now: which results count as out of date, and that a page
// is marked queued only when its job gets past the automatic-OCR switch.
#include <gtest/gtest.h>

#include <algorithm>

#include "filesys/pdf_state/pdf_sidecars.h"
#include "ocr/ocr_pipeline.h"
#include "pdfindex/fixture.h"
#include "pdfocr/ocr_need.h"
#include "support/scoped_env.h"

namespace tarnwick::pdfocr {
namespace {

class StaleRequeueTest : public pdfindex::testing::PdfIndexTest {
 protected:
  void SetUp() override {
    PdfIndexTest::SetUp();
    renderer_->info.PageCount = 5;
    pdf_ = writePDF("mixed.pdf");
    meta_ = *svc_->EnsureDocument(ctx_, "res", pdf_);
    scheduler_ = NewScheduler(1, nullptr, nullptr, std::chrono::seconds(1), false);
  }
  // The version the page OCR job writes now for a job of that kind.
  static std::string currentVersion(bool mixed) {
    const auto provider = ocr::resolveOCRPipelineProvider({});
    return pdfOCRPipelineVersionForJob(provider->Version(), reasonOnlyJob(mixed ? "mixed-page" : "page-request"));
  }
  void store(int page, bool mixed, const std::string& version) {
    pdfindex::OCRPageMetadata md;
    md.ResourceID = "res";
    md.OCREngine = ocr::resolveOCRPipelineProvider({})->ID();
    md.OCREngineVersion = version;
    md.DPI = meta_.DPI;
    md.MixedPage = mixed;
    pdfindex::TextItem line;
    line.Text = "Figure caption";
    line.Box = {10, 10, 200, 30};
    line.Confidence = 0.9;
    ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res", pdf_, page, 600, 800, {line}, md));
  }
  void autoOCR(bool on) {
    filesys::PDFViewerState v;
    v.AutoOCREnabled = on;
    ASSERT_TRUE(filesys::SavePDFViewerState("res", v));
  }

  tarnwick::testing::ScopedEnv engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  std::filesystem::path pdf_;
  pdfindex::Meta meta_;
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(StaleRequeueTest, OutOfDateResultsAreQueuedOnlyWhenTheirJobWillRun) {
  struct Case {
    const char* name;
    bool mixed;        // the stored result was recognised as a mixed page
    bool current;      // made by the current engine version for its kind
    bool auto_ocr;
    bool want_queued;
  };
  // A page with a text layer and an OCR result: its final text is "hybrid" whichever
  // way it was recognised.
  const Case cases[] = {
      {"whole page, current", false, true, true, false},
      {"whole page, older engine", false, false, false, true},  // a page request runs anyway
      {"mixed page, current", true, true, true, false},
      {"mixed page, older engine", true, false, true, true},
      {"mixed page, older engine, automatic OCR off", true, false, false, false},
  };
  int page = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++page;
    autoOCR(c.auto_ocr);
    store(page, c.mixed, c.current ? currentVersion(c.mixed) : "ocr-pipeline-v1:older");
    auto db = pdfindex::openIndexDB(meta_.PDFHash);
    ASSERT_TRUE(db);
    auto before = pdfindex::getPageStatus(ctx_, **db, page);
    ASSERT_TRUE(before) << before.error().text();
    pdfindex::PageStatus shown = *before;
    shown.HasNativeText = true;
    shown.FinalTextSource = "hybrid";

    auto [status, queued] =
        queueStalePDFOCRPageIfNeeded(ctx_, *svc_, scheduler_, "res", pdf_, page, meta_, shown);
    EXPECT_EQ(queued, c.want_queued);
    const auto waiting = scheduler_->Snapshot(meta_.PDFHash).Pages;
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), page), c.want_queued ? 1 : 0);
    if (!c.want_queued) {
      // Nothing was marked: the stored row is as it was.
      auto after = pdfindex::getPageStatus(ctx_, **db, page);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->OCRStatus, before->OCRStatus);
      EXPECT_EQ(after->Reason, before->Reason);
    }
  }
}

}  // namespace
}  // namespace tarnwick::pdfocr
