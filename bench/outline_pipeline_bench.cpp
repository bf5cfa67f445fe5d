// The whole outline job without AI on generated books, through the real engine and text
// index: a 300-page PDF with a printed contents page (its printed page numbers two behind
// the PDF's, printed in the page feet) and a 2,000-page PDF without one (a bold heading
// every tenth page). For each it prints the job's outcome, the draft's size, the wall time
// and the peak resident size of this process and of its engines.
// Goal: the 2,000-page book under 10 s and under 500 MB on 8 cores.
// The program has the engine mode itself, so it is its own engine.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "engine_bench_main.h"
#include "filesys/data_dir.h"
#include "outline/jobs.h"
#include "outline/pipeline.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/pdf_fixtures.h"
#include "peak_resident.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kOffset = 2;  // title page and contents page before printed page 1

std::vector<testing::TextRun> bodyRuns(int page) {
  std::vector<testing::TextRun> runs;
  for (int line = 0; line < 30; ++line) {
    runs.push_back({"page " + std::to_string(page) + " line " + std::to_string(line + 1) +
                        ": the quick brown fox jumps over the lazy dog",
                    72, 680.0 - line * 20, 10});
  }
  return runs;
}

std::string chapter(int n) { return std::to_string(n) + " Chapter Of The Generated Book"; }

// Printed pages 1..pages-2 after a title page and a contents page naming a chapter every
// ten printed pages.
std::string contentsBook(int pages) {
  std::vector<testing::PageSpec> specs(pages);
  specs[0].runs.push_back({"A Generated Book", 120, 600, 26});
  specs[1].runs.push_back({"Contents", 72, 760, 18});
  const int printed_pages = pages - kOffset;
  const int chapters = (printed_pages + 9) / 10;
  for (int c = 0; c < chapters; ++c) {
    specs[1].runs.push_back({chapter(c + 1) + " ........ " + std::to_string(c * 10 + 1), 72, 730.0 - c * 22, 9});
  }
  for (int printed = 1; printed <= printed_pages; ++printed) {
    auto& page = specs[printed + kOffset - 1];
    page.runs = bodyRuns(printed + kOffset);
    if ((printed - 1) % 10 == 0) page.runs.push_back({chapter((printed - 1) / 10 + 1), 72, 740, 20, "Helvetica-Bold"});
    page.runs.push_back({std::to_string(printed), 300, 30, 10});
  }
  return testing::MakePDF(specs);
}

std::string headingsBook(int pages) {
  std::vector<testing::PageSpec> specs(pages);
  for (int p = 0; p < pages; ++p) {
    specs[p].runs = bodyRuns(p + 1);
    if (p % 10 == 0) specs[p].runs.push_back({"Chapter " + std::to_string(p / 10 + 1) + " Of The Book", 72, 740, 20,
                                              "Helvetica-Bold"});
  }
  return testing::MakePDF(specs);
}

void run(const testing::TempDir& dir, const char* name, int pages, const std::string& bytes) {
  const auto pdf = testing::WritePDF(dir / (std::string(name) + ".pdf"), bytes);
  auto engine = pdfium::NewService();
  auto index = pdfindex::NewService(engine, pdfindex::DefaultConfig());
  const auto svc = outline::pdfAutoOutlineServicesFor(engine, index, nullptr);
  const std::string rid = name;
  outline::pdfAutoOutlineJob job("bench-" + rid, rid, core::Context::Background().WithCancel(),
                                 outline::systemPDFAutoOutlineClock());
  job.start("准备目录标题...");
  outline::pdfAutoOutlineGenerateRequest request;
  request = outline::normalizePDFAutoOutlineRequest(request);

  // The time each progress step began, read from the job as a client would.
  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, double>> steps;
  const auto start = Clock::now();
  std::thread watch([&] {
    std::string last;
    while (!done.load()) {
      const std::string step = job.snapshotForResponse().Step;
      if (step != last) {
        steps.emplace_back(step, std::chrono::duration<double>(Clock::now() - start).count());
        last = step;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  outline::runPDFAutoOutlineJob(svc, job, rid, pdf, request);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done.store(true);
  watch.join();
  const auto s = job.snapshotForResponse();
  long engine_peak = 0;
  for (int pid : engine->SessionEnginePids()) engine_peak = std::max(engine_peak, bench::peakResidentKiB(pid));
  std::printf("%-9s %5d pages: %s (%s), %zu items, source %s; %.2f s, %.2f ms a page; peak RSS %ld MiB, engine %ld MiB\n",
              name, pages, s.Status.c_str(), s.Error.empty() ? s.Message.c_str() : s.Error.c_str(),
              s.Draft ? s.Draft->Items.size() : 0, s.Draft ? s.Draft->Source.c_str() : "-", seconds,
              seconds * 1000 / pages, bench::peakResidentKiB(getpid()) / 1024, engine_peak / 1024);
  for (const auto& [step, at] : steps) std::printf("    %6.2f s  %s\n", at, step.c_str());
  if (s.Draft) {
    for (std::size_t i = 0; i < s.Draft->Items.size() && i < 3; ++i) {
      const auto& item = s.Draft->Items[i];
      std::printf("    item %s: PDF page %d, level %d\n", item.Title.c_str(), item.PageNumber, item.Level);
    }
  }
  if (s.Status != "completed") std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runEngineBenchmark(argc, argv, [](const testing::TempDir& dir) {
    run(dir, "contents", 300, contentsBook(300));
    run(dir, "headings", 2000, headingsBook(2000));
    return 0;
  });
}
