// The PDF index routes over real HTTP on PDFs made by PDFium, with the real engine and
// the real page-indexing worker: open queues the pages around the page, merged and
// text-index answer 202 until their page is indexed, the page image carries its headers,
// search back-fills the index, and cancel only ever touches the route's own PDF.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "api/pdf/pdf_index_routes.h"
#include "api/shell/routes.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "index/resources.h"
#include "pdfocr/scheduler.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;

TEST(PDFIndexRouteRules, ImagePriority) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"current", -100}, {" Visible ", -100}, {"viewport", -100}, {"IMMEDIATE", -100},
               {"near", 50},      {"prefetch", 50},    {"background", 200}, {"5000", 1000},
               {"-5000", -1000},  {"+7", 7},           {"-3", -3},          {"abc", 0},
               {"", 0},           {"1.5", 0},          {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(parsePDFPageImagePriority(c.text), c.want) << c.text;
}

TEST(PDFIndexRouteRules, SearchOCRSwitchAndBackfillPages) {
  for (const char* on : {"1", "true", "TRUE", " on ", "yes", "ocr"}) EXPECT_TRUE(parsePDFSearchOCREnabled(on)) << on;
  for (const char* off : {"2", "", "off", "no"}) EXPECT_FALSE(parsePDFSearchOCREnabled(off)) << off;
  EXPECT_EQ(searchBackfillPages(5, 10, 4), (std::vector<int>{5, 4, 6, 3}));
  EXPECT_EQ(searchBackfillPages(1, 3, 0), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(searchBackfillPages(3, 3, 2), (std::vector<int>{3, 2}));
  EXPECT_EQ(searchBackfillPages(7, 5, 10), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(searchBackfillPages(1, 0, 5).empty());
}

class PDFIndexRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ::unsetenv("PDFIUM_MAX_SOURCE_BYTES");
    tarnwick::testing::UseBuiltEngine();
  }
  void AddPDF(const std::string& id, const std::string& bytes) {
    AddResource(id, "stored.pdf", "", "2024-01-01T00:00:00Z", "pdf");
    tarnwick::testing::WriteFile(filesys::DataDir() / "resources" / "pdf" / (id + "-stored.pdf"), bytes);
  }
  static std::string TenPages() {
    std::vector<tarnwick::testing::PageSpec> pages(10);
    for (int i = 0; i < 10; ++i) {
      pages[i].runs = {{"Chapter " + std::to_string(i + 1) + " title", 72, 720, 18},
                       {"The quick brown fox jumps over the lazy dog", 72, 690, 12}};
    }
    return tarnwick::testing::MakePDF(pages);
  }
  // Polls until the route answers 200 (at most 30 s: a loaded machine indexes slowly);
  // the last reply.
  Reply Until200(const std::string& target) {
    Reply r;
    for (int i = 0; i < 3000; ++i) {
      r = Call("GET", target);
      if (r.status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
  }
  tarnwick::testing::ScopedEnv noWebP_{"PATH", "/nonexistent"};
};

TEST_F(PDFIndexRoutesTest, PageReadsBeyondTheLastPageOrOfABrokenPDFAreErrorsNotPending) {
  AddPDF("book", TenPages());
  AddPDF("broken", "not a pdf at all");
  for (const char* route : {"merged", "text-index"}) {
    // Asked twice: a page the document lacks is never queued, so it never turns pending.
    for (int round = 0; round < 2; ++round) {
      auto beyond = Call("GET", std::string("/api/pdf/book/index/pages/11/") + route);
      EXPECT_EQ(beyond.status, 400) << route << " " << beyond.body;
      EXPECT_EQ(beyond.body["ok"], false);
      EXPECT_EQ(beyond.body["error"], "page 11 out of range") << route;
      auto broken = Call("GET", std::string("/api/pdf/broken/index/pages/1/") + route);
      EXPECT_EQ(broken.status, 500) << route << " " << broken.body;
      EXPECT_EQ(broken.body["ok"], false);
      EXPECT_NE(broken.body.value("error", ""), "page text index is pending") << route;
    }
  }
}

TEST_F(PDFIndexRoutesTest, OpenQueuesTheNeighboursAndPageReadsAnswer202UntilIndexed) {
  AddPDF("book", TenPages());
  auto meta = Call("GET", "/api/pdf/book/index/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.body["meta"]["pageCount"], 10);
  const std::string hash = meta.body["meta"]["pdfHash"];

  // A page no one asked for yet is not ready: 202, and it is queued by the read.
  auto merged = Call("GET", "/api/pdf/book/index/pages/9/merged");
  EXPECT_EQ(merged.status, 202) << merged.body;
  EXPECT_EQ(merged.body["ok"], false);
  EXPECT_EQ(merged.body["status"]["status"], "pending");
  EXPECT_TRUE(merged.body.contains("error"));
  auto later = Until200("/api/pdf/book/index/pages/9/merged");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body["page"]["items"][0]["text"], "Chapter 9 title");
  EXPECT_EQ(later.body["status"]["ocrStatus"], "not_required") << later.body;

  auto open = Call("POST", "/api/pdf/book/index/open?page=5");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.body["meta"]["pdfHash"], hash);
  EXPECT_TRUE(open.body["resumedOcrPages"].is_null());
  const fs::path pages = filesys::DataDir() / "cache" / "pdf" / hash / "pages";
  for (int p : {5, 4, 6, 3, 7}) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.merged.json", p);
    for (int i = 0; i < 3000 && !fs::exists(pages / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(pages / name)) << name;
  }

  auto pending = Call("GET", "/api/pdf/book/index/pages/1/text-index");
  ASSERT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(pending.body["error"], "page text index is pending");
  EXPECT_EQ(pending.body["textIndex"]["lines"], core::Json::array());
  auto ready = Until200("/api/pdf/book/index/pages/1/text-index");
  ASSERT_EQ(ready.status, 200) << ready.body;
  const auto& idx = ready.body["textIndex"];
  EXPECT_EQ(idx["pageIndex"], 1);
  ASSERT_EQ(idx["lines"].size(), 2u);
  EXPECT_EQ(idx["lines"][0]["text"], "Chapter 1 title");
  EXPECT_EQ(idx["words"][0]["text"], "Chapter");
  EXPECT_EQ(idx["blocks"][0]["lineIds"][0], "p1_l1");
  EXPECT_EQ(idx["source"], "native");
  // The status row goes in with the page's rows, before the files a reader finds it by.
  for (int i = 0; i < 3000 && ready.body["status"].value("finalTextSource", "").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = Call("GET", "/api/pdf/book/index/pages/1/text-index");
  }
  EXPECT_EQ(ready.body["status"]["finalTextSource"], "native");

  auto status = Call("GET", "/api/pdf/book/index-status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_GE(status.body["indexStatus"]["readyPages"].get<int>(), 7);
  EXPECT_EQ(Call("GET", "/api/pdf/book/index/manifest").body["manifest"]["pdfHash"], hash);
  EXPECT_EQ(Call("GET", "/api/pdf/book/index/outline").body["outline"]["items"], core::Json::array());
}

TEST_F(PDFIndexRoutesTest, PageImageHeadersAndRenderModel) {
  AddPDF("img", TenPages());
  tarnwick::testing::HttpRequest req;
  req.target = "/api/pdf/img/index/pages/2/image?width=612&priority=visible";
  req.headers.push_back({"X-PDF-Render-Priority", "background"});
  auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.Header("Content-Type"), "image/jpeg");  // an opaque page
  EXPECT_EQ(resp.Header("Cache-Control"), "public, max-age=604800, immutable");
  EXPECT_EQ(resp.Header("X-PDF-Cache"), "pdf-index");
  EXPECT_EQ(resp.Header("X-PDF-Width"), "612");
  EXPECT_EQ(resp.Header("X-PDF-Height"), "792");
  EXPECT_EQ(resp.Header("X-PDF-Point-To-Pixel-Ratio"), "1.000000");
  EXPECT_FALSE(resp.Header("Last-Modified").empty());
  EXPECT_EQ(resp.body.substr(0, 3), "\xFF\xD8\xFF");
  // Conditional and range requests are honoured.
  req.headers = {{"Range", "bytes=0-3"}};
  auto part = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, resp.body.substr(0, 4));

  auto model = Call("GET", "/api/pdf/img/index/pages/3/render-model?width=800");
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(model.body["renderModel"]["imageUrl"], "/api/pdf/img/index/pages/3/image?width=800");
  EXPECT_EQ(Call("GET", "/api/pdf/img/index/pages/3/render-model").body["renderModel"]["imageUrl"],
            "/api/pdf/img/index/pages/3/image");

  // The live text index asks the engine alone.
  auto live = Call("GET", "/api/pdf/img/pages/2/text-index");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.body["meta"]["indexVersion"], 20);
  EXPECT_EQ(live.body["meta"]["dpi"], 180);
  EXPECT_EQ(live.body["meta"]["pdfHash"], "");
  EXPECT_FALSE(live.body["meta"].contains("fullHash"));
  EXPECT_EQ(live.body["textIndex"]["lines"][0]["text"], "Chapter 2 title");
  EXPECT_EQ(live.body["status"]["ocrStatus"], "not_required");
}

