// Page indexing: the decision rule and its refinement from tables, the native items of
// the engine's characters, and ProcessPage over a scripted engine through the outcome
// table (files, status rows) and over the real engine on a PDF made by PDFium.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/atomic_write.h"
#include "core/unicode.h"
#include "pdfindex/page_files.h"
#include "pdfindex/page_indexing.h"
#include "pdfindex/page_storage.h"
#include "pdfindex/text_lines.h"
#include "pdfium/engine_process.h"
#include "support/pdf_fixtures.h"
#include "fixture.h"

namespace tarnwick::pdfindex::testing {
namespace {

// A page text whose characters sit side by side on one baseline, `gap` points apart,
// with "\n" breaking to the next line 20 points lower.
pdfium::PageText Laid(int page, std::string_view text, double width = 612, double height = 792) {
  pdfium::PageText t;
  t.PageNumber = page;
  t.Width = width;
  t.Height = height;
  t.Text = std::string(text);
  double x = 72, y = 700;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(text, pos, &len);
    pdfium::PageTextRect r;
    r.Text = std::string(text.substr(pos, len));
    pos += len;
    if (c == '\n') {
      r.IsGenerated = true;
      r.BBox = std::array<double, 4>{0, 0, 0, 0};
      t.Rects.push_back(r);
      x = 72;
      y -= 20;
      continue;
    }
    r.BBox = std::array<double, 4>{x, y, x + 6, y + 10};
    t.Rects.push_back(r);
    x += 6;
  }
  return t;
}

class ScriptedRenderer : public FakeRenderer {
 public:
  core::Result<pdfium::PageText> GetPageText(const std::string&, const fs::path&, int page, int) override {
    ++textCalls;
    auto it = pages.find(page);
    if (it == pages.end()) return pdfium::PageText{};
    return it->second;
  }
  std::map<int, pdfium::PageText> pages;
  int textCalls = 0;
};

class AnalyzingRenderer : public ScriptedRenderer, public PDFPageAnalyzer {
 public:
  core::Result<pdfium::PageAnalysis> AnalyzePage(const std::string&, const fs::path&, int page) override {
    auto it = analyses.find(page);
    if (it == analyses.end()) return core::Fail("no analysis");
    return it->second;
  }
  std::map<int, pdfium::PageAnalysis> analyses;
};

pdfium::PageAnalysis Analysis(bool full_page, double coverage, std::vector<pdfium::PageRegion> regions = {}) {
  pdfium::PageAnalysis a;
  a.PageWidth = 612;
  a.PageHeight = 792;
  a.ImageRegions = std::move(regions);
  a.Stats.IsNearFullPageImage = full_page;
  a.Stats.ImageCoverage = coverage;
  return a;
}

TEST(TextSourceDecisionTest, RuleTable) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string three_bad_of_twelve = "abcdefghi" + fffd + fffd + fffd;
  std::string eleven_bad;
  for (int i = 0; i < 11; ++i) eleven_bad += fffd;
  struct Case {
    std::string text;
    int items;  // -1: one per rune
    bool force;
    std::string native, ocr, source, reason;
  } cases[] = {
      {"", 0, false, "empty", "pending", "ocr", kReasonEmpty},
      {"   ", 3, false, "empty", "pending", "ocr", kReasonEmpty},
      {"abc", 0, false, "empty", "pending", "ocr", kReasonEmpty},
      {three_bad_of_twelve, -1, false, "garbled", "pending", "ocr", kReasonGarbled},
      {eleven_bad, 4, false, "sparse", "not_required", "native", kReasonNativePreferred},
      {std::string(39, 'x'), 4, false, "sparse", "not_required", "native", kReasonNativePreferred},
      {std::string(40, 'x'), 4, false, "ready", "not_required", "native", kReasonSufficient},
      {"short", 5, false, "ready", "not_required", "native", kReasonSufficient},
      {"short", 5, true, "ready", "pending", "ocr", kReasonForced},
  };
  for (const auto& c : cases) {
    std::vector<TextItem> items(c.items < 0 ? core::RuneCount(c.text) : static_cast<std::size_t>(c.items));
    const auto d = DecideTextSourceWithOptions(3, items, c.text, c.force);
    EXPECT_EQ(d, (TextSourceDecision{3, c.native, c.ocr, c.source, c.reason})) << c.text << " / " << c.items;
  }
}

