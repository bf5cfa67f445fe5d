// The page OCR routes over real HTTP, with a real PDF and the real engine: text items
// and raw engine items stored, a queued OCR job for a request without body, the revision
// check, and the user's correction of a page with a text layer.
#include <gtest/gtest.h>

#include "api/shell/routes.h"
#include "filesys/resource_files.h"
#include "support/pdf_fixtures.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;

// Runs the OCR routes on one two-page PDF and compares the reply with what was stored. SetUp
// writes the PDF, registers it as "book" and indexes it, so every test starts with that PDF's
// hash, which requests send back as their baseRevision. Tests then post to a page through Call and
// look at the outcome from another side: the merged-page route, the result file under pdf-ocr, or
// the text index itself. Page 2 takes OCR text because it has none of its own, while page 1 shows
// how OCR and corrections meet a text layer.
class PDFOCRRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    tarnwick::testing::UseBuiltEngine();
    // Page 1 has a text layer, page 2 none.
    tarnwick::testing::PageSpec text, blank;
    text.runs = {{"Printed heading line", 72, 700, 14}};
    AddResource("book", "stored.pdf", "", "2024-01-01T00:00:00Z", "pdf");
    file_ = filesys::DataDir() / "resources" / "pdf" / "book-stored.pdf";
    tarnwick::testing::WriteFile(file_, tarnwick::testing::MakePDF({text, blank}));
    // The index reads the file, so this has to follow WriteFile. A fatal failure here also keeps
    // the test body from running with an empty hash_.
    auto meta = Services().text_index->EnsureDocument(core::Context::Background(), "book", file_);
    ASSERT_TRUE(meta) << meta.error().text();
    hash_ = meta->PDFHash;
  }
  // Reads the index directly and keeps nothing between calls, so a call after a store or a
  // recorded error shows the state at that moment.
  pdfindex::PageStatus statusOf(int page) {
    return Services().text_index->ReadMergedPage(core::Context::Background(), "book", file_, page).status;
  }

  fs::path file_;
  std::string hash_;
};

TEST_F(PDFOCRRoutesTest, TextItemsAreStoredAndBecomeThePagesText) {
  core::Json body = {{"baseRevision", hash_},
                     {"textItems", {{{"text", "Scanned words"}, {"bbox", {72, 600, 200, 620}}, {"confidence", 0.9}}}}};
  auto r = Call("POST", "/api/pdf/book/ocr/pages/2", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  // Storing OCR text leaves the revision as it was: it stands for the PDF's bytes, so the same
  // base still fits the next request.
  EXPECT_EQ(r.body["meta"]["pdfHash"], hash_);
  ASSERT_EQ(r.body["page"]["items"].size(), 1u);
  EXPECT_EQ(r.body["page"]["items"][0]["text"], "Scanned words");
  // A second request shows that the items were stored and not just echoed in the first reply.
  auto merged = Call("GET", "/api/pdf/book/index/pages/2/merged");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.body["status"]["finalTextSource"], "ocr");
  EXPECT_EQ(merged.body["status"]["ocrStatus"], "ready");
  EXPECT_EQ(merged.body["page"]["items"][0]["text"], "Scanned words");
  const auto result = *core::ParseJSON(tarnwick::testing::ReadFile(filesys::DataDir() / "pdf-ocr" / "book" / "page-2.json"));
  EXPECT_EQ(result["ocrEngine"], "manual");
  EXPECT_EQ(result["sourceImageHash"], "");  // the text-items way computes no image hash
}