// Served images are remembered for the next request of the same page; a PDF rewritten in
// place, with pages of another shape, is looked up again and gets its own image.
TEST_F(PDFIndexRoutesTest, APageImageFollowsItsRewrittenPDF) {
  auto pages = [](double height) {
    std::vector<tarnwick::testing::PageSpec> p(3);
    for (auto& page : p) {
      page.height = height;
      page.runs = {{"Some words on the page", 72, 200, 12}};
    }
    return tarnwick::testing::MakePDF(p);
  };
  AddPDF("swap", pages(792));
  tarnwick::testing::HttpRequest req;
  req.target = "/api/pdf/swap/index/pages/2/image?width=612";
  std::string first;
  for (int i = 0; i < 2; ++i) {
    auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("X-PDF-Height"), "792");
    if (i == 0) first = r.body;
    EXPECT_EQ(r.body, first);
  }
  tarnwick::testing::WriteFile(filesys::DataDir() / "resources" / "pdf" / "swap-stored.pdf", pages(396));
  auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-PDF-Height"), "396");
  EXPECT_EQ(r.Header("X-PDF-Width"), "612");
  EXPECT_NE(r.body, first);
}

// A remembered image is answered from memory (on the I/O thread) only while nothing it
// rests on has changed. After each change the route answers what it would without the
// memory: the row deleted with its file left behind, the PDF's file gone, the cached
// image gone, or another resource written (the memory is checked against the row again).
TEST_F(PDFIndexRoutesTest, ARememberedPageImageMeetsEveryChangeBelowIt) {
  AddResource("other", "other.pdf", "", "2024-01-01T00:00:00Z", "pdf");
  const fs::path pdfs = filesys::DataDir() / "resources" / "pdf";
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> change;
    int status;
    std::string error;
  } cases[] = {
      {"row deleted, file left", [](const std::string& id) { ASSERT_TRUE(index::DeleteResource(id)); }, 404,
       "resource not found"},
      {"file removed", [&](const std::string& id) { fs::remove(pdfs / (id + "-stored.pdf")); }, 404,
       "PDF 原文件缺失，无法打开"},
      // Still open and linked, only under another name.
      {"file renamed", [&](const std::string& id) {
         fs::rename(pdfs / (id + "-stored.pdf"), pdfs / (id + "-elsewhere.pdf"));
       }, 404, "PDF 原文件缺失，无法打开"},
      {"cached image removed", [](const std::string&) { fs::remove_all(filesys::DataDir() / "cache" / "pdf"); },
       200, ""},
      {"another resource renamed", [](const std::string&) { ASSERT_TRUE(index::RenameResource("other", "b")); },
       200, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Pages of a height of their own, so that no two cases share a cached image.
    const double height = 300 + 40 * n;
    const std::string id = "mem" + std::to_string(n++);
    std::vector<tarnwick::testing::PageSpec> pages(2);
    for (auto& page : pages) {
      page.height = height;
      page.runs = {{"Words on a page", 72, 100, 12}};
    }
    AddPDF(id, tarnwick::testing::MakePDF(pages));
    tarnwick::testing::HttpRequest req;
    req.target = "/api/pdf/" + id + "/index/pages/1/image?width=612";
    std::string first, modified;
    for (int i = 0; i < 3; ++i) {  // rendered, then remembered
      auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
      ASSERT_EQ(r.status, 200) << tc.name << " " << r.body;
      if (i == 0) first = r.body, modified = r.Header("Last-Modified");
      EXPECT_EQ(r.body, first) << tc.name;
      EXPECT_EQ(r.Header("Last-Modified"), modified) << tc.name;
    }
    tc.change(id);
    for (int i = 0; i < 2; ++i) {
      auto r = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
      EXPECT_EQ(r.status, tc.status) << tc.name << " " << r.body;
      if (tc.status == 200) {
        EXPECT_EQ(r.Header("X-PDF-Height"), std::to_string(static_cast<int>(height))) << tc.name;
        EXPECT_EQ(r.body, first) << tc.name;
      } else {
        EXPECT_NE(r.body.find(tc.error), std::string::npos) << tc.name << " " << r.body;
      }
    }
  }
}

