// Outline candidates of generated books without AI, through the real engine: a 300-page
// and a 2,000-page PDF of 30 body lines a page with a bold heading every tenth page, no
// bookmarks and no contents page. For each book it runs contents-page detection and the
// heading stage, and prints the wall time of each, the most page-text reads any one page
// had within a stage, and the peak resident size of this process and of its engines.
// The program has the engine mode itself, so it is its own engine.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
#include "engine_bench_main.h"
#include "filesys/data_dir.h"
#include "outline/heading_candidates.h"
#include "outline/toc_pages.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "peak_resident.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

std::string bookPDF(int pages) {
  std::vector<testing::PageSpec> specs(pages);
  for (int p = 0; p < pages; ++p) {
    if (p % 10 == 0) specs[p].runs.push_back({"Chapter " + std::to_string(p / 10 + 1) + " Of The Book", 72, 740, 20,
                                              "Helvetica-Bold"});
    for (int line = 0; line < 30; ++line) {
      specs[p].runs.push_back({"page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
                                   ": the quick brown fox jumps over the lazy dog",
                               72, 700.0 - line * 20, 10});
    }
  }
  return testing::MakePDF(specs);
}

// The engine, counting the page-text reads of each page. The text index reads through it
// too, so that the pages a stage has it index in the background are counted with the stage.
class CountingRenderer final : public pdfindex::PDFRenderer, public pdfindex::PDFPageAnalyzer {
 public:
  explicit CountingRenderer(std::shared_ptr<pdfium::Service> engine) : inner_(std::move(engine)) {}
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& rid, const std::filesystem::path& f) override {
    return inner_.GetDocumentInfo(rid, f);
  }
  core::Result<pdfium::PageText> GetPageText(const std::string& rid, const std::filesystem::path& f, int page,
                                             int width) override {
    {
      std::lock_guard lock(mu_);
      ++reads_[page];
    }
    return inner_.GetPageText(rid, f, page, width);
  }
  core::Result<pdfium::PageAnalysis> AnalyzePage(const std::string& rid, const std::filesystem::path& f,
                                                 int page) override {
    return inner_.AnalyzePage(rid, f, page);
  }
  // Reads since the last call: total, and the most of any one page.
  std::pair<int, int> take() {
    std::lock_guard lock(mu_);
    int total = 0, most = 0;
    for (auto& [page, n] : reads_) {
      total += n;
      most = std::max(most, n);
    }
    reads_.clear();
    return {total, most};
  }

 private:
  pdfindex::EngineRenderer inner_;
  std::mutex mu_;
  std::map<int, int> reads_;  // guarded by mu_
};

// Waits until the text index has no page job left and has read nothing for a moment.
void settle(pdfindex::Service& index) {
  int calls = index.PageTextCalls();
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = index.PageTextCalls();
    quiet = now == calls && index.Depth() == 0 ? quiet + 1 : 0;
    calls = now;
  }
}

void run(const testing::TempDir& dir, int pages) {
  const auto pdf = testing::WritePDF(dir / ("book" + std::to_string(pages) + ".pdf"), bookPDF(pages));
  auto engine = pdfium::NewService();
  auto counting = std::make_shared<CountingRenderer>(engine);
  auto index = pdfindex::NewService(counting, pdfindex::DefaultConfig());
  outline::pdfAutoOutlineServices svc = outline::pdfAutoOutlineServicesFor(engine, index, nullptr);
  svc.engine = counting;
  const auto ctx = core::Context::Background();
  auto meta = index->EnsureDocument(ctx, "book", pdf);
  if (!meta) {
    std::fprintf(stderr, "ensure: %s\n", meta.error().text().c_str());
    std::exit(1);
  }
  settle(*index);
  counting->take();  // what opening the document read belongs to no stage

  auto start = Clock::now();
  auto toc = outline::detectPDFAutoOutlineTOCPages(svc, ctx, "book", pdf.string(), meta->PageCount);
  const double tocSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  settle(*index);
  const auto [tocReads, tocMost] = counting->take();

  start = Clock::now();
  auto headings = outline::extractPDFAutoOutlineHeadingCandidates(svc, ctx, "book", pdf.string(), false, *meta);
  const double headingSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  settle(*index);
  const auto [headingReads, headingMost] = counting->take();
  if (!toc || !headings) {
    std::fprintf(stderr, "stage failed\n");
    std::exit(1);
  }
  long enginePeak = 0;
  for (int pid : engine->SessionEnginePids()) enginePeak = std::max(enginePeak, bench::peakResidentKiB(pid));
  std::printf("%5d pages: contents %.2f s (%d reads, at most %d a page, %zu pages found); headings %.2f s, "
              "%.2f ms a page (%d reads, at most %d a page, %zu candidates); peak RSS %ld MiB, engine %ld MiB\n",
              pages, tocSeconds, tocReads, tocMost, toc->pages.size(), headingSeconds,
              headingSeconds * 1000 / pages, headingReads, headingMost, headings->candidates.size(),
              bench::peakResidentKiB(getpid()) / 1024, enginePeak / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runEngineBenchmark(argc, argv, [](const testing::TempDir& dir) {
    for (int pages : {300, 2000}) run(dir, pages);
    return 0;
  });
}
