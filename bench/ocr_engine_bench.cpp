// The OCR engine's own costs.
// - BM_JoinOCRText: joinOCRText over 3,000 boxed items of one dense page (100 lines of 30
//   words, given in scrambled order, with every tenth item recognised twice). Goal: under
//   30 ms.
// - BM_BuiltCoreRecognition: one recognition of a 1400-pixel-wide page image (36 lines of
//   English and Chinese print) by the OCR core this build makes, through the core runner;
//   reports the core's peak resident size ("core_max_rss_mb").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "api/text_image.h"
#include "core/process.h"
#include "core/scratch_dir.h"
#include "ocr/ocr_core.h"
#include "ocr/ocr_text.h"

namespace tarnwick::ocr {
namespace {

namespace fs = std::filesystem;

std::vector<ocrResultItem> densePage() {
  std::vector<ocrResultItem> items;
  for (int line = 0; line < 100; ++line) {
    for (int word = 0; word < 30; ++word) {
      const double x = 10 + word * 45, y = 10 + line * 24 + (word % 3) * 0.4;
      ocrResultItem item;
      item.Text = "w" + std::to_string(line) + "_" + std::to_string(word);
      item.Confidence = 0.5 + (word % 5) * 0.1;
      item.Box = core::Json::array({{x, y}, {x + 40, y}, {x + 40, y + 18}, {x, y + 18}});
      items.push_back(item);
    }
  }
  std::mt19937 rng(7);
  std::shuffle(items.begin(), items.end(), rng);
  // Every tenth item again, slightly shifted: the duplicates the filter removes.
  for (std::size_t i = 0; i + 1 < items.size() && items.size() < 3000; i += 10) {
    ocrResultItem dup = items[i];
    dup.Confidence -= 0.05;
    items.push_back(dup);
  }
  items.resize(3000);
  return items;
}

void BM_JoinOCRText(benchmark::State& state) {
  const std::vector<ocrResultItem> page = densePage();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ocrResultItem> items = page;
    state.ResumeTiming();
    benchmark::DoNotOptimize(joinOCRText(items));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_JoinOCRText)->Unit(benchmark::kMillisecond);

void BM_BuiltCoreRecognition(benchmark::State& state) {
  // The build puts the core under its own "plugins" folder, one level above this program.
  const fs::path build = core::ExecutablePath().value().parent_path().parent_path();
  std::error_code ec;
  const fs::path old = fs::current_path();
  fs::current_path(build, ec);
  if (ec) {
    state.SkipWithError("no build folder");
    return;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 18; ++i) {
    lines.push_back("Section " + std::to_string(i + 1) + ": the quick brown fox jumps over the lazy dog");
    lines.push_back("第" + std::to_string(i + 1) + "节 中文文字识别的速度与内存测试");
  }
  auto dir = core::ScratchDir::Make("tarnwick-ocr-bench-").value();
  const fs::path image = dir.path() / "page.png";
  core::writePrivateFile(image, tarnwick::testing::TextPNG(lines, 1400, 28, 1980)).value();
  std::size_t found = 0;
  for (auto _ : state) {
    auto items = runOCRCoreWithProvider(core::Context::Background(), "", image, "ch");
    if (!items) {
      state.SkipWithError(items.error().text().c_str());
      break;
    }
    found = items->size();
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["core_max_rss_mb"] = usage.ru_maxrss / 1024.0;
  state.counters["items"] = static_cast<double>(found);
  fs::current_path(old, ec);
}
BENCHMARK(BM_BuiltCoreRecognition)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tarnwick::ocr

BENCHMARK_MAIN();
