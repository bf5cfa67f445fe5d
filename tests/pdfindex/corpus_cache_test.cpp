// The text cache of real manuals from Debian's documentation packages: its size against
// the budget, the prune with every index fitting, and a user's correction through a
// prune and a re-index. A sample of pages is indexed (the whole manuals take minutes);
// sizes are compared per page, the budget scaled to the sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pdfindex/corpus_fixture.h"
#include "filesys/data_dir.h"
#include "pdfindex/cache.h"
#include "pdfindex/cache_prune.h"
#include "pdfindex/page_files.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex {
namespace {

namespace fs = std::filesystem;

const fs::path kEnglish = tarnwick::testing::corpus::EnglishManual();
const fs::path kChinese = tarnwick::testing::corpus::ChineseManual();
constexpr int kSample = 12;

class CorpusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kEnglish) || !fs::exists(kChinese)) GTEST_SKIP() << "corpus missing (scripts/setup installs it)";
    filesys::SetDataDirForTest(tmp_ / "data");
    tarnwick::testing::UseBuiltEngine();
    svc_ = NewService(pdfium::NewService(), DefaultConfig());
  }
  void TearDown() override {
    svc_.reset();
    filesys::SetDataDirForTest({});
  }
  // Indexes pages spread over the manual; returns its Meta.
  Meta indexSample(const std::string& id, const fs::path& pdf) {
    auto meta = svc_->EnsureDocument(ctx_, id, pdf);
    EXPECT_TRUE(meta) << meta.error().text();
    if (!meta) return {};
    for (int k = 0; k < kSample; ++k) {
      const int page = 10 + k * (meta->PageCount - 20) / kSample;
      EXPECT_TRUE(svc_->ProcessPage(ctx_, id, pdf, meta->PDFHash, page)) << page;
    }
    return *meta;
  }
  static int64_t dirBytes(const std::string& hash) { return pathSizeAndNewestModTime(*CacheDir(hash)).Size; }

  tarnwick::testing::TempDir tmp_;
  std::shared_ptr<Service> svc_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(CorpusCacheTest, BothManualsFitTheBudgetAndThePruneKeepsThem) {
  const Meta en = indexSample("en", kEnglish);
  const Meta zh = indexSample("zh", kChinese);
  ASSERT_FALSE(en.PDFHash.empty());
  ASSERT_FALSE(zh.PDFHash.empty());
  // The whole corpus at the sample's bytes per page, within the default budget.
  const double whole = static_cast<double>(dirBytes(en.PDFHash)) / kSample * en.PageCount +
                       static_cast<double>(dirBytes(zh.PDFHash)) / kSample * zh.PageCount;
  EXPECT_LT(whole, 128.0 * kMiB) << "estimated cache of the corpus: " << whole / kMiB << " MiB";

  // A prune at the default budget scaled to the sample removes no finished index.
  const int64_t budget = static_cast<int64_t>(128.0 * kMiB * 2 * kSample / (en.PageCount + zh.PageCount));
  prunePDFIndexCachesIn(currentPruneRoots("", 0), "", budget);
  EXPECT_TRUE(fs::exists(*CacheDir(en.PDFHash) / "index.sqlite"));
  EXPECT_TRUE(fs::exists(*CacheDir(zh.PDFHash) / "index.sqlite"));
  auto found = svc_->Search(ctx_, "en", kEnglish, "Debian");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->hits.empty());
}

TEST_F(CorpusCacheTest, PageFilesReadBackAsTheyWereBuilt) {
  auto meta = svc_->EnsureDocument(ctx_, "en", kEnglish);
  ASSERT_TRUE(meta) << meta.error().text();
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "en", kEnglish, meta->PDFHash, 40));
  auto merged = readPageItems(meta->PDFHash, 40, "merged");
  auto native = readPageItems(meta->PDFHash, 40, "native");
  ASSERT_TRUE(merged) << merged.error().text();
  ASSERT_TRUE(native) << native.error().text();
  ASSERT_FALSE(native->Items.empty());
  EXPECT_EQ(ToJSON(merged->Items.front()).dump(), ToJSON(native->Items.front()).dump());
  // Written again and read back, the stored form keeps every field of every character.
  ASSERT_TRUE(writePageItems(meta->PDFHash, "ocr", *native));
  auto again = readPageItems(meta->PDFHash, 40, "ocr");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(ToJSON(*again).dump(), ToJSON(*native).dump());
  // A page file of the earlier plain form reads the same.
  ASSERT_TRUE(writeJSONAtomic(*pageJSONPath(meta->PDFHash, 40, "ocr"), ToJSON(*native)));
  auto plain = readPageItems(meta->PDFHash, 40, "ocr");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(ToJSON(*plain).dump(), ToJSON(*native).dump());

  // The merged file only names the native one: without the native file the page is
  // indexed again.
  fs::remove(*pageJSONPath(meta->PDFHash, 40, "native"));
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "en", kEnglish, meta->PDFHash, 40));
  EXPECT_TRUE(fs::exists(*pageJSONPath(meta->PDFHash, 40, "native")));
  EXPECT_TRUE(readPageItems(meta->PDFHash, 40, "merged"));
}

TEST_F(CorpusCacheTest, CorrectionSurvivesAPruneAndAReindex) {
  auto meta = svc_->EnsureDocument(ctx_, "en", kEnglish);
  ASSERT_TRUE(meta) << meta.error().text();
  const int page = 40;
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "en", kEnglish, meta->PDFHash, page));
  Service::OCRSelectionCorrection fix;
  fix.Rect = {60, 60, 300, 90};
  fix.Text = "Zyxwvut corrected words";
  fix.Metadata.OCREngine = "manual-correction";
  fix.Metadata.OCREngineVersion = "manual-correction-v1";
  fix.Metadata.UserCorrected = true;
  ASSERT_TRUE(svc_->StoreOCRSelectionCorrection(ctx_, "en", kEnglish, page, fix));
  const auto holds = [&] {
    auto r = svc_->Search(ctx_, "en", kEnglish, "Zyxwvut");
    EXPECT_TRUE(r) << r.error().text();
    auto m = svc_->ReadMergedPage(ctx_, "en", kEnglish, page);
    bool in_page = false;
    for (const auto& it : m.page.Items) in_page = in_page || it.Text == fix.Text;
    return r && r->hits.size() == 1 && in_page;
  };
  ASSERT_TRUE(holds());

  // Re-indexed in place (its merged file gone).
  fs::remove(*pageJSONPath(meta->PDFHash, page, "merged"));
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "en", kEnglish, meta->PDFHash, page));
  EXPECT_TRUE(holds()) << "after a re-index";

  // Pruned away whole (a budget of one byte takes every index not in use), then built again.
  prunePDFIndexCachesIn(currentPruneRoots("", 0), "", 1);
  ASSERT_FALSE(fs::exists(*CacheDir(meta->PDFHash)));
  auto rebuilt = svc_->EnsureDocument(ctx_, "en", kEnglish);
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(svc_->ProcessPage(ctx_, "en", kEnglish, rebuilt->PDFHash, page));
  EXPECT_TRUE(holds()) << "after a prune and a re-index";
}

}  // namespace
}  // namespace tarnwick::pdfindex
