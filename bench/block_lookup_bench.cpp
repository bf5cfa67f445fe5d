// Search, batch previews and backlinks over an index of 200,000 and 1,000,000 blocks
// (documents of 200 paragraphs, every tenth paragraph referencing a block of the first
// document). Each call reads the whole lookup list, so these show how the routes scale
// with the workspace. Goal: search under 100 ms (p50) at 1,000,000 blocks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "api/block_lookup.h"
#include "api/routes.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "index/document_index.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kBlocksPerDoc = 200;

struct Workspace {
  fs::path dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;
};

Workspace& WorkspaceOf(int blocks) {
  static std::map<int, Workspace> made;
  if (auto it = made.find(blocks); it != made.end()) return it->second;
  for (auto& [n, w] : made) w.server.reset();
  made.clear();
  index::CloseIndex();
  Workspace& w = made[blocks];
  w.dir = fs::temp_directory_path() / ("tarnwick-lookup-bench-" + core::RandomString(6));
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  if (!index::InitIndex()) std::abort();
  // Rows straight into the index: the routes under test read the index, not the files.
  for (int d = 0; d * kBlocksPerDoc < blocks; ++d) {
    model::Block doc;
    doc.ID = "doc-" + std::to_string(d);
    doc.Type = "doc";
    doc.Revision = 1;
    doc.Properties = model::Properties{{"title", "Document " + std::to_string(d)}};
    for (int i = 0; i < kBlocksPerDoc - 1; ++i) {
      model::Block p;
      p.ID = doc.ID + "-b" + std::to_string(i);
      p.Type = "paragraph";
      std::string text = "paragraph " + std::to_string(i) + " of document " + std::to_string(d);
      if (i % 10 == 0) text += " see ((doc-0-b1))";
      p.Content = model::TextContent(text);
      doc.Children.push_back(std::move(p));
    }
    if (!index::ReindexDocument(doc)) std::abort();
  }
  w.router = api::SetupRouter();
  w.server = std::make_unique<tarnwick::testing::TestServer>(*w.router);
  return w;
}

void Get(benchmark::State& state, const std::string& target, const std::string& body = {}) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  tarnwick::testing::HttpRequest r;
  r.method = body.empty() ? "GET" : "POST";
  r.target = target;
  r.body = body;
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  for (auto _ : state) {
    auto resp = tarnwick::testing::Send("127.0.0.1", w.server->port(), r);
    if (resp.status != 200) state.SkipWithError("non-200 reply");
  }
}

void BM_Search(benchmark::State& state) { Get(state, "/api/search/v2?q=document%2042"); }
void BM_Previews(benchmark::State& state) {
  std::string ids;
  for (int i = 0; i < 200; ++i) ids += (i ? ",\"" : "\"") + std::string("doc-1-b") + std::to_string(i) + "\"";
  Get(state, "/api/blocks/previews", "{\"ids\":[" + ids + "]}");
}
void BM_Backlinks(benchmark::State& state) { Get(state, "/api/blocks/doc-0-b1/backlinks"); }

#define LOOKUP_BENCH(fn) \
  BENCHMARK(fn)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false)

LOOKUP_BENCH(BM_Search);
LOOKUP_BENCH(BM_Previews);
LOOKUP_BENCH(BM_Backlinks);

}  // namespace

BENCHMARK_MAIN();