TEST(TextSourceDecisionTest, GarbledText) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    bool garbled;
  } cases[] = {
      {"abcdefghi" + fffd + fffd + fffd, true},          // 3 of 12
      {"abcdefghijkl" + fffd + fffd + fffd, false},       // 3 of 15: exactly 0.2
      {"abcdefghijk" + fffd + fffd + fffd + fffd, true},  // 4 of 15
      {"a b c d e f g h i " + fffd + " " + fffd + " " + fffd, true},  // spaces do not count
      {std::string("abcdefghi\x01\x02\x03", 12), true},
      {"abcdefghi\xC2\x80\xC2\x80\xC2\x80", true},  // U+0080 is a Latin-1 control
      {"abcdefghi\xC2\x85\xC2\x85\xC2\x85", false},  // U+0085 is white space: skipped
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksGarbled(c.text), c.garbled) << c.text;
}

TEST(TextSourceDecisionTest, RefinementByPageAnalysis) {
  const TextSourceDecision empty{4, "empty", "pending", "ocr", kReasonEmpty};
  const TextSourceDecision sparse{4, "sparse", "not_required", "native", kReasonNativePreferred};
  const TextSourceDecision garbled{4, "garbled", "pending", "ocr", kReasonGarbled};
  // Just over 1.5 % and under 1.4 % of a letter page (484,704 square points).
  const pdfium::PageRegion big{0, 0, 73, 100};
  const pdfium::PageRegion small{0, 0, 67, 100};
  const auto full = Analysis(true, 0.9);
  const auto covered = Analysis(false, 0.2);
  const auto region = Analysis(false, 0.01, {big});
  const auto tiny = Analysis(false, 0.01, {small});
  struct Case {
    TextSourceDecision in;
    const pdfium::PageAnalysis* analysis;
    bool lines;
    TextSourceDecision want;
  } cases[] = {
      {empty, nullptr, false, empty},
      {empty, &full, false, {4, "empty", "pending", "ocr", kReasonScannedImage}},
      {sparse, &full, false, {4, "empty", "pending", "ocr", kReasonScannedImage}},
      {empty, &covered, false, {4, "empty", "pending", "ocr", kReasonImageRegions}},
      {garbled, &region, false, {4, "garbled", "pending", "ocr", kReasonImageRegions}},
      {empty, &tiny, false, empty},
      {sparse, &covered, false, sparse},  // a native decision stays
      {garbled, &full, true, {4, "garbled", "not_required", "native", kReasonNativePreferred}},
      {empty, &region, true, {4, "empty", "not_required", "native", kReasonNativePreferred}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refineTextSourceDecisionWithPageAnalysis(cases[i].in, cases[i].analysis, cases[i].lines),
              cases[i].want)
        << "case " << i;
  }
  EXPECT_TRUE(PageAnalysisHasOCRCandidateImageRegions(&region));
  EXPECT_FALSE(PageAnalysisHasOCRCandidateImageRegions(&tiny));
  EXPECT_FALSE(PageAnalysisHasOCRCandidateImageRegions(nullptr));
  auto sizeless = region;
  sizeless.PageHeight = 0;
  EXPECT_FALSE(PageAnalysisHasOCRCandidateImageRegions(&sizeless));
}

TEST(NativeTextItemsTest, IdsBoxesAndFlowBreaks) {
  pdfium::PageText t;
  t.Height = 800;
  pdfium::PageTextRect a;
  a.Text = " A ";
  a.BBox = std::array<double, 4>{20, 30, 10, 5};  // corners out of order
  pdfium::PageTextRect blank;
  blank.Text = "  ";
  pdfium::PageTextRect brk;
  brk.Text = "\r\n";
  brk.IsGenerated = true;
  pdfium::PageTextRect b;
  b.Text = "b";
  b.PointRect = {10, 100, 16, 110};  // measured from the top edge, no box
  b.IsGenerated = true;
  t.Rects = {a, blank, brk, b};
  const auto items = nativeTextItems(2, &t, 0, 800);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ID, "p2_n1");
  EXPECT_EQ(items[0].Text, "A");
  EXPECT_EQ(items[0].Box, (BBox{10, 5, 20, 30}));
  EXPECT_EQ(items[0].Confidence, 1);
  EXPECT_EQ(items[0].Source, "native");
  EXPECT_EQ(items[1].ID, "p2_n3");  // the skipped blank still counts
  EXPECT_TRUE(items[1].FlowBreak);
  EXPECT_TRUE(items[1].Generated);
  EXPECT_EQ(items[1].Text, "\r\n");
  EXPECT_EQ(items[1].Box, (BBox{0, 0, 0, 0}));
  EXPECT_EQ(items[1].Confidence, 0);
  EXPECT_EQ(items[2].ID, "p2_n4");
  EXPECT_EQ(items[2].Box, (BBox{10, 690, 16, 700}));
  EXPECT_TRUE(items[2].Generated);
  EXPECT_TRUE(nativeTextItems(2, nullptr, 0, 0).empty());
}

