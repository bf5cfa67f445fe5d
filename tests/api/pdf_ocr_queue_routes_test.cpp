// The page OCR queue routes over real HTTP with the OCR core this build makes: an
// image-only PDF of printed pages is scheduled around the page in view, recognised by
// the real core, and its words found in the page text index and the PDF search.
#include <gtest/gtest.h>

#include <thread>

#include "api/ocr/pdf_ocr_queue_routes.h"
#include "api/shell/routes.h"
#include "core/unicode.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/resource_files.h"
#include "ocr/ocr_plugins.h"
#include "pdfindex/cache.h"
#include "plugin_test_util.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::PageSpec;
using tarnwick::testing::ScannedPage;

// The words printed on pages 3 to 7; every other page is a blank scan.
const std::map<int, std::vector<std::string>> kPrinted = {
    {3, {"Harbour lantern seven", "Orchard maple bridge", "Copper kettle winter"}},
    {4, {"Meadow silver river", "Candle market autumn", "Granite tower north"}},
    {5, {"Quiet harbour lights", "Velvet garden morning", "Marble station spring"}},
    {6, {"Timber valley eastern", "Crystal fountain south", "Hollow forest evening"}},
    {7, {"Amber window summer", "Distant island thunder", "Gentle breeze harvest"}},
};

class PDFOCRQueueRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    tarnwick::testing::UseBuiltEngine();
    ASSERT_TRUE(InstallBuiltOCRCore(cwd_.path()));

    std::vector<tarnwick::testing::RawPage> pages;
    for (int p = 1; p <= 100; ++p) {
      auto it = kPrinted.find(p);
      if (it == kPrinted.end()) {
        tarnwick::testing::RawPage blank;
        blank.content = "q 612 0 0 792 0 0 cm /Scan Do Q\n";
        blank.xobjects = {{"Scan", tarnwick::testing::ImageXObject(8, 8)}};
        pages.push_back(std::move(blank));
        continue;
      }
      PageSpec printed;
      double y = 680;
      for (const auto& line : it->second) {
        printed.runs.push_back({line, 72, y, 30});
        y -= 70;
      }
      pages.push_back(ScannedPage(printed, 2, 0, /*text_layer=*/false));
    }
    AddResource("scan", "scan.pdf", "");
    file_ = filesys::GetResourcePath("pdf", "scan-scan.pdf");
    tarnwick::testing::WriteFile(file_, tarnwick::testing::MakeRawPDF(pages));
    auto meta = Services().text_index->EnsureDocument(core::Context::Background(), "scan", file_);
    ASSERT_TRUE(meta) << meta.error().text();
    hash_ = meta->PDFHash;
    SetAutoOCR(true);
  }
  void TearDown() override {
    // The process's scheduler outlives the test: nothing of this PDF may run on.
    pdfocr::Cancel(Services().ocr_scheduler, hash_);
    for (int i = 0; i < 2000 && pdfocr::Snapshot(Services().ocr_scheduler, hash_).Running > 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    WorkspaceTest::TearDown();
  }
  void SetAutoOCR(bool on) {
    filesys::PDFViewerState v;
    v.AutoOCREnabled = on;
    ASSERT_TRUE(filesys::SavePDFViewerState("scan", v));
  }
  // The scheduler holds the page at exactly this priority: an enqueue at it changes
  // nothing, one below moves the job.
  void ExpectQueuedAt(int page, int priority) {
    pdfocr::Job j;
    j.ResourceID = "scan";
    j.PDFPath = file_.string();
    j.PDFHash = hash_;
    j.Page = page;
    j.Priority = priority;
    EXPECT_EQ(pdfocr::Enqueue(Services().ocr_scheduler, j), "queued") << page;
    j.Priority = priority - 1;
    EXPECT_EQ(pdfocr::Enqueue(Services().ocr_scheduler, j), "reprioritized") << page;
  }
  // The page's text index reply; a page not indexed yet answers with its status too.
  core::Json TextIndex(int page) {
    return Call("GET", "/api/pdf/scan/index/pages/" + std::to_string(page) + "/text-index").body;
  }
  // Polls until the page's OCR is ready; its text index then.
  core::Json WaitOCRReady(int page) {
    for (int i = 0; i < 1200; ++i) {
      auto body = TextIndex(page);
      const std::string ocr = body["status"].value("ocrStatus", "");
      if (ocr == "ready" || body["status"].value("status", "") == "error") return body;
      std::this_thread::sleep_for(100ms);
    }
    return TextIndex(page);
  }

  ScopedWorkingDir cwd_;
  tarnwick::testing::ScopedEnv engine_{"TARNWICK_PDF_OCR_ENGINE", std::nullopt};
  tarnwick::testing::ScopedEnv layout_{"TARNWICK_PDF_LAYOUT_ENGINE", "off"};
  fs::path file_;
  std::string hash_;
};

