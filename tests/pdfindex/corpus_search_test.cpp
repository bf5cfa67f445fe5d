// Search over real manuals from Debian's documentation packages, compared with poppler's
// pdftotext as the reference: a word of each language is found on the lines that hold it.
// Only the pages that hold the word are indexed, so that the whole suite stays fast.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "pdfindex/corpus_fixture.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::pdfindex {
namespace {

namespace fs = std::filesystem;

namespace corpus = tarnwick::testing::corpus;

// The reference text of a whole PDF: its pages, each as its lines.
std::vector<std::vector<std::string>> referencePages(const fs::path& pdf) {
  std::vector<std::vector<std::string>> pages;
  for (const std::string& text : corpus::ReferencePages(pdf, 1, 100000)) {
    auto& lines = pages.emplace_back();
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    if (at < text.size()) lines.push_back(text.substr(at));
  }
  return pages;
}

int linesHolding(const std::vector<std::string>& lines, const std::string& word) {
  int n = 0;
  for (const auto& l : lines) n += core::ToLower(l).find(core::ToLower(word)) != std::string::npos;
  return n;
}

struct CorpusCase {
  const char* name;
  fs::path (*pdf)();
  const char* word;
};

class CorpusSearchTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusSearchTest, FindsTheLinesThatHoldTheWord) {
  const fs::path pdf = GetParam().pdf();
  if (auto missing = corpus::CorpusMissing(pdf); !missing.empty()) GTEST_SKIP() << missing;
  const std::string word = GetParam().word;
  const auto ref = referencePages(pdf);
  ASSERT_GT(ref.size(), 100u);

  // The pages that hold the word (at most 40, spread over the manual), in batches of about
  // 60 reference lines, each batch indexed alone so that its lines fit under the search's
  // hit limit.
  std::vector<int> holding;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (linesHolding(ref[i], word) > 0) holding.push_back(static_cast<int>(i) + 1);
  }
  constexpr std::size_t kMaxPages = 40;
  std::vector<std::map<int, int>> batches(1);
  int lines_in_batch = 0;
  const std::size_t pages = std::min(holding.size(), kMaxPages);
  for (std::size_t k = 0; k < pages; ++k) {
    const int page = holding[k * holding.size() / pages];
    const int n = linesHolding(ref[page - 1], word);
    if (lines_in_batch + n > 60 && lines_in_batch > 0) {
      batches.emplace_back();
      lines_in_batch = 0;
    }
    batches.back()[page] = n;
    lines_in_batch += n;
  }
  ASSERT_FALSE(batches.front().empty());

  tarnwick::testing::UseBuiltEngine();
  auto engine = pdfium::NewService();
  const auto ctx = core::Context::Background();
  int total = 0, found = 0;
  std::string missed;
  for (const auto& want : batches) {
    tarnwick::testing::TempDir tmp;
    filesys::SetDataDirForTest(tmp / "data");
    auto svc = NewService(engine, DefaultConfig());
    auto meta = svc->EnsureDocument(ctx, "corpus", pdf);
    ASSERT_TRUE(meta) << meta.error().text();
    ASSERT_EQ(static_cast<std::size_t>(meta->PageCount), ref.size());
    for (const auto& [page, n] : want) {
      ASSERT_TRUE(svc->ProcessPage(ctx, "corpus", pdf, meta->PDFHash, page)) << page;
    }
    auto r = svc->Search(ctx, "corpus", pdf, word);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_LT(r->hits.size(), kMaxSearchHits) << "a batch must fit under the hit limit";
    std::map<int, int> got;
    for (const auto& h : r->hits) {
      EXPECT_NE(core::ToLower(h.Text).find(core::ToLower(word)), std::string::npos) << h.Text;
      ++got[h.Page];
    }
    for (const auto& [page, n] : want) {
      total += n;
      found += std::min(n, got[page]);
      if (got[page] < n) missed += " " + std::to_string(page);
    }
    svc.reset();
    filesys::SetDataDirForTest({});
  }
  EXPECT_GE(found, 0.95 * total) << word << ": " << found << " of " << total
                                 << " reference lines; pages with lines missing:" << missed;
}

INSTANTIATE_TEST_SUITE_P(Words, CorpusSearchTest,
                         ::testing::Values(CorpusCase{"ChineseInstall", corpus::ChineseManual, "安装"},
                                           CorpusCase{"ChineseServer", corpus::ChineseManual, "服务器"},
                                           CorpusCase{"ChineseDebian", corpus::ChineseManual, "Debian"},
                                           CorpusCase{"ChineseAptGet", corpus::ChineseManual, "apt-get"},
                                           CorpusCase{"EnglishDebian", corpus::EnglishManual, "Debian"},
                                           CorpusCase{"EnglishPackage", corpus::EnglishManual, "package"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::pdfindex