class ProcessPageTest : public PdfIndexTest {
 protected:
  void Use(std::shared_ptr<ScriptedRenderer> r) {
    scripted_ = r;
    svc_ = NewService(r, DefaultConfig());
    pdf_ = writePDF("a.pdf");
    auto m = svc_->EnsureDocument(ctx_, "res", pdf_);
    ASSERT_TRUE(m) << m.error().text();
    hash_ = m->PDFHash;
  }
  PageStatus Status(int page) {
    auto db = openIndexDB(hash_);
    auto s = getPageStatus(ctx_, **db, page);
    return s ? *s : PageStatus{};
  }
  fs::path Page(int page, const char* kind) { return *pageJSONPath(hash_, page, kind); }

  std::shared_ptr<ScriptedRenderer> scripted_;
  fs::path pdf_;
  std::string hash_;
};

TEST_F(ProcessPageTest, OutcomeTable) {
  auto r = std::make_shared<AnalyzingRenderer>();
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string garbledText = "ab" + fffd + fffd + fffd + "cdefghij";
  r->pages[1] = Laid(1, "Hello world, a line of text\nand a second one");
  r->pages[2] = Laid(2, garbledText);
  r->analyses[2] = Analysis(false, 0);
  r->pages[3] = Laid(3, "");
  r->analyses[3] = Analysis(true, 0.95);
  r->pages[4] = Laid(4, "");
  r->analyses[4] = Analysis(false, 0.01, {{0, 0, 73, 100}});
  r->pages[5] = Laid(5, "");  // no analysis either
  r->info.PageCount = 6;
  Use(r);
  struct Want {
    int page;
    std::string status;
    bool native, scanned;
    std::string nts, ocr, source, reason;
  } wants[] = {
      {1, "ready", true, false, "ready", "not_required", "native", kReasonNativePreferred},
      {2, "ready", true, false, "garbled", "not_required", "native", kReasonNativePreferred},
      {3, "processing", false, true, "empty", "pending", "ocr", kReasonScannedImage},
      {4, "processing", false, true, "empty", "pending", "ocr", kReasonImageRegions},
      {5, "processing", false, true, "empty", "pending", "ocr", kReasonEmpty},
  };
  for (const auto& w : wants) {
    ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, w.page)) << w.page;
    const auto s = Status(w.page);
    EXPECT_EQ(s.Status, w.status) << w.page;
    EXPECT_EQ(s.HasNativeText, w.native) << w.page;
    EXPECT_EQ(s.ScannedPage, w.scanned) << w.page;
    EXPECT_EQ(s.NativeTextStatus, w.nts) << w.page;
    EXPECT_EQ(s.OCRStatus, w.ocr) << w.page;
    EXPECT_EQ(s.FinalTextSource, w.source) << w.page;
    EXPECT_EQ(s.Reason, w.reason) << w.page;
    EXPECT_EQ(s.Width, 612) << w.page;
    EXPECT_EQ(fs::exists(Page(w.page, "native")), w.native) << w.page;
    EXPECT_TRUE(fs::exists(Page(w.page, "merged"))) << w.page;
    EXPECT_TRUE(fs::exists(*textCachePath(hash_, w.page))) << w.page;
  }
  // Two lines; the generated break is an item of the decision but never of the text copy.
  auto merged = readPageItems(hash_, 1, "merged");
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->Items.size(), 2u);
  EXPECT_EQ(merged->Items[0].Text, "Hello world, a line of text");
  const auto text = *readJSONFile(*textCachePath(hash_, 1));
  EXPECT_EQ(text["pageIndex"], 1);
  ASSERT_EQ(text["items"].size(), 2u);
  EXPECT_EQ(text["items"][0]["source"], "native");
  EXPECT_EQ(text["items"][0]["fontSize"], text["items"][0]["height"]);
  // A page without lines: items null in the merged file, an empty list in the copy (both
  // stored gzipped: read through the cache's own reader).
  EXPECT_TRUE((*readJSONFile(Page(3, "merged")))["items"].is_null());
  EXPECT_EQ((*readJSONFile(*textCachePath(hash_, 3)))["items"], core::Json::array());
  // The text rows follow the lines.
  auto db = openIndexDB(hash_);
  auto hits = searchFTS(ctx_, **db, "second");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Page, 1);
}