TEST_F(PDFOCRQueueRoutesTest, VisiblePagesAreRecognisedAndFoundBySearch) {
  // Held back while the test looks at the queue.
  auto pause = Call("POST", "/api/pdf/scan/ocr/activity", {{"durationMs", 4000}});
  ASSERT_EQ(pause.status, 202) << pause.body;
  EXPECT_EQ(pause.body["ocrQueue"]["paused"], true);
  EXPECT_EQ(pause.body["ocrQueue"]["pauseReason"], "interactive");

  auto r = Call("POST", "/api/pdf/scan/ocr/schedule", {{"centerPage", 5}, {"radius", 2}, {"reason", "visible"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["meta"]["pageCount"], 100);
  core::Json want = core::Json::array();
  for (int p = 3; p <= 7; ++p) want.push_back({{"page", p}, {"state", "queued"}});
  EXPECT_EQ(r.body["scheduled"], want);
  EXPECT_EQ(r.body["ocrQueue"]["pages"], (core::Json{3, 4, 5, 6, 7}));
  const std::pair<int, int> priorities[] = {{3, 10}, {4, 11}, {5, 0}, {6, 13}, {7, 14}};
  for (auto [page, priority] : priorities) ExpectQueuedAt(page, priority);
  EXPECT_EQ(TextIndex(4)["status"]["ocrStatus"], "queued");

  for (const auto& [page, lines] : kPrinted) {
    auto body = WaitOCRReady(page);
    ASSERT_EQ(body["status"]["ocrStatus"], "ready") << body;
    EXPECT_EQ(body["status"]["status"], "ready");
    EXPECT_EQ(body["status"]["finalTextSource"], "ocr");
    std::string text;
    bool tagged = true;
    for (const auto& line : body["textIndex"]["lines"]) {
      // The recogniser may take a first letter for a capital one.
      text += core::ToLower(line.value("text", "")) + "\n";
      tagged = tagged && !line.value("regionId", "").empty() && !line.value("columnId", "").empty();
    }
    EXPECT_TRUE(tagged) << body["textIndex"]["lines"];
    for (const auto& l : lines) EXPECT_NE(text.find(core::ToLower(l)), std::string::npos) << page << ": " << body;
  }
  auto search = Call("GET", "/api/pdf/scan/index/search?q=lantern");
  ASSERT_EQ(search.status, 200) << search.body;
  ASSERT_FALSE(search.body["results"].empty()) << search.body;
  EXPECT_EQ(search.body["results"][0]["page"], 3);
  // Whatever the search queued for the pages still waiting goes.
  ASSERT_EQ(Call("POST", "/api/pdf/scan/ocr/cancel").status, 200);
  for (int i = 0; i < 2000 && pdfocr::Snapshot(Services().ocr_scheduler, hash_).Running > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }

  // A stored result of another engine version is out of date: reading the page's text
  // index queues it again, and the new result settles it.
  for (const fs::path& f : {*pdfindex::ocrCachePath(hash_, 5), pdfindex::resourceOCRCachePath("scan", 5)}) {
    auto j = *core::ParseJSON(tarnwick::testing::ReadFile(f));
    j["ocrEngineVersion"] = "ocr-pipeline-v8:older";
    tarnwick::testing::WriteFile(f, core::EncodeJSON(j));
  }
  EXPECT_EQ(TextIndex(5)["status"]["ocrStatus"], "queued");
  ASSERT_EQ(WaitOCRReady(5)["status"]["ocrStatus"], "ready");
  EXPECT_EQ(TextIndex(5)["status"]["ocrStatus"], "ready");

  // With the queue idle, the status resumes pages still waiting, nearest the reader first.
  auto status = Call("GET", "/api/pdf/scan/ocr/status?page=5");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body["indexStatus"]["pageCount"], 100);
  const auto& resumed = status.body["resumedOcrPages"];
  ASSERT_TRUE(resumed.is_array()) << status.body;
  ASSERT_FALSE(resumed.empty()) << status.body;
  for (const auto& p : resumed) EXPECT_TRUE(p.get<int>() < 3 || p.get<int>() > 7) << resumed;
}

TEST_F(PDFOCRQueueRoutesTest, AutoOCROffCancelAndPause) {
  // Queued while automatic OCR was on, dropped when it went off before the job ran: the
  // page does not stay "queued". (Indexed first, so that no indexing of it interferes.)
  ASSERT_TRUE(Services().text_index->ProcessPage(core::Context::Background(), "scan", file_, hash_, 20));
  ASSERT_EQ(Call("POST", "/api/pdf/scan/ocr/activity", {{"durationMs", 1500}}).status, 202);
  ASSERT_EQ(Call("POST", "/api/pdf/scan/ocr/schedule", {{"pages", {20}}, {"reason", "visible"}}).status, 202);
  EXPECT_EQ(TextIndex(20)["status"]["ocrStatus"], "queued");
  SetAutoOCR(false);
  for (int i = 0; i < 600; ++i) {
    auto q = pdfocr::Snapshot(Services().ocr_scheduler, hash_);
    if (q.Queued == 0 && q.Running == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(TextIndex(20)["status"]["ocrStatus"], "pending");


  auto r = Call("POST", "/api/pdf/scan/ocr/schedule", {{"centerPage", 5}, {"radius", 2}, {"reason", "visible"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["scheduled"], core::Json::array());
  EXPECT_NE(TextIndex(5)["status"].value("ocrStatus", ""), "queued");  // nothing marked

  // A user's own request still runs with automatic OCR off; held by a pause here.
  ASSERT_EQ(Call("POST", "/api/pdf/scan/ocr/activity?durationMs=4000&reason=scroll").body["ocrQueue"]["pauseReason"],
            "scroll");
  r = Call("POST", "/api/pdf/scan/ocr/schedule?reason=selection", {{"pages", {9, 9, 0, 101, 12}}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["scheduled"], (core::Json{{{"page", 9}, {"state", "queued"}}, {{"page", 12}, {"state", "queued"}}}));
  ExpectQueuedAt(9, 20);
  auto cancel = Call("POST", "/api/pdf/scan/ocr/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.body["resourceId"], "scan");
  EXPECT_EQ(cancel.body["cancelled"], 2);
  EXPECT_EQ(cancel.body["ocrQueue"]["queued"], 0);
  // The status does not resume while automatic OCR is off.
  auto status = Call("GET", "/api/pdf/scan/ocr/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body["resumedOcrPages"].is_null());

  // Bad input and unknown PDFs.
  EXPECT_EQ(Call("POST", "/api/pdf/scan/ocr/schedule", {{"pages", "3"}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/pdf/scan/ocr/schedule", {{"radius", 1.5}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/pdf/scan/ocr/activity", {{"durationMs", "x"}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/pdf/nope/ocr/cancel").status, 404);
  EXPECT_EQ(Call("GET", "/api/pdf/nope/ocr/status").status, 404);
}

TEST(PDFOCRSchedulePages, NormalisedAndPrioritised) {
  struct Case {
    int count;
    pdfOCRScheduleRequest req;
    std::vector<int> want;
  };
  const Case cases[] = {
      {100, {.CenterPage = 5, .Radius = 2}, {3, 4, 5, 6, 7}},
      {200, {.Pages = {0, 3, 3, 250}}, {3}},
      {4, {.Pages = {2}, .All = true}, {1, 2, 3, 4}},
      {10, {.CenterPage = 9, .Radius = -3}, {9}},
      {0, {.CenterPage = 1, .Radius = 1, .All = true}, {}},
      // A radius far past the document ends with it instead of counting to 2^31.
      {3, {.CenterPage = 2, .Radius = INT64_MAX}, {1, 2, 3}},
      {3, {.Pages = {INT64_MAX, INT64_MIN}, .CenterPage = INT64_MAX, .Radius = INT64_MAX}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePDFOCRSchedulePages(c.count, c.req), c.want) << c.count;

  struct Word {
    std::string priority, reason;
    bool background;
    int want;
  };
  const Word words[] = {{"", "visible", false, 0}, {"near", "visible", false, 10}, {"", "", false, 20},
                        {"Search ", "", false, 40}, {"", "", true, 90},            {"", "Manual", true, 20},
                        {"odd", "", false, 20},     {"odd", "", true, 90},         {"", " viewport ", false, 0}};
  for (const auto& w : words) {
    pdfOCRScheduleRequest r;
    r.Priority = w.priority;
    r.Reason = w.reason;
    r.Background = w.background;
    EXPECT_EQ(pdfOCRPriorityFromRequest(r), w.want) << w.priority << "/" << w.reason;
  }
}

}  // namespace
}  // namespace tarnwick::api::testing
