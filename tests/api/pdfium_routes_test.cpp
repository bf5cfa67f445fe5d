// The PDF engine routes over real HTTP with real PDFs and real engine processes: the
// document information both ways with its cache files, the lookup's order of refusals,
// the size limit's 413, release, and an engine crash that fails one request only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/pdf/pdfium_routes.h"
#include "pdfium/engine_process.h"
#include "support/pdf_fixtures.h"
#include "workspace_fixture.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::Bookmark;

// Each test starts with no size limit in the environment and the built engine selected. TearDown
// also runs after a failed ASSERT, so a fault or limit set in one test can't leak into the next.
class PDFRoutesTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ::unsetenv("PDFIUM_MAX_SOURCE_BYTES");
    tarnwick::testing::UseBuiltEngine();
  }
  void TearDown() override {
    // The fault setting lives outside the fixture object, so it has to be cleared by hand; an
    // empty fault means normal running.
    pdfium::SetEngineFaultForTest({});
    ::unsetenv("PDFIUM_MAX_SOURCE_BYTES");
    WorkspaceTest::TearDown();
  }
  // A catalogue row and, unless `bytes` is empty, its stored original.
  void AddPDF(const std::string& id, const std::string& bytes, const std::string& kind = "pdf") {
    AddResource(id, "stored.pdf", "", "2024-01-01T00:00:00Z", kind);
    // The file name joins id and stored name under the kind's folder: "book" becomes
    // resources/pdf/book-stored.pdf. Without bytes the row stays and the file is absent, the state
    // the lookup test needs.
    if (!bytes.empty()) tarnwick::testing::WriteFile(filesys::DataDir() / "resources" / kind / (id + "-stored.pdf"), bytes);
  }
  // Counts direct entries, folders included. A folder that doesn't exist sets `ec` and gives 0
  // instead of throwing.
  static int countFiles(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(PDFRoutesTest, DocumentInfoFullAndFastWithTheirCacheFiles) {
  // Bookmark pages are zero-based, while the answer counts from 1: 0 becomes page 1 and 1 becomes
  // page 2. "Far" points at index 7 of a three-page file, so its pageNumber is null, but the entry
  // is kept.
  AddPDF("book", tarnwick::testing::MakeOutlinePDF(
                     3, {{"Part one", 0, "dest", {{"Chapter", 1, "dest", {}}}}, {"Far", 7, "dest", {}}}));
  auto full = Call("GET", "/api/pdf/book/document");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body["ok"], true);
  const auto& doc = full.body["document"];
  EXPECT_EQ(doc["engine"], "pdfium-webassembly");
  EXPECT_EQ(doc["resourceId"], "book");
  EXPECT_EQ(doc["pageCount"], 3);
  EXPECT_EQ(doc["defaultWidth"], 612);
  EXPECT_EQ(doc["defaultHeight"], 792);
  EXPECT_EQ(doc["cacheVersion"], "v5-outline-info");
  // Ids are numbered parent before child before next sibling, so the nested "Chapter" takes 2
  // ahead of "Far". The level is the nesting depth, counted from 1.
  const core::Json want = core::Json::parse(R"([
    {"id":"pdf-outline-bookmark-1","title":"Part one","pageNumber":1,"level":1},
    {"id":"pdf-outline-bookmark-2","title":"Chapter","pageNumber":2,"level":2},
    {"id":"pdf-outline-bookmark-3","title":"Far","pageNumber":null,"level":1}])");
  EXPECT_EQ(doc["outline"], want);
  const fs::path cache = filesys::DataDir() / "cache" / "pdfium";
  EXPECT_EQ(countFiles(cache / "documents"), 1);

  // A second document is needed because "book" already has full information cached, which would
  // answer a fast request too.
  AddPDF("plain", tarnwick::testing::MakeOutlinePDF(2, {{"Only", 1, "dest", {}}}));
  for (const char* q : {"false", "0"}) {
    auto fast = Call("GET", std::string("/api/pdf/plain/document?outline=") + q);
    ASSERT_EQ(fast.status, 200) << fast.body;
    EXPECT_EQ(fast.body["document"]["cacheVersion"], "v1-fast-info");
    EXPECT_EQ(fast.body["document"]["outline"], core::Json::array());
    EXPECT_EQ(fast.body["document"]["pageCount"], 2);
  }
  // Both spellings share one cache entry: two fast requests leave one file.
  EXPECT_EQ(countFiles(cache / "documents-fast"), 1);
  // Any other value is the full way.
  for (const char* q : {"FALSE", "no", ""}) {
    auto other = Call("GET", std::string("/api/pdf/plain/document?outline=") + q);
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(other.body["document"]["cacheVersion"], "v5-outline-info") << q;
    // The fast entry with its empty outline is already cached here, so one bookmark proves that a
    // full request doesn't settle for it.
    EXPECT_EQ(other.body["document"]["outline"].size(), 1u) << q;
  }
  // Fast after full gives the full information.
  EXPECT_EQ(Call("GET", "/api/pdf/plain/document?outline=false").body["document"]["cacheVersion"], "v5-outline-info");
}