TEST_F(ProcessPageTest, GarbledLinesWithoutAnAnalyzerWaitForOCR) {
  auto r = std::make_shared<ScriptedRenderer>();
  const std::string fffd = "\xEF\xBF\xBD";
  r->pages[1] = Laid(1, "ab" + fffd + fffd + fffd + "cdefghij");
  Use(r);
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 1));
  const auto s = Status(1);
  EXPECT_EQ(s.Status, "ready");
  EXPECT_TRUE(s.HasNativeText);
  EXPECT_TRUE(s.ScannedPage);
  EXPECT_EQ(s.NativeTextStatus, "garbled");
  EXPECT_EQ(s.OCRStatus, "pending");
  EXPECT_EQ(s.FinalTextSource, "ocr");
  EXPECT_EQ(s.Reason, kReasonGarbled);
}

TEST_F(ProcessPageTest, AReadyPageIsNotIndexedAgainUntilItsMergedFileGoes) {
  auto r = std::make_shared<ScriptedRenderer>();
  r->pages[2] = Laid(2, "Some text", 0, 0);  // no size: the document's default
  r->info.DefaultWidth = 500;
  r->info.DefaultHeight = 700;
  Use(r);
  EXPECT_EQ(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 0).error().text(), "page must be >= 1");
  EXPECT_EQ(r->textCalls, 0);
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 2));
  EXPECT_EQ(Status(2).Width, 500);
  EXPECT_EQ(Status(2).Height, 700);
  const auto before = fs::last_write_time(Page(2, "merged"));
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 2));
  EXPECT_EQ(r->textCalls, 1);
  EXPECT_EQ(fs::last_write_time(Page(2, "merged")), before);
  fs::remove(Page(2, "merged"));
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 2));
  EXPECT_EQ(r->textCalls, 2);
  // A merged file that no longer parses is indexed again, remembered checks or not.
  for (const char* bad : {"{\"page\": 2, ", "[1, 2]"}) {
    tarnwick::testing::WriteFile(Page(2, "merged"), bad);
    ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 2));
  }
  EXPECT_EQ(r->textCalls, 4);
  // A cancelled context stops before the engine.
  fs::remove(Page(2, "merged"));
  auto gone = ctx_.WithCancel();
  gone.Cancel();
  EXPECT_FALSE(svc_->ProcessPage(gone, "res", pdf_, hash_, 2));
  EXPECT_EQ(r->textCalls, 4);
}

// A page's lines are stored once, in its index rows; its merged page answers them as the
// line builder made them from the engine's text, characters included, with the stored
// rounding of boxes.
TEST_F(ProcessPageTest, TheMergedPageAnswersTheBuiltLinesFromOneStoredCopy) {
  auto r = std::make_shared<ScriptedRenderer>();
  r->pages[1] = Laid(1, "Hello world\nSecond line here");
  Use(r);
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 1));
  std::vector<TextItem> want = mergeTextItemsIntoLines(nativeTextItems(1, &r->pages[1], 612, 792), 1, "native");
  ASSERT_EQ(want.size(), 2u);
  core::OrderedJson expected = core::OrderedJson::array();
  for (auto& l : want) {
    ASSERT_FALSE(l.Chars.empty());
    l = storedCharForm(std::move(l));
    for (auto& c : l.Chars) c = storedCharForm(std::move(c));
    expected.push_back(ToJSON(l));
  }
  auto read = svc_->ReadMergedPage(ctx_, "res", pdf_, 1);
  ASSERT_FALSE(read.err) << read.err->text();
  core::OrderedJson got = core::OrderedJson::array();
  for (const auto& l : read.page.Items) got.push_back(ToJSON(l));
  EXPECT_EQ(got.dump(), expected.dump());
  // The page text index takes its characters' boxes from them, not from spreading a line.
  const auto index = svc_->ReadPageTextIndex(ctx_, "res", pdf_, 1).index;
  ASSERT_EQ(index.Chars.size(), 27u);
  EXPECT_EQ(index.Chars[1].X1, 78);
  EXPECT_EQ(index.Chars[1].X2, 84);

  // No page file holds the lines' text.
  for (const auto& e : fs::directory_iterator(Page(1, "native").parent_path())) {
    auto j = readJSONFile(e.path());
    ASSERT_TRUE(j) << e.path();
    EXPECT_EQ(j->dump().find("Second line"), std::string::npos) << e.path();
  }
  // An engine that no longer gives the page: the lines, without their characters.
  r->pages.erase(1);
  auto bare = svc_->ReadMergedPage(ctx_, "res", pdf_, 1);
  ASSERT_FALSE(bare.err);
  ASSERT_EQ(bare.page.Items.size(), 2u);
  EXPECT_EQ(bare.page.Items[1].Text, "Second line here");
  EXPECT_TRUE(bare.page.Items[1].Chars.empty());
}

