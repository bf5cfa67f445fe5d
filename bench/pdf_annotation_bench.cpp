// The PDF annotation editing path through the real router and HTTP server on loopback:
// - BM_AnnotationPost/N: POST /api/pdf/:id/annotations changing one annotation of a PDF
//   that holds N (100, 1,000, 5,000): the whole-set upsert, the relation rebuild, the
//   sidecars, the core write and the history. Goal: p50 under 20 ms at 1,000.
// - BM_StateGet/5000: GET /api/pdf/:id/state of a PDF with 5,000 annotations.
// - BM_MindmapNodePatch/N: PATCH /api/pdf/:id/mindmap/nodes/a1 on the same PDFs: the
//   gate, the transaction, the whole mind-map sidecar and the runtime reply read back.
//   Compared with the annotation POST's goal (p50 under 20 ms at 1,000).
// The disk flushes of the atomic write are skipped, as in the tests; the work is the same.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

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

  explicit Workspace(int annotations) {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    dir = fs::temp_directory_path() / fmt::format("tarnwick-annot-bench-{}-{}", annotations, ::getpid());
    fs::remove_all(dir);
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    index::CloseIndex();
    (void)index::InitIndex();
    index::Resource r;
    r.ID = id;
    r.Kind = "pdf";
    r.Name = r.OriginalName = "bench.pdf";
    r.FileName = id + "-bench.pdf";
    (void)index::CreateResource(r);
    testing::WriteFile(filesys::GetResourcePath("pdf", r.FileName), "%PDF-1.4\n%%EOF\n");
    std::vector<filesys::PDFAnnotation> list;
    for (int i = 0; i < annotations; ++i) {
      filesys::PDFAnnotation a;
      a.ID = fmt::format("a{}", i);
      a.Kind = "highlight";
      a.PageNumber = 1 + i % 300;
      a.Title = fmt::format("Annotation {}", i);
      a.Excerpt = "Some highlighted text of a typical length for a reader's excerpt.";
      a.Rect = {10.0 + i, 20, 200, 14};
      a.Tags = std::vector<filesys::PDFAnnotationTag>{{"reading", ""}};
      a.ParentID = i > 0 ? "a0" : "";
      list.push_back(std::move(a));
    }
    (void)index::SavePDFAnnotations(id, list);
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

void reportP50(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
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
BENCHMARK(BM_AnnotationPost)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_MindmapNodePatch(benchmark::State& state) {
  timeWrites(state, "PATCH", "/mindmap/nodes/a1", [](const std::string& base, int n) {
    return fmt::format(
        R"({{"baseRevision":"{}","node":{{"id":"a1","kind":"highlight","pageNumber":1,"mapX":{},"parentId":"a0"}}}})",
        base, n);
  });
}
BENCHMARK(BM_MindmapNodePatch)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(15);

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
