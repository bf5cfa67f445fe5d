// The PDF engine under load, on a 500-page PDF made by PDFium: cold page renders (no
// cache entry yet) at 1530 and 3600 px through the service, beside a direct in-process
// PDFium render and encode of the same pages (the goal: within 1.2×); three renders at
// once; page text of a dense page through the service beside the direct extraction.
// After the run it prints the peak resident size of this process and of the largest
// engine process. The program has the engine mode itself, so it is its own engine.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfium/engine_ops.h"
#include "pdfium/engine_process.h"
#include "pdfium/rules.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kPages = 500;

struct Fixture {
  testing::TempDir dir;
  fs::path pdf;
  std::string bytes;
  std::shared_ptr<pdfium::Service> svc;
  const pdfium::PdfiumApi* api = nullptr;
  pdfium::FPDF_DOCUMENT doc = nullptr;  // the in-process copy for the direct baseline

  Fixture() {
    filesys::SetDataDirForTest(dir / "data");
    std::vector<testing::PageSpec> pages(kPages);
    for (int p = 0; p < kPages; ++p) {
      // A dense page: 48 lines of about 90 characters, two sizes, some colour.
      for (int line = 0; line < 48; ++line) {
        testing::TextRun run;
        run.text = "Page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
                   ": the quick brown fox jumps over the lazy dog while numbers 0123456789 pass";
        run.x = 40;
        run.y = 760 - line * 15.5;
        run.size = line % 12 == 0 ? 13 : 10;
        run.r = line % 7 == 0 ? 180 : 0;
        pages[p].runs.push_back(std::move(run));
      }
    }
    bytes = testing::MakePDF(pages);
    pdf = testing::WritePDF(dir / "book.pdf", bytes);
    svc = pdfium::NewService();
    api = *pdfium::LoadPdfium();
    doc = api->FPDF_LoadMemDocument(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    // The engine process starts and opens the document here, not inside the first timed
    // render: "cold" means no cache entry for the page.
    (void)svc->GetDocumentInfo("bench", pdf);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::atomic<int> g_next_page{0};

// Each iteration renders a page no earlier iteration of this width rendered.
void BM_ServiceRenderCold(benchmark::State& state) {
  auto& f = F();
  const int width = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int page = g_next_page.fetch_add(1) % kPages + 1;
    auto r = f.svc->RenderPage("bench", f.pdf, page, width);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectRender(benchmark::State& state) {
  auto& f = F();
  const int width = static_cast<int>(state.range(0));
  const auto [w, h] = pdfium::clampRenderDimensions(width, 612, 792);
  int page = 0;
  for (auto _ : state) {
    auto loaded = pdfium::LoadedPage::Load(*f.api, f.doc, page++ % kPages);
    auto r = pdfium::DrawPage(*f.api, **loaded, w, h);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same page both ways in each iteration, so that the load of a shared machine falls
// on both alike: the iteration time is the service's, "direct_ms" the in-process one and
// "ratio" service ÷ direct over the whole run.
void BM_ServiceBesideDirect(benchmark::State& state) {
  auto& f = F();
  const int width = static_cast<int>(state.range(0));
  const auto [w, h] = pdfium::clampRenderDimensions(width, 612, 792);
  using Clock = std::chrono::steady_clock;
  double direct_s = 0, service_s = 0;
  for (auto _ : state) {
    const int page = g_next_page.fetch_add(1) % kPages + 1;
    const auto t0 = Clock::now();
    auto loaded = pdfium::LoadedPage::Load(*f.api, f.doc, page - 1);
    auto d = pdfium::DrawPage(*f.api, **loaded, w, h);
    const auto t1 = Clock::now();
    auto r = f.svc->RenderPage("bench", f.pdf, page, width);
    const auto t2 = Clock::now();
    if (!d || !r) state.SkipWithError("render failed");
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    service_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["direct_ms"] = direct_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = service_s / direct_s;
}

void BM_ServicePageTextDense(benchmark::State& state) {
  auto& f = F();
  std::size_t chars = 0;
  for (auto _ : state) {
    auto t = f.svc->GetPageText("bench", f.pdf, 250, 0);
    if (!t) state.SkipWithError(t.error().text().c_str());
    chars = t ? t->Rects.size() : 0;
  }
  state.counters["chars"] = static_cast<double>(chars);
}

void BM_DirectPageTextDense(benchmark::State& state) {
  auto& f = F();
  const auto [w, h] = pdfium::clampRenderDimensions(0, 612, 792);
  for (auto _ : state) {
    auto loaded = pdfium::LoadedPage::Load(*f.api, f.doc, 249);
    auto t = pdfium::ReadPageChars(*f.api, **loaded, w, h);
    benchmark::DoNotOptimize(t);
  }
}

}  // namespace

// 2 × 60 + 2 × 60 + 3 × 40 distinct pages: every service render is a cache miss.
BENCHMARK(BM_DirectRender)->Arg(1530)->Arg(3600)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceRenderCold)->Arg(1530)->Arg(3600)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceBesideDirect)->Arg(1530)->Arg(3600)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
// Three callers at once on one PDF: three sessions, three engine processes.
BENCHMARK(BM_ServiceRenderCold)->Arg(1530)->Threads(3)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectPageTextDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServicePageTextDense)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == tarnwick::pdfium::kEngineModeFlag) {
    return tarnwick::pdfium::RunEngineProcess(argc, argv);
  }
  // Durability of the cache files is the disk's cost, not the engine's; the figures
  // below include the write but not the flush.
  tarnwick::core::SetAtomicWriteSyncForTest([](int) { return 0; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& f = F();
  // An engine's own high-water mark, from its status while it still runs (the
  // children's resource usage would count the spawn, which shares this process's pages).
  double engine_peak_kib = 0;
  for (int pid : f.svc->SessionEnginePids()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) engine_peak_kib = std::max(engine_peak_kib, std::stod(line.substr(6)));
    }
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("peak resident size: this process %.1f MiB (it also holds the in-process baseline), "
              "largest engine process %.1f MiB\n",
              self.ru_maxrss / 1024.0, engine_peak_kib / 1024.0);
  benchmark::Shutdown();
  return 0;
}