// A correction makes the merged lines differ from the native ones: the native lines keep
// their own copy, and a re-index of the page brings the correction back over them.
TEST_F(ProcessPageTest, ACorrectedPageKeepsItsNativeLinesApart) {
  auto r = std::make_shared<ScriptedRenderer>();
  r->pages[1] = Laid(1, "Hello world\nSecond line here");
  Use(r);
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 1));
  Service::OCRSelectionCorrection fix;
  fix.Rect = {60, 695, 200, 715};
  fix.Text = "Hullo world";
  ASSERT_TRUE(svc_->StoreOCRSelectionCorrection(ctx_, "res", pdf_, 1, fix));
  const auto texts = [&](const char* kind) {
    std::vector<std::string> out;
    if (auto p = readPageItems(hash_, 1, kind)) {
      for (const auto& l : p->Items) out.push_back(l.Text);
    }
    return out;
  };
  const std::vector<std::string> native = {"Hello world", "Second line here"};
  const std::vector<std::string> corrected = {"Second line here", "Hullo world"};
  EXPECT_EQ(texts("native"), native);
  EXPECT_EQ(texts("merged"), corrected);
  // Stored again over the same native lines by a later automatic store.
  ASSERT_TRUE(svc_->StoreOCRPageWithMetadata(ctx_, "res", pdf_, 1, 0, 0, {}, OCRPageMetadata{}));
  EXPECT_EQ(texts("native"), native);
  EXPECT_EQ(texts("merged"), corrected);
  fs::remove(Page(1, "merged"));
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, 1));
  EXPECT_EQ(texts("native"), native);
  EXPECT_EQ(texts("merged"), corrected);
  auto found = svc_->Search(ctx_, "res", pdf_, "Hullo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hits.size(), 1u);
  EXPECT_TRUE(svc_->Search(ctx_, "res", pdf_, "Hello")->hits.empty());
}

// The engine with a gate on its page-text reads.
class HeldRenderer : public ScriptedRenderer {
 public:
  core::Result<pdfium::PageText> GetPageText(const std::string&, const fs::path&, int page, int) override {
    texts.Pass();
    auto it = pages.find(page);
    return it == pages.end() ? pdfium::PageText{} : it->second;
  }
  CallGate texts;
};

