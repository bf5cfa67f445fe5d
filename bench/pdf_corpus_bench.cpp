// Page indexing and search over a real manual (Debian's reference manual in English, from
// the debian-reference-en package, or the PDF given as the first argument): pages per
// second with the real engine, the cache's bytes per page against the page's plain text
// as a JSON string, and search latency over the whole index. The program has the engine
// mode itself, so it is its own engine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "pdfindex/cache.h"
#include "pdfindex/cache_prune.h"
#include "pdfindex/page_files.h"
#include "pdfindex/service.h"
#include "pdfium/engine_process.h"
#include "pdfium/service.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == pdfium::kEngineModeFlag) return pdfium::RunEngineProcess(argc, argv);
  const fs::path pdf = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/share/debian-reference/debian-reference.en.pdf");
  if (!fs::exists(pdf)) {
    std::fprintf(stderr, "%s is missing (apt-get install debian-reference-en)\n", pdf.c_str());
    return 1;
  }
  // Durability of the cache files is the disk's cost, not the indexer's.
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  testing::TempDir dir;
  filesys::SetDataDirForTest(dir / "data");
  {
    auto svc = pdfindex::NewService(pdfium::NewService(), pdfindex::DefaultConfig());
    const auto ctx = core::Context::Background();
    auto meta = svc->EnsureDocument(ctx, "manual", pdf);
    if (!meta) {
      std::fprintf(stderr, "ensure: %s\n", meta.error().text().c_str());
      return 1;
    }
    const auto start = Clock::now();
    for (int p = 1; p <= meta->PageCount; ++p) {
      if (auto ok = svc->ProcessPage(ctx, "manual", pdf, meta->PDFHash, p); !ok) {
        std::fprintf(stderr, "page %d: %s\n", p, ok.error().text().c_str());
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("indexing: %d pages in %.2f s: %.1f pages/s\n", meta->PageCount, secs, meta->PageCount / secs);

    // The page's plain text: its lines joined by line breaks, as one JSON string.
    // Also the merged page as the page route answers it, for scale.
    int64_t plain = 0, reply = 0;
    for (int p = 1; p <= meta->PageCount; ++p) {
      auto page = pdfindex::readPageItems(meta->PDFHash, p, "merged");
      if (!page) continue;
      std::string text;
      for (const auto& it : page->Items) text += it.Text + "\n";
      plain += static_cast<int64_t>(core::Json(text).dump().size());
      reply += static_cast<int64_t>(ToJSON(*page).dump().size());
    }
    const fs::path cache = *pdfindex::CacheDir(meta->PDFHash);
    const int64_t total = pdfindex::pathSizeAndNewestModTime(cache).Size;
    const auto part = [&](const char* name) { return pdfindex::pathSizeAndNewestModTime(cache / name).Size; };
    const int64_t db = part("index.sqlite") + part("index.sqlite-wal") + part("index.sqlite-shm");
    std::printf("cache: %.2f MiB for %d pages: %.0f bytes a page; plain text as JSON %.0f bytes a page; ratio %.2f\n",
                static_cast<double>(total) / pdfindex::kMiB, meta->PageCount,
                static_cast<double>(total) / meta->PageCount, static_cast<double>(plain) / meta->PageCount,
                static_cast<double>(total) / static_cast<double>(plain));
    std::printf("  pages/ %.0f, text/ %.0f, index.sqlite %.0f (its journal %.0f) bytes a page\n",
                static_cast<double>(part("pages")) / meta->PageCount,
                static_cast<double>(part("text")) / meta->PageCount,
                static_cast<double>(part("index.sqlite")) / meta->PageCount,
                static_cast<double>(db - part("index.sqlite")) / meta->PageCount);
    std::printf("  the merged page's JSON reply: %.0f bytes a page\n", static_cast<double>(reply) / meta->PageCount);

    for (const char* q : {"Debian", "package", "apt-get install", "the", "Skolelinux", "zzzz-not-there"}) {
      std::vector<double> times;
      std::size_t hits = 0;
      for (int i = 0; i < 30; ++i) {
        const auto t0 = Clock::now();
        auto r = svc->Search(ctx, "manual", pdf, q);
        times.push_back(ms(Clock::now() - t0));
        if (r) hits = r->hits.size();
      }
      std::sort(times.begin(), times.end());
      std::printf("search %-18s %2zu hits: median %.2f ms, max %.2f ms\n", (std::string("\"") + q + "\"").c_str(),
                  hits, times[times.size() / 2], times.back());
    }
  }
  filesys::SetDataDirForTest({});
  return 0;
}