TEST_F(PDFOCRRoutesTest, RawEngineItemsAreMappedFromImagePixels) {
  core::Json body = {{"baseRevision", hash_},
                     {"items", {{{"text", "Total"}, {"score", 0.8},
                                 {"box", {{140, 181.2}, {280, 181.2}, {280, 362.4}, {140, 362.4}}}}}}};
  auto r = Call("POST", "/api/pdf/book/ocr/pages/2", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The example's 1400 × 1812 image maps to [61.2, 633.6, 122.4, 712.8]; the engine's
  // image of this page is what the route used.
  auto image = Services().renderer->GetOCRPageImage(core::Context::Background(), "book", file_, 2, 1400);
  ASSERT_FALSE(image.Err);
  // Dividing by the rendered image's own size keeps the expectation right even when its height is
  // not exactly 1812.
  const double w = image.Image.Width, h = image.Image.Height;
  const auto& bbox = r.body["page"]["items"][0]["bbox"];
  // Pixel rows count downwards and PDF points upwards, so the box's lower edge comes from its
  // largest y. On a 1400 × 1812 image, x 140 gives 140 / 1400 * 612 = 61.2, and y 362.4 gives 792
  // - 0.2 * 792 = 633.6.
  const double want[4] = {140 / w * 612, 792 - 362.4 / h * 792, 280 / w * 612, 792 - 181.2 / h * 792};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(bbox[i].get<double>(), want[i], 1e-6) << i;
  const auto result = *core::ParseJSON(tarnwick::testing::ReadFile(filesys::DataDir() / "pdf-ocr" / "book" / "page-2.json"));
  EXPECT_EQ(result["sourceImageHash"].get<std::string>().size(), 64u);  // the OCR image's hash
}

TEST_F(PDFOCRRoutesTest, NoBodyQueuesTheOCRJob) {
  // With no body to carry it, the base revision travels in the query.
  auto r = Call("POST", "/api/pdf/book/ocr/pages/2?baseRevision=" + hash_);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["queueState"], "queued");
  EXPECT_EQ(r.body["status"]["ocrStatus"], "queued");
  EXPECT_EQ(r.body["status"]["status"], "processing");
}

TEST_F(PDFOCRRoutesTest, APageReadFromItsTextLayerIsNotQueuedAndAFailedOCRLeavesItReady) {
  auto r = Call("POST", "/api/pdf/book/ocr/pages/1?baseRevision=" + hash_);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["queueState"], "skipped");
  EXPECT_EQ(r.body["status"]["status"], "ready");
  // The queue is counted as well, so "skipped" cannot be a mere label on a job that was queued
  // after all.
  EXPECT_EQ(pdfocr::Snapshot(Services().ocr_scheduler, hash_).Queued, 0);

  // An OCR failure recorded on such a page keeps its text and its "ready".
  auto mark = Services().text_index->MarkOCRError(core::Context::Background(), "book", file_, 1, "engine failed");
  ASSERT_FALSE(mark.err);
  EXPECT_EQ(mark.status.Status, "ready");
  EXPECT_EQ(mark.status.OCRStatus, "error");
  EXPECT_EQ(mark.status.Error, "engine failed");
  // Reading the page again shows that the index holds the status which MarkOCRError returned.
  EXPECT_EQ(statusOf(1).Status, "ready");
  EXPECT_EQ(statusOf(1).FinalTextSource, "native");
  // A page without text of its own still fails as before.
  EXPECT_EQ(Services().text_index->MarkOCRError(core::Context::Background(), "book", file_, 2, "x").status.Status,
            "error");
}

TEST_F(PDFOCRRoutesTest, RefusalsComeBeforeAnyStore) {
  struct Case {
    std::string target;
    core::Json body;
    int status;
    std::string error;
  };
  // The cases also fix the order of the checks. Pages 0 and 3, just outside 1 to 2, give 400
  // although they send no base, which alone would give 409; a textItems of the wrong type also
  // wins over the missing base. The twenty-digit page number exceeds 64 bits and must be refused,
  // not wrapped into range. An empty error means that the message is not compared.
  const std::vector<Case> cases = {
      {"/api/pdf/book/ocr/pages/2?baseRevision=" + std::string(64, '0'), nullptr, 409,
       "pdf index baseRevision is stale"},
      {"/api/pdf/book/ocr/pages/2", nullptr, 409, "pdf index baseRevision is stale"},
      {"/api/pdf/book/ocr/pages/0", nullptr, 400, "invalid pageNumber"},
      {"/api/pdf/book/ocr/pages/3", nullptr, 400, "invalid pageNumber"},
      {"/api/pdf/book/ocr/pages/99999999999999999999", nullptr, 400, "invalid pageNumber"},
      {"/api/pdf/book/ocr/pages/2", {{"baseRevision", 5}}, 400, ""},
      {"/api/pdf/book/ocr/pages/2", {{"textItems", "nope"}}, 400, ""},
      {"/api/pdf/book/ocr/pages/2/correction", nullptr, 400, ""},
      {"/api/pdf/book/ocr/pages/2/correction", {{"text", "x"}, {"rect", {0, 0, 9, 9}}}, 409,
       "pdf index baseRevision is stale"},
      {"/api/pdf/..%2F..%2Fetc/ocr/pages/1", nullptr, 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status != 404) EXPECT_EQ(r.body["ok"], false) << c.target;
    if (!c.error.empty()) EXPECT_EQ(r.body["error"], c.error) << c.target;
    // A conflict reply names the current revision, so a client can tell which base its request
    // should have had.
    if (c.status == 409) {
      EXPECT_EQ(r.body["code"], "pdf_index_revision_conflict");
      EXPECT_EQ(r.body["currentRevision"], hash_);
    }
  }
  // Results for this PDF go below this directory, so its absence after the loop covers all the
  // cases at once.
  EXPECT_FALSE(fs::exists(filesys::DataDir() / "pdf-ocr" / "book"));
}