// Two indexings of one page never overlap: the page's own reader (the background worker)
// and a caller that indexes it to decide on OCR. The later one waits, then finds a ready
// page done and indexes a waiting scan again over a finished status; never does the first
// one's half-way mark land over the other's result. A waiter whose context ends leaves.
TEST_F(ProcessPageTest, OnePageIsIndexedByOneCallerAtATime) {
  auto r = std::make_shared<HeldRenderer>();
  r->pages[1] = Laid(1, "Hello world, a line of text\nand a second one");  // page 2: a scan
  Use(r);
  struct Case {
    int page;
    int reads;  // engine reads of both callers
    std::string status, ocr;
  } cases[] = {{1, 1, "ready", "not_required"}, {2, 2, "processing", "pending"}};
  for (const auto& c : cases) {
    const int before = r->texts.Entered();
    r->texts.Hold();
    std::thread first([&] { EXPECT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, c.page)); });
    r->texts.WaitEntered(before + 1);
    auto impatient = ctx_.WithCancel();
    std::thread leaving([&] { EXPECT_FALSE(svc_->ProcessPage(impatient, "res", pdf_, hash_, c.page)); });
    std::thread second([&] { EXPECT_TRUE(svc_->ProcessPage(ctx_, "res", pdf_, hash_, c.page)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int during = r->texts.Entered() - before;
    impatient.Cancel();
    if (during != 1) r->texts.Release();  // overlapping reads would hold `leaving` for ever
    leaving.join();
    EXPECT_EQ(during, 1) << c.page;
    r->texts.Release();
    first.join();
    second.join();
    EXPECT_EQ(r->texts.Entered() - before, c.reads) << c.page;
    const auto s = Status(c.page);
    EXPECT_EQ(s.Status, c.status) << c.page;
    EXPECT_EQ(s.OCRStatus, c.ocr) << c.page;
    EXPECT_NE(s.NativeTextStatus, "") << c.page;
  }
}

TEST_F(ProcessPageTest, ReadingAPageNotIndexedQueuesItAndTheWorkerIndexesIt) {
  auto r = std::make_shared<ScriptedRenderer>();
  r->pages[1] = Laid(1, "Queued page text");
  Use(r);
  auto first = svc_->ReadMergedPage(ctx_, "res", pdf_, 1);
  EXPECT_TRUE(first.err);
  EXPECT_EQ(first.status.Status, "pending");
  // The status row goes in before the page files: the page is there once its merged file is.
  for (int i = 0; i < 6000; ++i) {
    auto read = svc_->ReadMergedPage(ctx_, "res", pdf_, 1);
    if (!read.err && read.status.Status == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto later = svc_->ReadMergedPage(ctx_, "res", pdf_, 1);
  ASSERT_FALSE(later.err) << later.err->text();
  EXPECT_EQ(later.status.Status, "ready");
  ASSERT_EQ(later.page.Items.size(), 1u);
  EXPECT_EQ(later.page.Items[0].Text, "Queued page text");
}

TEST(ProcessPageEngineTest, RealPDFPageSevenOfTen) {
  tarnwick::testing::TempDir tmp;
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  filesys::SetDataDirForTest(tmp / "data");
  tarnwick::testing::UseBuiltEngine();
  {
    std::vector<tarnwick::testing::PageSpec> pages(10);
    for (int i = 0; i < 10; ++i) {
      pages[i].runs = {{"Page " + std::to_string(i + 1) + " heading", 72, 720, 18},
                       {"The quick brown fox jumps over the lazy dog.", 72, 690, 12}};
    }
    const auto pdf = tarnwick::testing::WritePDF(tmp / "ten.pdf", tarnwick::testing::MakePDF(pages));
    auto svc = NewService(pdfium::NewService(), DefaultConfig());
    const auto ctx = core::Context::Background();
    auto meta = svc->EnsureDocument(ctx, "ten", pdf);
    ASSERT_TRUE(meta) << meta.error().text();
    ASSERT_TRUE(svc->ProcessPage(ctx, "ten", pdf, meta->PDFHash, 7));
    const auto dir = *CacheDir(meta->PDFHash);
    EXPECT_TRUE(fs::exists(dir / "pages" / "0007.native.json"));
    EXPECT_TRUE(fs::exists(dir / "pages" / "0007.merged.json"));
    EXPECT_TRUE(fs::exists(dir / "text" / "7.json"));
    auto merged = readPageItems(meta->PDFHash, 7, "merged");
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->Items.size(), 2u);
    EXPECT_EQ(merged->Items[0].Text, "Page 7 heading");
    EXPECT_TRUE(merged->Items[1].Text.starts_with("The quick brown fox jumps over the lazy dog"))
        << merged->Items[1].Text;
    EXPECT_GT(merged->Items[0].Box[1], merged->Items[1].Box[1]);  // origin bottom-left
    auto db = openIndexDB(meta->PDFHash);
    auto st = getPageStatus(ctx, **db, 7);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, "ready");
    EXPECT_EQ(st->OCRStatus, "not_required");
    EXPECT_EQ(st->FinalTextSource, "native");
    EXPECT_EQ(st->NativeTextStatus, "ready");
    EXPECT_EQ(svc->PageTextCalls(), 1);
    ASSERT_TRUE(svc->ProcessPage(ctx, "ten", pdf, meta->PDFHash, 7));
    EXPECT_EQ(svc->PageTextCalls(), 1);  // the second call asks no engine
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::SetDataDirForTest({});
}

}  // namespace
}  // namespace tarnwick::pdfindex::testing
