// The need rules and reason words of page OCR, the version text of stored results, the
// preparation slot and the job's time limit.
#include "pdfocr/ocr_need.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pdfocr/page_job.h"
#include "support/scoped_env.h"

namespace tarnwick::pdfocr {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::ScopedEnv;

// Each row sends one reason through three independent predicates. Padding and upper case must not
// matter, so " Manual " counts as manual and "MIXED-PAGE" as mixed-page. The answers do not imply
// each other: "auto-outline-mixed" gets all three, while "mixed-ocr" asks for mixed recognition
// yet neither passes the gate nor forces.
TEST(PDFOCRReasons, WordsTrimmedAndFoldedForceAndGate) {
  struct Case {
    std::string reason;
    bool force_flag, allowed, forces, mixed;
  };
  const Case cases[] = {
      {" Manual ", false, true, true, false},        {"selection", false, true, true, false},
      {"auto-outline", false, true, true, false},    {"page-request", false, true, true, false},
      {"auto-outline-mixed", false, true, true, true}, {"mixed-ocr", false, false, false, true},
      {"image-text", false, false, false, true},     {"MIXED-PAGE", false, false, false, true},
      {"visible", false, false, false, false},       {"visible", true, false, true, false},
      {"resume", false, false, false, false},        {"search-backfill", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    Job j = reasonOnlyJob(c.reason);
    // The flag is set apart from the reason to show that it only forces: "visible" with Force set
    // forces recognition but is still refused while automatic OCR is disabled.
    j.Force = c.force_flag;
    EXPECT_EQ(pdfOCRJobAllowedWhenAutoOCRDisabled(j), c.allowed) << c.reason;
    EXPECT_EQ(pdfOCRJobForcesRecognition(j), c.forces) << c.reason;
    EXPECT_EQ(pdfOCRJobRequestsMixedPageRecognition(j), c.mixed) << c.reason;
  }
}

// Builds the least index the rules can tell apart: one default character makes the character list
// non-empty, and an empty strategy leaves Layout unset instead of present with a blank name.
pdfindex::PageTextIndex withChars(bool chars, std::string strategy = "") {
  pdfindex::PageTextIndex idx;
  if (chars) idx.Chars.resize(1);
  if (!strategy.empty()) {
    idx.Layout.emplace();
    idx.Layout->Strategy = strategy;
  }
  return idx;
}

TEST(PDFOCRNeed, RulesInOrder) {
  ScopedEnv layout{"TARNWICK_PDF_LAYOUT_ENGINE", "off"};
  struct Case {
    const char* name;
    pdfindex::PageStatus status;
    bool chars;
    bool want;
  };
  // The rows overlap on purpose, so the expected values fix which rule wins. "ocr ready" is also a
  // scanned page, yet needs nothing; "not required" beats an OCR text source; "ocr source" and
  // "scanned" need OCR although characters exist, whereas the same characters settle a page that
  // is merely sparse.
  const Case cases[] = {
      {"native text with chars", {.HasNativeText = true, .FinalTextSource = "hybrid"}, true, false},
      {"ocr ready", {.ScannedPage = true, .OCRStatus = "ready"}, false, false},
      {"not required", {.OCRStatus = "not_required", .FinalTextSource = "ocr"}, false, false},
      {"ocr source", {.OCRStatus = "pending", .FinalTextSource = "ocr"}, true, true},
      {"scanned", {.ScannedPage = true, .OCRStatus = "pending"}, true, true},
      {"chars", {.NativeTextStatus = "sparse", .OCRStatus = "pending"}, true, false},
      {"sparse", {.NativeTextStatus = "sparse", .OCRStatus = "pending", .FinalTextSource = "native"}, false, true},
      {"garbled", {.NativeTextStatus = "garbled"}, false, true},
      {"otherwise", {.NativeTextStatus = "ready"}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfPageNeedsOCR(c.status, withChars(c.chars)), c.want) << c.name;
}

TEST(PDFOCRNeed, LayoutRefreshSettlesOnceTheEngineWasTried) {
  const std::string tag = "layout=paddle-doclayout:PP-DocLayout-M";
  const pdfindex::PageStatus scanned{.ScannedPage = true, .OCRStatus = "ready"};
  const pdfindex::PageStatus native{.HasNativeText = true, .FinalTextSource = "native"};
  EXPECT_FALSE(pdfPageNeedsOCRLayoutRefreshWithVersion("", scanned, withChars(false)));
  EXPECT_FALSE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, native, withChars(true)));
  // The stored strategy is compared after trimming, with the engine name in the tag, the part
  // between "=" and ":". A layout already made by that engine needs no refresh, even with no
  // stored version passed.
  EXPECT_FALSE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, scanned, withChars(true, " paddle-doclayout ")));
  EXPECT_TRUE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, scanned, withChars(true, "layout-panels")));
  EXPECT_TRUE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, scanned, withChars(true), "ocr-pipeline-v9:x"));
  // The result was made with this layout engine active and it found no region: the pixel
  // rules' layout stays, the page is not queued again.
  EXPECT_FALSE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, scanned, withChars(true, "layout-panels"),
                                                       "ocr-pipeline-v9:x+" + tag));
  // The whole tag has to match, model included: a result made with the same engine but the model
  // "Other" does not count as tried, so the page is refreshed.
  EXPECT_TRUE(pdfPageNeedsOCRLayoutRefreshWithVersion(tag, scanned, withChars(true, "layout-panels"),
                                                      "ocr-pipeline-v9:x+layout=paddle-doclayout:Other"));
}