TEST_F(PDFRoutesTest, LookupRefusesInItsOrder) {
  AddPDF("slides", "", "ppt");  // a slide resource without its file: "not a PDF" comes first
  AddPDF("gone", "");
  struct Case {
    std::string method, target;
    int status;
    std::string error, code;
  } cases[] = {
      {"GET", "/api/pdf/nope/document", 404, "resource not found", ""},
      {"POST", "/api/pdf/nope/release", 404, "resource not found", ""},
      {"GET", "/api/pdf/..%5C..%5Cwindows/document", 404, "resource not found", ""},
      {"GET", "/api/pdf/slides/document", 400, "resource is not a PDF", ""},
      {"GET", "/api/pdf/gone/document", 404, "PDF 原文件缺失，无法打开", "resource_file_missing"},
      {"POST", "/api/pdf/gone/release", 404, "PDF 原文件缺失，无法打开", "resource_file_missing"},
      {"GET", "/api/pdf/nope/index/pages/x/analysis", 404, "resource not found", ""},
      {"GET", "/api/pdf/gone/index/pages/1/analysis", 404, "PDF 原文件缺失，无法打开", "resource_file_missing"},
  };
  // The order shows where two refusals could apply. "slides" has the wrong kind and no file, yet
  // gets 400 for the kind; page "x" of an unknown id gets 404, not the 400 for a bad page number.
  // The %5C target decodes to backslashes and is treated as just another unknown id.
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body["ok"], false) << c.target;
    EXPECT_EQ(r.body["error"], c.error) << c.target;
    // A missing code reads as "", so the rows with an empty code accept an answer without that
    // key.
    EXPECT_EQ(r.body.value("code", ""), c.code) << c.target;
  }
}

TEST_F(PDFRoutesTest, SourceLimitAnswers413AndReleaseStillSucceeds) {
  std::string pdf = tarnwick::testing::MakePDF({tarnwick::testing::PageSpec{}});
  // The resize below must pad, not cut: a file already longer than 1001 bytes would lose its end.
  ASSERT_LT(pdf.size(), 1001u);
  pdf.resize(1001, ' ');  // trailing blanks after %%EOF: still the same PDF
  AddPDF("big", pdf);
  ::setenv("PDFIUM_MAX_SOURCE_BYTES", "1000", 1);
  for (const char* target :
       {"/api/pdf/big/document", "/api/pdf/big/document?outline=0", "/api/pdf/big/index/pages/1/analysis"}) {
    auto r = Call("GET", target);
    ASSERT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["code"], "pdf_memory_limit");
    EXPECT_EQ(r.body["limitBytes"], 1000);
    EXPECT_EQ(r.body["actualBytes"], 1001);
    EXPECT_EQ(r.body["error"], "PDF 文件过大，已停止渲染以保护内存（1001 B > 1000 B）。请压缩或拆分 PDF 后再打开。");
  }
  // The limit is still 1000 here, so release must not apply the size check.
  auto released = Call("POST", "/api/pdf/big/release");
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, core::Json({{"ok", true}}));
  ::setenv("PDFIUM_MAX_SOURCE_BYTES", "1001", 1);
  // The new limit takes effect without a restart, so it can't be fixed at first use. The
  // comparison is strict: 1001 > 1001 is false.
  EXPECT_EQ(Call("GET", "/api/pdf/big/document").status, 200) << "a size equal to the limit passes";
  // The only successful request was a full one, so this folder would show that the refused fast
  // request had left something behind.
  EXPECT_FALSE(fs::exists(filesys::DataDir() / "cache" / "pdfium" / "documents-fast"));
}

