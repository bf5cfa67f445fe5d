// The outline's noise predicate and output-title acceptance over 20,000 generated lines
// (headings in English and Chinese, body prose, captions, references, page numbers,
// author and table lines, garbled text), each line asked once per iteration on one
// thread: items per second is the figure to read (lines per second). The floor beside it
// lower-cases the same lines once, to show how fast the machine runs at the moment.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "outline/line_heuristics.h"
#include "outline/output_titles.h"

namespace {

using namespace tarnwick::outline;

// The generator has a fixed seed, so each call with the same n gives the same lines and both
// benchmarks work on identical text.
std::vector<pdfAutoOutlineExtractedLine> GeneratedLines(std::size_t n) {
  static const char* const kHeads[] = {"Introduction", "Methods", "Results and Discussion", "The Road Ahead",
                                       "Appendix", "Working With Data", "Background"};
  static const char* const kWords[] = {"the", "system", "reads", "each", "page", "and", "writes", "its",
                                       "outline", "from", "lines", "of", "text", "with", "care", "quickly"};
  static const char* const kHan[] = {"系统", "设计", "方法", "结果", "总论", "概述", "数据", "分析", "结构"};
  std::mt19937 rng(42);
  // Takes the array by reference so that sizeof still sees its full length; a decayed pointer
  // would give the wrong count.
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  std::vector<pdfAutoOutlineExtractedLine> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pdfAutoOutlineExtractedLine l;
    l.PageWidth = 612;
    l.PageHeight = 792;
    l.X1 = 72;
    // X2 falls between 72 and 531, so a line stays inside the 612-wide page but can have zero
    // width.
    l.X2 = 72 + static_cast<double>(rng() % 460);
    l.Y1 = static_cast<double>(rng() % 780);
    l.Y2 = l.Y1 + 12;
    l.PagePosition = i % 7 == 0 ? "bottom-left" : i % 5 == 0 ? "top-center" : "middle-left";
    // Twelve equally likely kinds: prose takes two of them (3 and 4), and 11 falls to the default.
    const int kind = static_cast<int>(rng() % 12);
    std::string t;
    switch (kind) {
      case 0: t = std::to_string(rng() % 9 + 1) + "." + std::to_string(rng() % 9 + 1) + " " + pick(kHeads); break;
      case 1: t = std::string("第") + pick(kHan) + "章 " + pick(kHan) + pick(kHan); break;
      case 2: t = pick(kHeads); break;
      case 3:
      case 4:
        // The bound is drawn again at every test, so a sentence has 12 to 21 words, and the
        // longest are rare.
        for (int w = 0; w < 12 + static_cast<int>(rng() % 10); ++w) t += std::string(w ? " " : "") + pick(kWords);
        t += ".";
        break;
      case 5: t = "Figure " + std::to_string(rng() % 40) + " " + pick(kHeads); break;
      case 6: t = "[" + std::to_string(rng() % 90) + "] A. Author, Journal of Tests, 2019"; break;
      case 7: t = std::to_string(rng() % 400); break;
      case 8: t = "Department of Physics, University of Somewhere"; break;
      case 9: t = "12.5 | 13.0 | 14.2 | 15.9"; break;
      case 10: t = std::string(pick(kHan)) + pick(kHan) + " ABCDEFg HIJKLMn"; break;
      default: t = std::string(pick(kHan)) + "、" + pick(kHan) + "与" + pick(kHan); break;
    }
    l.Text = std::move(t);
    lines.push_back(std::move(l));
  }
  return lines;
}

void BM_NoiseAndAcceptance(benchmark::State& state) {
  const auto lines = GeneratedLines(20000);
  // One candidate serves all lines: the source and page size stay fixed, and only X and Y are
  // replaced for each line.
  pdfAutoOutlineCandidateLine candidate;
  candidate.Source = "heading_candidate";
  candidate.PageWidth = 612;
  candidate.PageHeight = 792;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      const bool noise = isLikelyAutoOutlineNoise(line.Text, false, line);
      candidate.X = line.X1;
      candidate.Y = line.Y2;
      const bool accepted = isAcceptableAutoOutlineOutputTitle(line.Text, candidate);
      // Adds 0, 1 or 2 for a line, since both answers count. The sum only makes the results used,
      // so that the compiler can't drop the calls.
      kept += !noise + accepted;
    }
  }
  benchmark::DoNotOptimize(kept);
  // A line counts as one item although two functions are asked about it.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_NoiseAndAcceptance)->Unit(benchmark::kMillisecond);

void BM_LowerCaseFloor(benchmark::State& state) {
  // Built before the timed loop, so generating the lines is not measured.
  const auto lines = GeneratedLines(20000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) bytes += tarnwick::core::ToLower(line.Text).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_LowerCaseFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
