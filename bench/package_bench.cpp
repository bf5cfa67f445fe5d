// Workspace packages: collect, write and read a workspace of 10,000 documents and 2 GB of
// PDFs. Reports MB/s of PDF bytes hashed or written (of the archive read) over wall time,
// and the peak resident size of each
// run ("peak_rss_mb", the high-water mark reset before the run): writing with the PDFs
// must not need more memory than writing without them, since resource files stream from
// disk through the archive.
//
// The PDFs are sparse files (a header, then a hole) in the benchmark's own folder under
// the temporary folder, removed at exit; they cost no disk and read as fast as the page
// cache allows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "filesys/resource_files.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "package_documents.h"
#include "peak_resident.h"
#include "package/workspace_package.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using bench::kDocuments;
using bench::kPDFBytes;
using bench::kPDFs;

using bench::peakResidentMB;
using bench::resetPeakResident;

struct Workspace : bench::PackageBenchDataDir {
  Workspace() : PackageBenchDataDir("package-bench-") {
    bench::writePackageBenchDocuments(kDocuments);
    filesys::DocumentCache().Clear();
    for (int i = 0; i < kPDFs; ++i) bench::addPackageBenchPDF("res-" + std::to_string(i), "%PDF-1.4\n", kPDFBytes);
    core::SetAtomicWriteSyncForTest(nullptr);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_Collect(benchmark::State& state) {
  workspace();
  const bool include_pdf = state.range(0) != 0;
  resetPeakResident();
  std::size_t docs = 0;
  for (auto _ : state) {
    auto data = package::collectWorkspacePackageData(core::Context::Background(), include_pdf);
    if (!data) state.SkipWithError(data.error().message.c_str());
    else docs = data->Documents.size();
  }
  state.counters["documents"] = static_cast<double>(docs);
  if (include_pdf) state.SetBytesProcessed(static_cast<int64_t>(kPDFs * kPDFBytes) * state.iterations());
  state.counters["peak_rss_mb"] = peakResidentMB();
}
BENCHMARK(BM_Collect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Writes the package with the first range(0) of the 16 PDFs: the peak resident size must
// stay the same from none to all of them.
void BM_Write(benchmark::State& state) {
  Workspace& w = workspace();
  const int pdfs = static_cast<int>(state.range(0));
  auto data = package::collectWorkspacePackageData(core::Context::Background(), pdfs > 0);
  if (!data) {
    state.SkipWithError(data.error().message.c_str());
    return;
  }
  for (int i = pdfs; i < kPDFs; ++i) data->ResourceFiles.erase("res-" + std::to_string(i));
  const fs::path out = w.dir / "out.zip";
  resetPeakResident();
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto st = package::writeWorkspacePackageZip(fd, pdfs > 0, *data);
    ::close(fd);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  std::error_code ec;
  const uint64_t pdf_bytes = static_cast<uint64_t>(pdfs) * kPDFBytes;
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(out, ec)) / (1 << 20);
  state.counters["pdf_mb"] = static_cast<double>(pdf_bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(pdf_bytes) * state.iterations());
  state.counters["peak_rss_mb"] = peakResidentMB();
}
BENCHMARK(BM_Write)->Arg(0)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Read(benchmark::State& state) {
  Workspace& w = workspace();
  const bool include_pdf = state.range(0) != 0;
  const fs::path out = w.dir / "read.zip";
  {
    auto data = package::collectWorkspacePackageData(core::Context::Background(), include_pdf);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!data || !package::writeWorkspacePackageZip(fd, include_pdf, *data)) state.SkipWithError("write failed");
    ::close(fd);
  }
  resetPeakResident();
  for (auto _ : state) {
    auto zip = package::ZipReader::Open(out);
    if (!zip) {
      state.SkipWithError(zip.error().message.c_str());
      break;
    }
    auto data = package::readWorkspacePackageZip(**zip);
    if (!data) state.SkipWithError(data.error().message.c_str());
  }
  std::error_code ec;
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(out, ec)) * state.iterations());
  state.counters["peak_rss_mb"] = peakResidentMB();
}
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