TEST_F(PDFOCRRoutesTest, BoxesAtTheLimitsOfDoublesStoreCleanly) {
  // The huge box is 1.7e308 + 1.7e308 = 3.4e308 wide, more than a double holds, so its width
  // becomes infinite. The tiny one has sides of about 0.000001 and still counts as having area.
  auto a = Call("POST", "/api/pdf/book/ocr/pages/2",
                {{"baseRevision", hash_},
                 {"textItems", {{{"text", "huge"}, {"bbox", {-1.7e308, -1.7e308, 1.7e308, 1.7e308}}},
                                {{"text", "tiny"}, {"bbox", {1, 1, 1.000001, 1.000001}}}}}});
  // A box of infinite extent is dropped like one without area.
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body["page"]["items"].size(), 1u);
  EXPECT_EQ(a.body["page"]["items"][0]["text"], "tiny");
  auto b = Call("POST", "/api/pdf/book/ocr/pages/2/correction",
                {{"baseRevision", hash_}, {"text", "x"}, {"rect", {1.7e308, 1.7e308, -1.7e308, -1.7e308}}});
  EXPECT_EQ(b.status, 500) << b.body;
  EXPECT_EQ(b.body["error"], "correction rect is invalid");
  // JSON has no number for infinity, so a page that still reads well shows that no such value
  // reached the stored files.
  auto merged = Call("GET", "/api/pdf/book/index/pages/2/merged");
  EXPECT_EQ(merged.status, 200) << merged.body;
}

TEST_F(PDFOCRRoutesTest, ACorrectionOfThePrintedTextIsShown) {
  ASSERT_TRUE(Services().text_index->ProcessPage(core::Context::Background(), "book", file_, hash_, 1));
  // The starting point has to be "native", or the later "hybrid" would not show that the
  // correction changed anything.
  ASSERT_EQ(statusOf(1).FinalTextSource, "native");
  core::Json body = {{"baseRevision", hash_}, {"text", "Printed heading, corrected"}, {"rect", {60, 690, 400, 720}}};
  auto r = Call("POST", "/api/pdf/book/ocr/pages/1/correction", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto merged = Call("GET", "/api/pdf/book/index/pages/1/merged");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.body["status"]["finalTextSource"], "hybrid");
  // One item means the correction took the place of the printed line inside its rect; two would
  // mean that both are shown.
  ASSERT_EQ(merged.body["page"]["items"].size(), 1u);
  EXPECT_EQ(merged.body["page"]["items"][0]["text"], "Printed heading, corrected");

  // Each of these two requests has a single defect. Here the rect is good and the text only
  // spaces; in the next the text is good and the rect has no width.
  auto blank = Call("POST", "/api/pdf/book/ocr/pages/1/correction",
                    {{"baseRevision", hash_}, {"text", "  "}, {"rect", {0, 0, 5, 5}}});
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body["error"], "corrected text is required");
  auto flat = Call("POST", "/api/pdf/book/ocr/pages/1/correction",
                   {{"baseRevision", hash_}, {"text", "x"}, {"rect", {0, 0, 0, 5}}});
  EXPECT_EQ(flat.status, 500);
  EXPECT_EQ(flat.body["error"], "correction rect is invalid");
  EXPECT_TRUE(fs::exists(*pdfindex::indexDirtyPath(hash_)));
}

}  // namespace
}  // namespace tarnwick::api::testing