TEST_F(PDFRoutesTest, AnalysisOfAScannedPage) {
  tarnwick::testing::RawPage scan;
  // PDF draws an image in a unit square; this matrix stretches it to 612 by 792, the whole page,
  // which gives the coverage of 1 expected below.
  scan.content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  scan.xobjects = {{"Im0", tarnwick::testing::ImageXObject(8, 8)}};
  // Two pages make 2 the last valid number and 3 the first one past the end.
  AddPDF("scan", tarnwick::testing::MakeRawPDF({scan, scan}));
  auto r = Call("GET", "/api/pdf/scan/index/pages/2/analysis");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  const auto& a = r.body["analysis"];
  EXPECT_EQ(a["resourceId"], "scan");
  EXPECT_EQ(a["pageNumber"], 2);
  EXPECT_EQ(a["pageStats"]["imageCoverage"], 1);
  EXPECT_EQ(a["pageStats"]["isNearFullPageImage"], true);
  EXPECT_EQ(a["pageStats"]["hasNativeText"], false);
  EXPECT_TRUE(a["textRects"].is_null());
  // 4294967297 is 2^32 + 1 and would turn into page 1 if cut to 32 bits; the twenty-digit number
  // doesn't fit 64 bits either.
  for (const char* bad : {"0", "-3", "1.5", "abc", "99999999999999999999", "4294967297"}) {
    auto b = Call("GET", std::string("/api/pdf/scan/index/pages/") + bad + "/analysis");
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body["error"], "invalid pageNumber") << bad;
  }
  // A well-formed number beyond the last page passes the parser and fails later, hence 500 and not
  // 400.
  auto far = Call("GET", "/api/pdf/scan/index/pages/3/analysis");
  EXPECT_EQ(far.status, 500);
  EXPECT_EQ(far.body["error"], "page 3 out of range");
}

TEST_F(PDFRoutesTest, EngineCrashFailsOneRequestAndTheNextSucceeds) {
  AddPDF("crashy", tarnwick::testing::MakeOutlinePDF(1, {}));
  pdfium::SetEngineFaultForTest({"crash"});
  auto crashed = Call("GET", "/api/pdf/crashy/document");
  ASSERT_EQ(crashed.status, 500) << crashed.body;
  EXPECT_EQ(crashed.body["ok"], false);
  EXPECT_NE(crashed.body["error"].get<std::string>().find("pdf engine crashed"), std::string::npos) << crashed.body;
  EXPECT_FALSE(fs::exists(filesys::DataDir() / "cache" / "pdfium" / "documents")) << "nothing cached on failure";

  pdfium::SetEngineFaultForTest({});
  // The same document is requested again, so a remembered failure would show here.
  auto again = Call("GET", "/api/pdf/crashy/document");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["document"]["pageCount"], 1);
  EXPECT_EQ(Call("GET", "/api/workspace/events/version").status, 200) << "the backend carries on";
}

TEST(ParsePositiveInt, Table) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"7", 7},          {"+7", 7},          {"007", 7},         {"0", std::nullopt},
      {"-3", std::nullopt}, {"1.5", std::nullopt}, {"7 ", std::nullopt}, {"", std::nullopt},
      {"+-7", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  // A single plus sign and leading zeros are accepted, but blanks, other bases and zero are not.
  // INT64_MAX is the last value that parses; one more gives nullopt rather than a clamped number.
  for (auto [in, want] : cases) EXPECT_EQ(parsePositiveInt(in), want) << '"' << in << '"';
}

}  // namespace
}  // namespace tarnwick::api::testing
