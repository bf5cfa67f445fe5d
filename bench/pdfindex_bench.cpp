// The PDF text index at book scale.
// - BM_EnsureDocumentFastPath: EnsureDocument on a 500 MB PDF whose cache directory is
//   current, with the file in the page cache (goal: under 3 ms). BM_QuickHashRead is the
//   quick hash read and computed afresh (2 MiB), for comparison.
// - BM_SearchFTSHit / BM_SearchLikeMiss: Search over an index of 2,000 pages of 40 lines,
//   a phrase the full-text table finds, and a query found nowhere, which also runs the
//   substring scan over every line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filesys/data_dir.h"
#include "pdfindex/service.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Answers for the PDF engine with a fixed page count and empty page text, and never opens the path
// it is given. The benchmarks can therefore use files that are not real PDFs, and no parsing time
// enters the figures.
class ScriptedEngine : public pdfindex::PDFRenderer {
 public:
  explicit ScriptedEngine(int pages) : pages_(pages) {}
  core::Result<pdfium::DocumentInfo> GetDocumentInfo(const std::string& id, const fs::path&) override {
    pdfium::DocumentInfo d;
    d.ResourceID = id;
    d.PageCount = pages_;
    return d;
  }
  core::Result<pdfium::PageText> GetPageText(const std::string&, const fs::path&, int, int) override {
    return pdfium::PageText{};
  }

 private:
  int pages_;
};

// Points the process-wide data directory at a folder named after the process id. Two of these
// alive at once would share that folder, and the first one destroyed would remove it for both, so
// each must end before the next begins.
struct Workspace {
  fs::path root;
  Workspace() {
    root = fs::temp_directory_path() / ("pdfindex-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    filesys::SetDataDirForTest(root / "data");
  }
  ~Workspace() {
    filesys::SetDataDirForTest({});
    fs::remove_all(root);
  }
};

fs::path writeBigFile(const fs::path& p, int64_t bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string chunk(1 << 20, '\0');
  // The multiplication binds before the shift, and the cast keeps bits 24 to 31 of the product: i
  // = 1 gives 0x9E, i = 2 gives 0x3C (0x13C cut to a byte).
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
  // Only whole chunks are written, so a size is rounded up to the next MiB; 500 << 20 bytes takes
  // exactly 500 writes.
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(chunk.size())) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) break;
  }
  ::close(fd);
  return p;
}

void BM_EnsureDocumentFastPath(benchmark::State& state) {
  Workspace ws;
  const fs::path pdf = writeBigFile(ws.root / "book.pdf", int64_t{500} << 20);
  auto svc = pdfindex::NewService(std::make_shared<ScriptedEngine>(2000), pdfindex::DefaultConfig());
  const auto ctx = core::Context::Background();
  // Builds the cache before timing starts; otherwise the first iteration would measure the build
  // instead of the fast path.
  if (!svc->EnsureDocument(ctx, "res-1", pdf)) state.SkipWithError("first build failed");
  for (auto _ : state) {
    auto meta = svc->EnsureDocument(ctx, "res-1", pdf);
    benchmark::DoNotOptimize(meta);
  }
  // Read after the loop, so the count also covers the untimed first build.
  state.counters["engine_calls"] = svc->DocumentInfoCalls();
}
BENCHMARK(BM_EnsureDocumentFastPath)->Unit(benchmark::kMicrosecond);

// The hash as computed without memory: the memo is keyed by the change time, so touching
// the file between iterations forces the read.
void BM_QuickHashRead(benchmark::State& state) {
  Workspace ws;
  const fs::path pdf = writeBigFile(ws.root / "book.pdf", int64_t{500} << 20);
  int64_t t = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Both the access and modification times become t seconds after the epoch, a new value each
    // round. The change time cannot be set directly; the kernel updates it as a side effect of
    // this call.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ++t;
    ::utimensat(AT_FDCWD, pdf.c_str(), ts, 0);
    state.ResumeTiming();
    auto h = pdfindex::GetPdfHash(pdf, false);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_QuickHashRead)->Unit(benchmark::kMicrosecond);

// Fills the index directly with 2,000 pages of made-up lines, bypassing page extraction. The page
// loop must match the engine's page count, and EnsureDocument has to run first because its hash
// selects the index to open.
struct SearchFixture {
  Workspace ws;
  fs::path pdf;
  std::shared_ptr<pdfindex::Service> svc;
  SearchFixture() {
    pdf = ws.root / "book.pdf";
    std::FILE* f = std::fopen(pdf.c_str(), "wb");
    std::fputs("%PDF-1.7\n", f);
    std::fclose(f);
    svc = pdfindex::NewService(std::make_shared<ScriptedEngine>(2000), pdfindex::DefaultConfig());
    const auto ctx = core::Context::Background();
    auto meta = svc->EnsureDocument(ctx, "res-1", pdf);
    auto db = pdfindex::openIndexDB(meta->PDFHash);
    static const char* words[] = {"analysis", "theorem", "function", "integral", "matrix", "vector", "proof",
                                  "lemma",    "series",  "limit",    "domain",   "kernel", "space",  "field"};
    for (int page = 1; page <= 2000; ++page) {
      std::vector<pdfindex::TextItem> lines;
      for (int l = 0; l < 40; ++l) {
        pdfindex::TextItem t;
        t.ID = "p" + std::to_string(page) + "_l" + std::to_string(l + 1);
        t.Page = page;
        for (int w = 0; w < 9; ++w) t.Text += std::string(w ? " " : "") + words[(page * 7 + l * 3 + w * 5) % 14];
        // The one line among 80,000 that holds the searched phrase, which is why BM_SearchFTSHit
        // expects exactly one hit.
        if (page == 1234 && l == 17) t.Text = "the spectral radius of a compact operator";
        t.Box = {72, 700.0 - l * 15, 540, 712.0 - l * 15};
        t.Source = "native";
        t.Confidence = 1;
        lines.push_back(std::move(t));
      }
      pdfindex::PageStatus s;
      s.Page = page;
      s.Width = 612;
      s.Height = 792;
      s.Status = "ready";
      s.HasNativeText = true;
      (void)pdfindex::replacePageIndex(ctx, **db, lines, s);
    }
  }
};

// Checks the hit count on every pass, so a search that fails or finds the wrong number is reported
// as an error. The fixture is built before the loop and never destroyed, which keeps its data
// directory in place for the next search benchmark.
void runSearch(benchmark::State& state, const std::string& query, std::size_t want) {
  static SearchFixture* fx = new SearchFixture();  // built once for both
  const auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto r = fx->svc->Search(ctx, "res-1", fx->pdf, query);
    if (!r || r->hits.size() != want) state.SkipWithError("unexpected hits");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchFTSHit(benchmark::State& state) { runSearch(state, "spectral radius", 1); }
BENCHMARK(BM_SearchFTSHit)->Unit(benchmark::kMicrosecond);
void BM_SearchLikeMiss(benchmark::State& state) { runSearch(state, "zebra crossing", 0); }
BENCHMARK(BM_SearchLikeMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
