// The page layout by pixel rules on one core: a 1400 × 1980 page image (the OCR render
// width) read from its decoded picture to the finished analysis, for a text page in two
// columns, a dark page with light lettering, and a blank page. Reports the time per page
// and what the analysis allocates per page (bytes and calls of operator new), beside the
// floor of reading the pixels alone.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "ocr/layout/layout_analysis.h"
#include "ocr/layout/layout_pixels.h"

// The replacement below pairs malloc with free itself; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_calls{0};

}  // namespace

void* operator new(std::size_t n) {
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnwick;

constexpr int kWidth = 1400;
constexpr int kHeight = 1980;

l_uint32 rgb(int r, int g, int b) { return (l_uint32(r) << 24) | (l_uint32(g) << 16) | (l_uint32(b) << 8); }

void fill(Pix* pix, int x0, int y0, int x1, int y1, l_uint32 colour) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) pixSetPixel(pix, x, y, colour);
  }
}

// Two columns of lines of words: dark runs 20 to 90 px wide, 8 px apart, 14 px tall.
Pix* textPage() {
  Pix* pix = pixCreate(kWidth, kHeight, 32);
  fill(pix, 0, 0, kWidth, kHeight, rgb(255, 255, 255));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(20, 90);
  for (int column : {0, 1}) {
    const int left = column == 0 ? 120 : 740, right = column == 0 ? 660 : 1280;
    for (int y = 140; y + 14 < 1860; y += 30) {
      for (int x = left; x < right;) {
        const int w = std::min(word(rng), right - x);
        fill(pix, x, y, x + w, y + 14, rgb(20, 20, 20));
        x += w + 8;
      }
    }
  }
  return pix;
}

// Navy ground with pale lettering: strokes 2 px wide every 6 px in lines 14 px tall.
Pix* darkPage() {
  Pix* pix = pixCreate(kWidth, kHeight, 32);
  fill(pix, 0, 0, kWidth, kHeight, rgb(10, 20, 90));
  for (int y = 160; y + 14 < 1800; y += 34) {
    for (int x = 140; x + 2 < 1260; x += 6) fill(pix, x, y, x + 2, y + 14, rgb(245, 245, 245));
  }
  return pix;
}

Pix* blankPage() {
  Pix* pix = pixCreate(kWidth, kHeight, 32);
  fill(pix, 0, 0, kWidth, kHeight, rgb(255, 255, 255));
  return pix;
}

void run(benchmark::State& state, Pix* (*make)()) {
  Pix* pix = make();
  pdfrender::CachedPageImage record;
  record.Width = kWidth;
  record.Height = kHeight;
  pdfindex::PageStatus status;
  status.Width = 612;
  status.Height = 864;
  std::string strategy;
  const std::size_t bytes0 = g_bytes.load(), calls0 = g_calls.load();
  for (auto _ : state) {
    const ocr::pdfOCRLayoutImage image = ocr::pdfOCRLayoutImage::FromPix(pix);
    auto analysis = ocr::analyzePDFOCRLayout(&image, record, status);
    strategy = analysis.Strategy;
    benchmark::DoNotOptimize(analysis);
  }
  const double pages = static_cast<double>(state.iterations());
  state.counters["bytes_per_page"] = static_cast<double>(g_bytes.load() - bytes0) / pages;
  state.counters["news_per_page"] = static_cast<double>(g_calls.load() - calls0) / pages;
  state.SetLabel(strategy);
  pixDestroy(&pix);
}

// The floor: reading the decoded text page into the layout's planes, and nothing else.
void BM_ReadPixelsOnly(benchmark::State& state) {
  Pix* pix = textPage();
  for (auto _ : state) {
    const ocr::pdfOCRLayoutImage image = ocr::pdfOCRLayoutImage::FromPix(pix);
    benchmark::DoNotOptimize(image.gray(0, 0));
  }
  pixDestroy(&pix);
}

void BM_TextPage(benchmark::State& s) { run(s, textPage); }
void BM_DarkPage(benchmark::State& s) { run(s, darkPage); }
void BM_BlankPage(benchmark::State& s) { run(s, blankPage); }

BENCHMARK(BM_TextPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DarkPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlankPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPixelsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