TEST(PDFOCRVersion, MixedTagOnceAndOnlyForMixedJobs) {
  ScopedEnv layout{"TARNWICK_PDF_LAYOUT_ENGINE", "off"};
  const Job mixed = reasonOnlyJob("mixed-page"), whole = reasonOnlyJob("visible");
  EXPECT_EQ(pdfOCRPipelineVersionForJob(" v9:x ", whole), "v9:x");
  EXPECT_EQ(pdfOCRPipelineVersionForJob("v9:x", mixed), "v9:x:mixed-contrast-v1");
  const std::string once = pdfOCRPipelineVersionForJob("v9:x", mixed);
  EXPECT_EQ(pdfOCRPipelineVersionForJob(once, mixed), once);
  // The marker is found anywhere in the text, even without its colon, so nothing is appended here.
  EXPECT_EQ(pdfOCRPipelineVersionForJob("v9mixed-contrast-v1", mixed), "v9mixed-contrast-v1");
  // A blank version stays empty even for a mixed job; the marker never stands alone as a version.
  EXPECT_EQ(pdfOCRPipelineVersionForJob("  ", mixed), "");
}

TEST(PDFOCRPreparationSlot, OneHolderCancellableWaitFreedOnFailure) {
  std::atomic<bool> release{false}, held{false};
  std::thread holder([&] {
    (void)withPDFOCRPagePreparationSlot(core::Context::Background(), [&]() -> core::Status {
      // Set from inside the work, so the main thread goes on only once the slot is really taken.
      // Otherwise a waiter below could get the slot itself and run.
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return {};
    });
  });
  while (!held) std::this_thread::sleep_for(1ms);

  // A waiter whose job is cancelled gives up with the context's error and runs nothing.
  auto ctx = core::Context::Background().WithCancel();
  bool ran = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto st = withPDFOCRPagePreparationSlot(ctx, [&]() -> core::Status {
    ran = true;
    return {};
  });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(core::kCancelled));
  EXPECT_FALSE(ran);
  // A deadline ends a wait too.
  st = withPDFOCRPagePreparationSlot(core::Context::Background().WithTimeout(10ms), [&]() -> core::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
  // The holder keeps the slot until here, so both waits above could end only through their
  // contexts.
  release = true;
  holder.join();

  // A work that fails or throws gives the slot back.
  EXPECT_FALSE(withPDFOCRPagePreparationSlot(core::Context::Background(),
                                             []() -> core::Status { throw std::runtime_error("boom"); }));
  // This call has no deadline: it can return only because the throwing work before it gave the
  // slot back. That exception came out as a failed status and did not reach the caller.
  EXPECT_FALSE(withPDFOCRPagePreparationSlot(core::Context::Background(),
                                             []() -> core::Status { return core::Fail("no"); }));
  // The timeout turns a slot that was not given back into a failed expectation instead of a test
  // that hangs.
  EXPECT_TRUE(withPDFOCRPagePreparationSlot(core::Context::Background().WithTimeout(1s),
                                            []() -> core::Status { return {}; }));
}

TEST(PDFOCRJobTimeout, CoversThreeRecognitionsTheLayoutAndPreparation) {
  ScopedEnv ocr{"TARNWICK_OCR_TIMEOUT", "20s"};
  // Keeps a millisecond setting from the surrounding environment out of the test, so that the
  // "20s" above is the recognition limit.
  ScopedEnv ocr_ms{"TARNWICK_OCR_TIMEOUT_MS", std::nullopt};
  ScopedEnv layout{"TARNWICK_PDF_LAYOUT_TIMEOUT_MS", "5000"};
  // With these settings the limit is 60 + 3 × 20 + 5 = 125 s. The parts are added up, so raising
  // the recognition limit by one second lengthens the job's by three.
  EXPECT_EQ(pdfOCRJobTimeout(), 60s + 3 * 20s + 5s);
}

}  // namespace
}  // namespace tarnwick::pdfocr
