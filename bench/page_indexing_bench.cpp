// Page indexing with the real engine: a 300-page PDF of 40 text lines a page, every page
// queued at once and indexed by the single page-indexing worker (engine text, lines, the
// decision with the page analysis, page files and index rows). Prints pages per second
// for a cold run and for a second service over the same cache, where every page is found
// ready. With "--write-pdf <path>" it only writes the PDF (for bench/page_image_http.sh).
// The program has the engine mode itself, so it is its own engine.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 300;

std::string bookPDF() {
  std::vector<testing::PageSpec> pages(kPages);
  for (int p = 0; p < kPages; ++p) {
    for (int line = 0; line < 40; ++line) {
      testing::TextRun run;
      run.text = "Page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
                 ": the quick brown fox jumps over the lazy dog 0123456789";
      run.x = 40;
      run.y = 760 - line * 18;
      pages[p].runs.push_back(std::move(run));
    }
  }
  return testing::MakePDF(pages);
}

// Queues every page and waits until none is pending; seconds taken.
double indexAll(pdfindex::Service& svc, const std::filesystem::path& pdf) {
  const auto ctx = core::Context::Background();
  const auto start = Clock::now();
  auto meta = svc.EnsureDocument(ctx, "book", pdf);
  if (!meta) {
    std::fprintf(stderr, "ensure: %s\n", meta.error().text().c_str());
    std::exit(1);
  }
  svc.queue().SchedulePDFBatch("book", pdf, meta->PDFHash, 1, meta->PageCount, 0);
  for (;;) {
    auto db = pdfindex::openIndexDB(meta->PDFHash);
    if (!db) {
      std::fprintf(stderr, "open index: %s\n", db.error().text().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    auto pending = pdfindex::countPendingPages(ctx, **db, meta->PageCount);
    pdfindex::IndexStatus st;
    (void)pdfindex::readIndexStatus(ctx, **db, "book", *meta, st);
    if (pending && *pending == 0 && st.ProcessingPages == 0 && svc.Depth() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == pdfium::kEngineModeFlag) return pdfium::RunEngineProcess(argc, argv);
  if (argc > 2 && std::string_view(argv[1]) == "--write-pdf") {
    testing::WritePDF(argv[2], bookPDF());
    return 0;
  }
  // Durability of the cache files is the disk's cost, not the indexer's.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  testing::TempDir dir;
  filesys::SetDataDirForTest(dir / "data");
  const auto pdf = testing::WritePDF(dir / "book.pdf", bookPDF());
  {
    auto engine = pdfium::NewService();
    auto svc = pdfindex::NewService(engine, pdfindex::DefaultConfig());
    const double cold = indexAll(*svc, pdf);
    std::printf("cold: %d pages in %.2f s: %.1f pages/s (%d engine text extractions)\n", kPages, cold,
                kPages / cold, svc->PageTextCalls());
  }
  {
    auto engine = pdfium::NewService();
    auto svc = pdfindex::NewService(engine, pdfindex::DefaultConfig());
    const double warm = indexAll(*svc, pdf);
    std::printf("already indexed, through the queue: %d pages in %.3f s: %.0f pages/s (%d engine text extractions)\n",
                kPages, warm, kPages / warm, svc->PageTextCalls());
    // The same check called directly: what one repeated request for an indexed page costs.
    const auto ctx = core::Context::Background();
    auto meta = svc->EnsureDocument(ctx, "book", pdf);
    const auto start = Clock::now();
    for (int p = 1; p <= kPages; ++p) (void)svc->ProcessPage(ctx, "book", pdf, meta->PDFHash, p);
    const double direct = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("already indexed, ProcessPage called directly: %.3f ms a page\n", direct * 1000 / kPages);
  }
  filesys::SetDataDirForTest({});
  return 0;
}
