// The OCR page queue at 10,000 waiting jobs (ten PDFs of 1,000 pages), no workers, so the
// figures are the queue's own cost. Goal: Snapshot under 5 ms at 10,000 waiting jobs.
// - BM_EnqueueTenThousand: admitting 10,000 jobs into an empty queue (per job in items).
// - BM_EnqueueAtTenThousand: one new job into a queue holding 10,000.
// - BM_ReprioritizeAtTenThousand: one waiting job moved ahead in a queue of 10,000.
// - BM_SnapshotAll / BM_SnapshotOnePDF: the report over all jobs, and over one PDF's 1,000.
// - BM_EnqueueTenThousandWithWorkers: the same 10,000 admissions while two workers run,
//   one busy with a held job and worker 0 idle, woken by every admission (all background
//   work, none for it to take).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "pdfocr/scheduler.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

constexpr int kPDFs = 10;
constexpr int kPages = 1000;
const char* kReasons[] = {"visible", "near", "search-backfill", "resume", "background"};

pdfocr::Job Job(int pdf, int page, int priority) {
  pdfocr::Job j;
  j.ResourceID = "resource-" + std::to_string(pdf);
  j.PDFPath = "/data/assets/" + j.ResourceID + ".pdf";
  j.PDFHash = std::string(60, 'a') + std::to_string(1000 + pdf);
  j.Page = page;
  j.Priority = priority;
  j.Reason = kReasons[(pdf + page) % 5];
  return j;
}

std::shared_ptr<pdfocr::Scheduler> Full() {
  auto s = pdfocr::NewScheduler(4, nullptr, nullptr, 0ms, false);
  for (int pdf = 0; pdf < kPDFs; ++pdf) {
    for (int page = 1; page <= kPages; ++page) s->Enqueue(Job(pdf, page, 10 + (page * 7919) % 90));
  }
  return s;
}

void BM_EnqueueTenThousand(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = pdfocr::NewScheduler(4, nullptr, nullptr, 0ms, false);
    state.ResumeTiming();
    for (int pdf = 0; pdf < kPDFs; ++pdf) {
      for (int page = 1; page <= kPages; ++page) s->Enqueue(Job(pdf, page, 10 + (page * 7919) % 90));
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPDFs * kPages);
}
BENCHMARK(BM_EnqueueTenThousand)->Unit(benchmark::kMillisecond);

void BM_EnqueueTenThousandWithWorkers(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto hold = core::Context::Background().WithCancel();
    auto s = pdfocr::NewScheduler(
        2, [hold](const core::Context& ctx, const pdfocr::Job&) -> core::Status {
          while (!hold.Done() && !ctx.Done()) hold.WaitFor(5ms);
          return {};
        },
        nullptr, 0ms, true);
    auto first = Job(0, 1, 40);
    first.Reason = "search-backfill";
    s->Enqueue(first);
    while (s->Snapshot("").Running == 0) std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    for (int pdf = 0; pdf < kPDFs; ++pdf) {
      for (int page = 2; page <= kPages; ++page) {
        auto j = Job(pdf, page, 40 + (page * 7919) % 50);
        j.Reason = "search-backfill";
        s->Enqueue(std::move(j));
      }
    }
    state.PauseTiming();
    hold.Cancel();
    for (int pdf = 0; pdf < kPDFs; ++pdf) s->Cancel(Job(pdf, 1, 0).PDFHash);
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPDFs * (kPages - 1));
}
BENCHMARK(BM_EnqueueTenThousandWithWorkers)->Unit(benchmark::kMillisecond);

void BM_EnqueueAtTenThousand(benchmark::State& state) {
  auto s = Full();
  int page = kPages;
  for (auto _ : state) benchmark::DoNotOptimize(s->Enqueue(Job(kPDFs, ++page, 50)));
}
BENCHMARK(BM_EnqueueAtTenThousand)->Unit(benchmark::kMicrosecond);

void BM_ReprioritizeAtTenThousand(benchmark::State& state) {
  auto s = Full();
  int priority = 0;
  int page = 0;
  for (auto _ : state) {
    // Always lower than before, so every call moves the job.
    benchmark::DoNotOptimize(s->Enqueue(Job(page % kPDFs, page % kPages + 1, --priority)));
    ++page;
  }
}
BENCHMARK(BM_ReprioritizeAtTenThousand)->Unit(benchmark::kMicrosecond);

void BM_SnapshotAll(benchmark::State& state) {
  auto s = Full();
  for (auto _ : state) benchmark::DoNotOptimize(s->Snapshot(""));
}
BENCHMARK(BM_SnapshotAll)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnePDF(benchmark::State& state) {
  auto s = Full();
  std::string hash = Job(3, 1, 0).PDFHash;
  for (auto _ : state) benchmark::DoNotOptimize(s->Snapshot(hash));
}
BENCHMARK(BM_SnapshotOnePDF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
