// The page image service under a scrolling load: 200 pages of one PDF asked for by 8
// threads, first cold (every page rendered, encoded and stored) and then cached (every
// request a text index check, a stat and a small JSON read). Prints cold pages per
// second and the cached look-ups' p50 and p99. The program has the engine mode itself,
// so it is its own engine. Pass "--no-webp" to leave the outside encoder off the path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "pdfrender/service.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 200;
constexpr int kThreads = 8;
constexpr int kCachedRounds = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == pdfium::kEngineModeFlag) return pdfium::RunEngineProcess(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--no-webp") ::setenv("PATH", "/nonexistent", 1);
  // Durability of the cache files is the disk's cost, not the service's.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  testing::TempDir dir;
  filesys::SetDataDirForTest(dir / "data");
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
  const auto pdf = testing::WritePDF(dir / "book.pdf", testing::MakePDF(pages));
  auto engine = pdfium::NewService();
  auto index = pdfindex::NewService(engine, {});
  auto svc = pdfrender::NewService(engine, index, {180, "pdfium-v1", 2});
  const core::Context bg = core::Context::Background();

  std::atomic<int> next{1}, failures{0};
  const auto cold_start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int p; (p = next.fetch_add(1)) <= kPages;) {
        if (svc->GetCachedPageImage(bg, "book", pdf, p, 0).Err) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double cold_s = ms(Clock::now() - cold_start) / 1000;

  std::vector<std::vector<double>> lat(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kCachedRounds; ++round) {
        for (int i = 0; i < kPages; ++i) {
          const int p = (i * 7 + t * 13) % kPages + 1;
          const auto s = Clock::now();
          if (svc->GetCachedPageImage(bg, "book", pdf, p, 0).Err) ++failures;
          lat[t].push_back(ms(Clock::now() - s));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("page image service, %d pages, %d threads, %s\n", kPages, kThreads,
              svc->GetCachedPageImage(bg, "book", pdf, 1, 0).Image.ContentType.c_str());
  std::printf("cold: %.1f s, %.1f pages/s\n", cold_s, kPages / cold_s);
  std::printf("cached: %zu look-ups, p50 %.3f ms, p99 %.3f ms\n", all.size(), pct(0.5), pct(0.99));
  std::printf("failures: %d\n", failures.load());
  return failures.load() == 0 ? 0 : 1;
}