TEST_F(PDFIndexRoutesTest, RefusalsComeInOrder) {
  AddPDF("p", TenPages());
  AddResource("deck", "s.pptx", "", "2024-01-01T00:00:00Z", "slide");
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/api/pdf/nope/index/pages/0/merged", 404, "resource not found"},
      {"/api/pdf/deck/index/meta", 400, "resource is not a PDF"},
      {"/api/pdf/..%2F..%2Fetc/index/meta", 404, ""},  // never reaches a PDF
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.body.value("error", ""), c.error) << c.target;
  }
  for (const char* page : {"0", "-1", "1.5", "x", "99999999999"}) {
    for (const char* route : {"image", "merged", "text-index", "render-model"}) {
      auto r = Call("GET", std::string("/api/pdf/p/index/pages/") + page + "/" + route);
      EXPECT_EQ(r.status, 400) << page << " " << route;
      EXPECT_EQ(r.body.is_object() ? r.body.value("error", "") : r.body.dump(), "invalid pageNumber");
    }
  }
}

TEST_F(PDFIndexRoutesTest, OpeningResumesPendingOCRNearestFirstOnlyWhenAutomaticOCRIsOn) {
  // Pages not indexed yet count as waiting for OCR too.
  AddPDF("scan", tarnwick::testing::MakePDF(std::vector<tarnwick::testing::PageSpec>(10)));
  ASSERT_EQ(Call("GET", "/api/pdf/scan/index/meta").status, 200);
  auto off = Call("POST", "/api/pdf/scan/index/open?page=4");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(off.body["resumedOcrPages"].is_null());
  // That open indexes pages 4, 3, 5, 2 and 6 in the background (blank pages wait for OCR
  // once indexed). Let it settle before automatic OCR is on: a page indexed after that
  // would queue its own OCR and race the resume.
  auto settle = [&] {
    Reply st;
    for (int i = 0; i < 3000; ++i) {
      st = Call("GET", "/api/pdf/scan/index-status");
      if (st.status == 200 && st.body["indexStatus"].value("processingPages", 0) >= 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return st;
  };
  Reply st = settle();
  ASSERT_EQ(st.body["indexStatus"]["processingPages"], 5) << st.body;

  filesys::PDFViewerState viewer;
  viewer.AutoOCREnabled = true;
  ASSERT_TRUE(filesys::SavePDFViewerState("scan", viewer));
  // At most eight, by distance from the page, the lower page first at equal distance.
  const std::vector<int> nearest = {4, 3, 5, 2, 6, 1, 7, 8, 9, 10};
  // Every open indexes pages 4, 3, 5, 2 and 6 again (blank pages wait for OCR, so they are
  // never "ready"), and the background indexing reaches the others, and a page in the
  // middle of that is not waiting for OCR at that moment: the resume may leave such a page
  // out, but must keep the order of the rest.
  // The OCR workers are held meanwhile: with no OCR engine here a resumed page's job would
  // fail at once and take that page out of the waiting ones before the next attempt.
  std::vector<int> got;
  for (int attempt = 0; attempt < 40 && got.size() < 8; ++attempt) {
    if (attempt > 0) {
      // Let the last open's indexing settle, and wait a little longer each time, so that
      // a loaded machine still sees an open between two rounds of it.
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
    }
    api::Services().ocr_scheduler->MarkInteractive("test", std::chrono::seconds(10));
    auto on = Call("POST", "/api/pdf/scan/index/open?page=4");
    ASSERT_EQ(on.status, 200) << on.body;
    got = on.body["resumedOcrPages"].get<std::vector<int>>();
    // Whatever pages an attempt leaves out, those it resumes come nearest first.
    std::vector<int> want;
    for (int p : nearest) {
      if (std::ranges::find(got, p) != got.end()) want.push_back(p);
    }
    ASSERT_LE(got.size(), 8u) << "attempt " << attempt;
    ASSERT_EQ(got, want) << "attempt " << attempt;
  }
  // Ten pages wait, so some attempt resumes eight. Which eight is not fixed: on a loaded
  // machine a page's job may have failed outright meanwhile.
  EXPECT_EQ(got.size(), 8u);
}

TEST_F(PDFIndexRoutesTest, SearchBackfillsTheIndexWhilePagesArePending) {
  AddPDF("s", TenPages());
  auto blank = Call("GET", "/api/pdf/s/index/search?q=%20%20");
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, core::Json::parse(R"({"ok":true,"results":[],"partial":false,"pendingPages":0})"));

  auto first = Call("GET", "/api/pdf/s/index/search?q=fox&page=4&ocr=on");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["partial"], true);
  EXPECT_EQ(first.body["pendingPages"], 10);
  EXPECT_TRUE(first.body["results"].is_null());
  EXPECT_EQ(first.body["scheduledIndexPages"], core::Json::parse("[4,3,5,2,6,1,7,8,9,10]"));
  EXPECT_EQ(first.body["scheduledOcrPages"], 0);  // automatic OCR is off
  EXPECT_TRUE(first.body["ocrQueue"].is_object());
  EXPECT_EQ(first.body["ocrQueue"]["queued"], 0);

  Reply done;
  for (int i = 0; i < 3000; ++i) {
    done = Call("GET", "/api/pdf/s/index/search?q=fox");
    if (done.body.value("pendingPages", -1) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done.body["pendingPages"], 0) << done.body;
  EXPECT_EQ(done.body["partial"], false);
  EXPECT_EQ(done.body["results"].size(), 10u);
  EXPECT_EQ(done.body["scheduledIndexPages"], core::Json::array());
  EXPECT_EQ(done.body["results"][0]["source"], "native");
  EXPECT_TRUE(Call("GET", "/api/pdf/s/index/search?q=zebra").body["results"].is_null());
}

TEST_F(PDFIndexRoutesTest, CancelTouchesOnlyTheRoutesOwnPDF) {
  AddPDF("mine", TenPages());
  AddPDF("other", tarnwick::testing::MakePDF({{}, {}}));
  const std::string mine = Call("GET", "/api/pdf/mine/index/meta").body["meta"]["pdfHash"];
  const std::string other = Call("GET", "/api/pdf/other/index/meta").body["meta"]["pdfHash"];

  auto own = Call("POST", "/api/pdf/mine/index/cancel", {{"pdfHash", mine}, {"keepPages", {2, 0, -1, "x"}}});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body["renderCancelled"], 0);
  EXPECT_EQ(own.body["ocrCancelled"], 0);
  EXPECT_EQ(Call("POST", "/api/pdf/mine/index/cancel").status, 200);  // no body: the resource's hash

  // Another PDF's hash through this PDF's route, or through a route naming no PDF.
  auto foreign = Call("POST", "/api/pdf/mine/index/cancel", {{"pdfHash", other}});
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(foreign.body["ok"], false);
  EXPECT_EQ(Call("POST", "/api/pdf/ghost/index/cancel", {{"pdfHash", other}}).status, 404);
}

TEST_F(PDFIndexRoutesTest, CancelStopsTheIndexingOfThePDF) {
  std::vector<tarnwick::testing::PageSpec> many(60);
  for (int i = 0; i < 60; ++i) many[i].runs = {{"Page " + std::to_string(i + 1), 72, 700, 12}};
  AddPDF("long", tarnwick::testing::MakePDF(many));
  auto first = Call("GET", "/api/pdf/long/index/search?q=Page");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.body["scheduledIndexPages"].size(), 24u);
  ASSERT_EQ(Call("POST", "/api/pdf/long/index/cancel").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto st = Call("GET", "/api/pdf/long/index-status");
  EXPECT_LT(st.body["indexStatus"]["readyPages"].get<int>(), 24) << st.body;
}

}  // namespace
}  // namespace tarnwick::api::testing
