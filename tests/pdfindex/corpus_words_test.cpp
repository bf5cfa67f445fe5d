// Real manuals against pdftotext: the Latin words it reads on a page come out whole in
// the page's text index, in the English manual (prose and code samples) and in the
// Chinese one (Latin words among Han text).
#include <gtest/gtest.h>

#include <map>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfindex/page_text_index.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "pdfindex/corpus_fixture.h"

namespace tarnwick::pdfindex {
namespace {

namespace corpus = tarnwick::testing::corpus;

struct WordTally {
  std::size_t reference = 0;  // words pdftotext reads on the sampled pages
  std::size_t whole = 0;      // of those, found whole in the index's lines
  std::vector<std::string> missed;
};

// Every page would take the engine most of a minute per manual; 64 pages spread evenly
// over the whole manual (contents, prose, tables, code, index) take a few seconds.
constexpr int kSampledPages = 64;

WordTally TallyManual(const std::filesystem::path& pdf) {
  tarnwick::testing::TempDir tmp;
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  filesys::SetDataDirForTest(tmp / "data");
  tarnwick::testing::UseBuiltEngine();
  auto engine = pdfium::NewService();
  WordTally tally;
  auto info = engine->GetDocumentInfoFast("corpus", pdf);
  EXPECT_TRUE(info) << info.error().text();
  if (!info) return tally;
  const auto reference = corpus::ReferencePages(pdf, 1, info->PageCount);
  EXPECT_EQ(static_cast<int>(reference.size()), info->PageCount);
  const int step = std::max(1, info->PageCount / kSampledPages);
  for (int page = 1; page <= info->PageCount && page <= static_cast<int>(reference.size()); page += step) {
    auto text = engine->GetPageText("corpus", pdf, page, 0);
    EXPECT_TRUE(text) << text.error().text();
    if (!text) continue;
    const auto [index, status] = RuntimePageTextIndexFromPageText(page, &*text, 0, 0);
    // A word is whole when the index's lines hold it as often as pdftotext's text does.
    std::map<std::string, int> have;
    for (const auto& line : index.Lines) {
      for (auto& w : corpus::LatinWords(line.Text)) ++have[w];
    }
    for (const auto& w : corpus::LatinWords(reference[page - 1])) {
      ++tally.reference;
      if (have[w] > 0) {
        --have[w];
        ++tally.whole;
      } else if (tally.missed.size() < 40) {
        tally.missed.push_back("p" + std::to_string(page) + ":" + w);
      }
    }
  }
  engine.reset();
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::SetDataDirForTest({});
  return tally;
}

void ExpectWordsWhole(const std::filesystem::path& pdf, std::size_t at_least_words) {
  if (auto why = corpus::CorpusMissing(pdf); !why.empty()) GTEST_SKIP() << why;
  const WordTally t = TallyManual(pdf);
  ASSERT_GE(t.reference, at_least_words);
  std::string missed;
  for (const auto& m : t.missed) missed += m + " ";
  const double share = static_cast<double>(t.whole) / static_cast<double>(t.reference);
  EXPECT_GE(share, 0.99) << t.whole << " of " << t.reference << " words whole; missed: " << missed;
}

TEST(CorpusWordsTest, EnglishManualWordsComeOutWhole) { ExpectWordsWhole(corpus::EnglishManual(), 5000); }

TEST(CorpusWordsTest, ChineseManualLatinWordsComeOutWhole) { ExpectWordsWhole(corpus::ChineseManual(), 1000); }

}  // namespace
}  // namespace tarnwick::pdfindex
