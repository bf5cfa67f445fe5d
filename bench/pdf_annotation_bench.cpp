// The PDF annotation editing path through the real router and HTTP server on loopback:
// - BM_AnnotationPost/N, BM_AnnotationPatch/N: POST /api/pdf/:id/annotations and PATCH
//   /api/pdf/:id/annotations/a1 changing one annotation of a PDF that holds N (100, 1,000,
//   10,000): the row, the relation rebuild, the sidecars, the core write and the history.
//   Goals: p50 under 20 ms and p99 under 50 ms at 1,000; p50 under 40 ms at 10,000.
// - BM_StateGet/5000: GET /api/pdf/:id/state of a PDF with 5,000 annotations.
// - BM_MindmapNodePatch/N: PATCH /api/pdf/:id/mindmap/nodes/a1 on the same PDFs: the
//   gate, the transaction, the whole mind-map sidecar and the runtime reply read back.
//   Goal: p50 under 30 ms at 1,000 (40 ms at 10,000).
// - BM_ResidentSize: twelve PDFs of 62,000 annotations in all, each listed and edited once
//   over HTTP; the process's resident size after that and after the cache's idle time.
//   Goal: under 400 MB.
// Each also reports fsync_ms, one fsync of a small file on the bench's disk. The disk
// flushes of the atomic write are skipped, as in the tests (the work is the same), unless
// BENCH_REAL_FSYNC=1.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/pdf_state/pdf_state.h"
#include "filesys/resource_files.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

struct Workspace {
  fs::path dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<testing::TestServer> server;
  std::string id = "benchpdf";

  explicit Workspace(int annotations, int pdfs = 1) {
    if (const char* real = std::getenv("BENCH_REAL_FSYNC"); !real || std::string(real) != "1") {
      core::SetAtomicWriteSyncForTest([](int) { return 0; });
    }
    dir = fs::temp_directory_path() / fmt::format("tarnwick-annot-bench-{}-{}", annotations, ::getpid());
    fs::remove_all(dir);
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    index::CloseIndex();
    (void)index::InitIndex();
    for (int p = 0; p < pdfs; ++p) {
      const std::string pid = p == 0 ? id : fmt::format("{}{}", id, p);
      index::Resource r;
      r.ID = pid;
      r.Kind = "pdf";
      r.Name = r.OriginalName = "bench.pdf";
      r.FileName = pid + "-bench.pdf";
      (void)index::CreateResource(r);
      testing::WriteFile(filesys::GetResourcePath("pdf", r.FileName), "%PDF-1.4\n%%EOF\n");
      std::vector<filesys::PDFAnnotation> list;
      for (int i = 0; i < annotations; ++i) {
        filesys::PDFAnnotation a;
        a.ID = fmt::format("a{}", i);
        a.Kind = "highlight";
        a.PageNumber = 1 + i % 300;
        a.LayerID = "default";
        a.Title = fmt::format("Annotation {}", i);
        a.Excerpt = "Some highlighted text of a typical length for a reader's excerpt.";
        a.Rect = {10.0 + i, 20, 200, 14};
        a.Tags = std::vector<filesys::PDFAnnotationTag>{{"reading", ""}};
        a.ParentID = i > 0 ? "a0" : "";
        list.push_back(std::move(a));
      }
      (void)index::SavePDFAnnotations(pid, list);
    }
    router = api::SetupRouter();
    server = std::make_unique<testing::TestServer>(*router);
  }
  ~Workspace() {
    server.reset();
    index::CloseIndex();
    filesys::SetDataDirForTest({});
    core::SetAtomicWriteSyncForTest(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  testing::HttpResponse Send(std::string method, std::string target, std::string body = {}) {
    testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!body.empty()) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = std::move(body);
    }
    return testing::Send("127.0.0.1", server->port(), r, std::chrono::seconds(60));
  }
};

