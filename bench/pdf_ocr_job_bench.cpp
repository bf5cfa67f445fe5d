// Page OCR through the scheduler with the OCR core this build makes, and the schedule
// route on a long PDF.
// - BM_PagesPerMinute/<workers>: a scanned PDF (image-only pages of printed lines, 50 by
//   default, TARNWICK_OCR_BENCH_PAGES) recognised by a scheduler of 1, 4 or 8 workers;
//   each run takes a fresh copy of the PDF so that no stored result is reused. Counters:
//   pages per minute and the p95 of the waits for the page-preparation slot.
// - BM_ScheduleAll3000: POST /api/pdf/:id/ocr/schedule {"all": true} on a 3,000-page PDF
//   with automatic OCR on (the workers paused, the queue emptied after each call).
//   Goal: under 200 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/pdf_state/pdf_sidecars.h"
#include "filesys/resource_files.h"
#include "http_bench.h"
#include "index_bench.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "ocr/ocr_plugins.h"
#include "pdfocr/page_job.h"
#include "support/http_client.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Workspace {
  tarnwick::testing::TempDir tmp;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;
  Workspace() {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(tmp.path() / "data");
    filesys::InitDataDir();
    if (!index::InitIndex()) std::abort();
    tarnwick::testing::UseBuiltEngine();
    // The OCR core is looked for under the working directory's plug-in folder.
    const fs::path work = tmp.path() / "work";
    const fs::path core_dir = work / "plugins" / "ocr" / "paddleocr-ncnn" / ocr::ocrPlatformName();
    fs::create_directories(core_dir);
    const char* build = std::getenv("TARNWICK_BUILD_DIR");
    const fs::path built = fs::path(build ? build : "build") / "plugins" / "ocr" / "paddleocr-ncnn" /
                           ocr::ocrPlatformName() / "ocr-core";
    fs::copy_file(built, core_dir / "ocr-core");
    fs::current_path(work);
    router = api::SetupRouter();
    server = std::make_unique<tarnwick::testing::TestServer>(*router);
  }
};
Workspace& W() {
  static Workspace* w = new Workspace();
  return *w;
}

std::string ScannedPDF(int pages) {
  const char* words[] = {"harbour", "lantern", "orchard", "maple", "bridge", "copper", "kettle", "winter",
                         "meadow", "silver", "river", "candle", "market", "autumn", "granite", "tower"};
  std::vector<tarnwick::testing::RawPage> out;
  for (int p = 0; p < pages; ++p) {
    tarnwick::testing::PageSpec printed;
    for (int l = 0; l < 12; ++l) {
      printed.runs.push_back({fmt::format("{} {} {} {}", words[(p + l) % 16], words[(p * 3 + l) % 16],
                                          words[(p + 5 * l) % 16], p * 100 + l),
                              72, 720.0 - l * 52, 20});
    }
    out.push_back(tarnwick::testing::ScannedPage(printed, 2, 0, false));
  }
  return tarnwick::testing::MakeRawPDF(out);
}

void BM_PagesPerMinute(benchmark::State& state) {
  auto& w = W();
  const int workers = static_cast<int>(state.range(0));
  const char* env = std::getenv("TARNWICK_OCR_BENCH_PAGES");
  const int pages = env ? std::max(1, std::atoi(env)) : 50;
  static const std::string pdf = ScannedPDF(pages);
  auto& svc = api::Services();
  std::mutex mu;
  std::vector<double> waits;
  pdfocr::SetPreparationSlotWaitObserver([&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(std::chrono::duration<double, std::milli>(d).count());
  });
  std::atomic<int> failed{0};
  auto s = pdfocr::NewScheduler(workers, pdfocr::PageOCRJobRunner({svc.text_index, svc.renderer, svc.engine}),
                                [&](const core::Context&, const pdfocr::Job&, const core::Error&) { ++failed; },
                                pdfocr::pdfOCRJobTimeout(), true);
  static int copy = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = fmt::format("scan{}", ++copy);
    // The copy's own bytes give it its own hash, cache and OCR results.
    const fs::path file = w.tmp.path() / (id + ".pdf");
    tarnwick::testing::WriteFile(file, pdf + "%" + id + "\n");
    auto meta = svc.text_index->EnsureDocument(core::Context::Background(), id, file);
    if (!meta) {
      state.SkipWithError(meta.error().text().c_str());
      break;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 1; p <= pages; ++p) {
      pdfocr::Job job;
      job.ResourceID = id;
      job.PDFPath = file.string();
      job.PDFHash = meta->PDFHash;
      job.Page = p;
      job.Priority = 20;
      job.Reason = "manual";
      s->Enqueue(std::move(job));
    }
    for (;;) {
      auto q = s->Snapshot(meta->PDFHash);
      if (q.Queued == 0 && q.Running == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  pdfocr::SetPreparationSlotWaitObserver(nullptr);
  s.reset();
  state.counters["pages_per_min"] = seconds > 0 ? state.iterations() * pages * 60.0 / seconds : 0;
  state.counters["failed_pages"] = failed.load();
  if (!waits.empty()) {
    std::ranges::sort(waits);
    state.counters["slot_wait_p95_ms"] = waits[std::min(waits.size() - 1, waits.size() * 95 / 100)];
  }
}
BENCHMARK(BM_PagesPerMinute)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ScheduleAll3000(benchmark::State& state) {
  auto& w = W();
  static bool made = false;
  const std::string id = "long";
  const fs::path file = filesys::GetResourcePath("pdf", id + "-long.pdf");
  if (!made) {
    std::vector<tarnwick::testing::PageSpec> pages(3000);
    tarnwick::testing::WriteFile(file, tarnwick::testing::MakePDF(pages));
    index::Resource r;
    r.ID = id;
    r.Kind = "pdf";
    r.Name = r.OriginalName = "long.pdf";
    r.FileName = id + "-long.pdf";
    if (!index::CreateResource(r)) std::abort();
    filesys::PDFViewerState v;
    v.AutoOCREnabled = true;
    if (!filesys::SavePDFViewerState(id, v)) std::abort();
    made = true;
  }
  auto& svc = api::Services();
  auto meta = svc.text_index->EnsureDocument(core::Context::Background(), id, file);
  if (!meta) {
    state.SkipWithError(meta.error().text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    pdfocr::MarkInteractive(svc.ocr_scheduler, "bench", 10s);
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = tarnwick::testing::Send("127.0.0.1", w.server->port(),
                                        bench::Request("/api/pdf/long/ocr/schedule", R"({"all": true})"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (resp.status != 202) {
      state.SkipWithError(fmt::format("HTTP {}: {}", resp.status, resp.body.substr(0, 200)).c_str());
      break;
    }
    state.PauseTiming();
    pdfocr::Cancel(svc.ocr_scheduler, meta->PDFHash);
    state.ResumeTiming();
  }
  bench::ReportPercentiles(state, ms);
}
BENCHMARK(BM_ScheduleAll3000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The index is closed before exit: its start-up work runs on a thread of its own.
int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
