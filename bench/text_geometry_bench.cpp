// Text geometry at page scale (goal: each under 20 ms).
// - BM_MergeOCRPage: line building on an OCR page of 2,000 items (words in 50 rows of
//   two columns, with the OCR-only separator split and local scopes).
// - BM_MergeTwoColumnNativePage: line building on a native page of 1,500 words in two
//   columns.
// - BM_GarbledComparison: the garbled-native preference on 100 garbled native lines
//   against 100 OCR lines over the same places.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pdfindex/garbled_native.h"
#include "pdfindex/text_lines.h"

namespace {

using namespace tarnwick::pdfindex;

std::vector<TextItem> twoColumnWords(int words, const std::string& source, int per_row) {
  std::vector<TextItem> items;
  static const char* vocab[] = {"theorem", "of", "the", "kernel", "and", "its", "image", "under", "maps"};
  const int rows = words / (2 * per_row);
  for (int r = 0; r < rows; ++r) {
    for (int col = 0; col < 2; ++col) {
      double x = col ? 316 : 72;
      for (int w = 0; w < per_row; ++w) {
        TextItem t;
        t.Text = vocab[(r * 7 + w * 3 + col) % 9];
        const double width = 5.5 * static_cast<double>(t.Text.size());
        t.Box = {x, 760.0 - r * 14, x + width, 770.0 - r * 14};
        t.Confidence = 0.93;
        t.Source = source;
        x += width + 2.8;  // a word space of 10-point type
        items.push_back(std::move(t));
      }
    }
  }
  return items;
}

void BM_MergeOCRPage(benchmark::State& state) {
  const auto items = twoColumnWords(2000, "ocr", 20);
  for (auto _ : state) benchmark::DoNotOptimize(mergeTextItemsIntoLines(items, 1, "ocr"));
  state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_MergeOCRPage)->Unit(benchmark::kMillisecond);

void BM_MergeTwoColumnNativePage(benchmark::State& state) {
  const auto items = twoColumnWords(1500, "native", 15);
  for (auto _ : state) benchmark::DoNotOptimize(mergeTextItemsIntoLines(items, 1, "native"));
  state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_MergeTwoColumnNativePage)->Unit(benchmark::kMillisecond);

void BM_GarbledComparison(benchmark::State& state) {
  std::vector<TextItem> lines;
  for (int i = 0; i < 100; ++i) {
    TextItem n;
    n.Source = "native";
    n.Text = "中文字\uFFFD测试 第" + std::to_string(i) + "行 的内容";
    n.Box = {72, 700.0 - i * 6, 540, 706.0 - i * 6};
    for (int c = 0; c < 12; ++c) {
      TextItem ch;
      ch.Text = "字";
      ch.Box = {72.0 + c * 20, n.Box[1], 72.0 + c * 20 + 18, n.Box[3]};  // wider than the line is high
      n.Chars.push_back(ch);
    }
    lines.push_back(std::move(n));
  }
  for (int i = 0; i < 100; ++i) {
    TextItem o;
    o.Source = "ocr";
    o.Text = "中文字体测试 第" + std::to_string(99 - i) + "行 的内容";
    o.Box = {72, 700.0 - (99 - i) * 6 - 40, 540, 706.0 - (99 - i) * 6 - 40};  // most overlap no native line
    o.Confidence = 0.9;
    lines.push_back(std::move(o));
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = preferOCRLinesOverGarbledNative(lines);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_GarbledComparison)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
