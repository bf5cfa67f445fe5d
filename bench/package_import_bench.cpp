// Workspace package export and import at full size: 10,000 documents and 2 GiB of PDFs.
// The export collects the workspace and writes the package file (what the export route
// sends); the import opens that file, plans it against a fresh, empty data directory and
// applies it (what the import route does once the upload is on disk). Each reports wall
// time and the peak resident size of its run ("peak_rss_mb", the high-water mark reset
// before the run). Goal: the import under 2 minutes on 8 cores with a peak under 1 GB.
//
// The PDFs hold pseudo-random bytes, different in every file, so that the archive cannot
// shrink them and the import stores every byte. Everything lies in the benchmark's own
// folder under the temporary folder (about 6 GiB at most), removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "open_data_dir.h"
#include "package_documents.h"
#include "peak_resident.h"
#include "package/package_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using bench::kDocuments;
using bench::kPDFBytes;
using bench::kPDFs;

using bench::peakResidentMB;
using bench::resetPeakResident;

using bench::openDataDir;

// A PDF of `bytes` pseudo-random bytes after its header, seeded by `seed`.
void writePDF(const fs::path& path, uint64_t seed, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::vector<uint64_t> buf((4u << 20) / sizeof(uint64_t));
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  uint64_t written = 0;
  const std::string head = "%PDF-1.4\n";
  written += static_cast<uint64_t>(::write(fd, head.data(), head.size()));
  while (written < bytes) {
    for (auto& w : buf) {  // splitmix64
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buf.size() * sizeof(uint64_t), bytes - written));
    const ssize_t got = ::write(fd, buf.data(), n);
    if (got <= 0) break;
    written += static_cast<uint64_t>(got);
  }
  ::close(fd);
}

struct Bench {
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "package-import-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
    openDataDir(dir / "source");
    // The source is built without waiting for the disk; the measured runs wait as usual.
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    bench::writePackageBenchDocuments(kDocuments);
    for (int i = 0; i < kPDFs; ++i) {
      const std::string id = "res-" + std::to_string(i);
      std::istringstream head("%PDF-1.4\n");
      auto saved = filesys::SaveResourceFile("pdf", id, "book.pdf", head);
      if (!saved) continue;
      writePDF(filesys::GetResourcePath("pdf", saved->FileName), static_cast<uint64_t>(i) + 1, kPDFBytes);
      index::Resource r;
      r.ID = id;
      r.Kind = "pdf";
      r.Name = r.OriginalName = "book-" + std::to_string(i) + ".pdf";
      r.FileName = saved->FileName;
      r.Size = static_cast<int64_t>(kPDFBytes);
      (void)index::CreateResource(r);
    }
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::DocumentCache().Clear();
  }
  ~Bench() {
    index::CloseIndex();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path package;  // the exported file, once there
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_Export(benchmark::State& state) {
  Bench& b = bench();
  openDataDir(b.dir / "source");
  resetPeakResident();
  for (auto _ : state) {
    std::error_code ec;
    if (!b.package.empty()) fs::remove(b.package, ec);
    auto built = package::buildWorkspacePackage(core::Context::Background(), true, false, "");
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
    // Kept beside the workspace for the import.
    b.package = b.dir / "package.zip";
    fs::rename(built->path, b.package, ec);
    if (ec) fs::copy_file(built->path, b.package, fs::copy_options::overwrite_existing, ec), fs::remove(built->path);
  }
  std::error_code ec;
  state.counters["package_mb"] = static_cast<double>(fs::file_size(b.package, ec)) / (1 << 20);
  state.counters["peak_rss_mb"] = peakResidentMB();
  state.SetBytesProcessed(static_cast<int64_t>(kPDFs * kPDFBytes) * state.iterations());
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Import(benchmark::State& state) {
  Bench& b = bench();
  if (b.package.empty()) {
    state.SkipWithError("no exported package");
    return;
  }
  int run = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    const fs::path target = b.dir / ("target-" + std::to_string(run++));
    openDataDir(target);
    resetPeakResident();
    state.ResumeTiming();
    auto imported = package::importWorkspacePackageFile(core::Context::Background(), b.package, "", true, nullptr);
    if (!imported) {
      state.SkipWithError(imported.error().message.c_str());
      return;
    }
    items = imported->report.Items.size();
    state.PauseTiming();
    state.counters["peak_rss_mb"] = peakResidentMB();
    index::CloseIndex();
    fs::remove_all(target, ec);
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(kPDFs * kPDFBytes) * state.iterations());
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