// One fsync of a small file in the temporary directory: the floor of any durable write.
double fsyncFloorMs() {
  const fs::path path = fs::temp_directory_path() / fmt::format("tarnwick-fsync-{}", ::getpid());
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    (void)!::write(fd, "0123456789", 10);
    const auto start = std::chrono::steady_clock::now();
    ::fsync(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ::close(fd);
  }
  fs::remove(path);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void reportP50(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["fsync_ms"] = fsyncFloorMs();
}

// The process's resident size in MB (VmRSS).
double residentMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Times one write per iteration, each sent with the PDF's current base revision.
template <class MakeBody>
void timeWrites(benchmark::State& state, const char* method, const std::string& path, MakeBody make_body) {
  Workspace ws(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const std::string body = make_body(filesys::CurrentPDFStateRevision(ws.id), ++n);
    const auto start = std::chrono::steady_clock::now();
    auto r = ws.Send(method, "/api/pdf/" + ws.id + path, body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200) {
      state.SkipWithError((std::string(method) + " answered " + std::to_string(r.status) + ": " +
                           r.body.substr(0, 200)).c_str());
      break;
    }
  }
  reportP50(state, ms);
}

void BM_AnnotationPost(benchmark::State& state) {
  timeWrites(state, "POST", "/annotations", [](const std::string& base, int n) {
    return fmt::format(
        R"({{"baseRevision":"{}","annotation":{{"id":"a1","kind":"highlight","pageNumber":1,"title":"edit {}"}}}})",
        base, n);
  });
}
BENCHMARK(BM_AnnotationPost)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_AnnotationPatch(benchmark::State& state) {
  timeWrites(state, "PATCH", "/annotations/a1", [](const std::string& base, int n) {
    return fmt::format(
        R"({{"baseRevision":"{}","annotation":{{"kind":"highlight","pageNumber":1,"title":"patch {}"}}}})", base,
        n);
  });
}
BENCHMARK(BM_AnnotationPatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_MindmapNodePatch(benchmark::State& state) {
  timeWrites(state, "PATCH", "/mindmap/nodes/a1", [](const std::string& base, int n) {
    return fmt::format(
        R"({{"baseRevision":"{}","node":{{"id":"a1","kind":"highlight","pageNumber":1,"mapX":{},"parentId":"a0"}}}})",
        base, n);
  });
}
BENCHMARK(BM_MindmapNodePatch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(15);

// Twelve PDFs of 62,000 annotations in all (5,167 each), each listed and edited once.
void BM_ResidentSize(benchmark::State& state) {
  const double before = residentMB();
  Workspace ws(62000 / 12 + 1, 12);
  for (auto _ : state) {
    for (int p = 0; p < 12; ++p) {
      const std::string pid = p == 0 ? ws.id : fmt::format("{}{}", ws.id, p);
      auto listed = ws.Send("GET", "/api/pdf/" + pid + "/annotations");
      const std::string body = fmt::format(
          R"({{"baseRevision":"{}","annotation":{{"id":"a1","kind":"highlight","pageNumber":1,"title":"x"}}}})",
          filesys::CurrentPDFStateRevision(pid));
      auto r = ws.Send("POST", "/api/pdf/" + pid + "/annotations", body);
      if (listed.status != 200 || r.status != 200) {
        state.SkipWithError("listing or edit failed");
        return;
      }
    }
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_mb"] = residentMB();
  // What of it is memory freed but kept by the allocator.
  malloc_trim(0);
  state.counters["rss_trimmed_mb"] = residentMB();
  state.counters["cache_mb"] = static_cast<double>(index::PDFAnnotationCacheBytes()) / (1024.0 * 1024.0);
  // After the cache's idle time (shortened here), what the process gives back.
  index::SetPDFAnnotationCacheIdleForTest(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["rss_idle_mb"] = residentMB();
  index::SetPDFAnnotationCacheIdleForTest(std::chrono::nanoseconds(0));
  state.counters["fsync_ms"] = fsyncFloorMs();
}
BENCHMARK(BM_ResidentSize)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StateGet(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = ws.Send("GET", "/api/pdf/" + ws.id + "/state");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.status != 200) {
      state.SkipWithError("GET state failed");
      break;
    }
  }
  reportP50(state, ms);
}
BENCHMARK(BM_StateGet)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
