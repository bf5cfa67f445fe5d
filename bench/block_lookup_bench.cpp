// Search, batch previews and backlinks over an index of 200,000 and 1,000,000 blocks
// (documents of 200 paragraphs; every tenth paragraph of a document references a block
// of the next document, so a block has a handful of backlinks), and the latency of a
// one-block edit of a real 200-block document while those routes are called without
// pause on another connection. Each case reports its p50 and p99 in milliseconds.
// Goal: search p50 under 100 ms at 1,000,000 blocks.
//
// Run a size alone with --benchmark_filter=/1000000 (building that index takes minutes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "index/document_index.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "http_bench.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::ReportPercentiles;
using bench::Request;

constexpr int kBlocksPerDoc = 200;
const std::string kEditDoc = "edit-doc";

struct Workspace {
  fs::path dir;
  int docs = 0;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;
};

std::map<int, Workspace>& Made() {
  static std::map<int, Workspace> made;
  return made;
}

// Stops the server and removes the data directory of every workspace made.
void DropWorkspaces() {
  for (auto& [n, w] : Made()) w.server.reset();
  index::CloseIndex();
  for (auto& [n, w] : Made()) fs::remove_all(w.dir);
  Made().clear();
}

Workspace& WorkspaceOf(int blocks) {
  auto& made = Made();
  if (auto it = made.find(blocks); it != made.end()) return it->second;
  DropWorkspaces();
  Workspace& w = made[blocks];
  w.dir = fs::temp_directory_path() / ("tarnwick-lookup-bench-" + core::RandomString(6));
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  if (!index::InitIndex()) std::abort();
  w.docs = blocks / kBlocksPerDoc;
  // Rows straight into the index: the routes under test read the index, not the files.
  for (int d = 0; d < w.docs; ++d) {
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
      if (i % 10 == 0) text += " see ((doc-" + std::to_string((d + 1) % w.docs) + "-b1))";
      p.Content = model::TextContent(text);
      doc.Children.push_back(std::move(p));
    }
    if (!index::ReindexDocument(doc)) std::abort();
  }
  // The document the edits go to, saved through the store like any other.
  model::Block edit;
  edit.ID = kEditDoc;
  edit.Type = "doc";
  edit.Properties = model::Properties{{"title", "Edited"}};
  for (int i = 0; i < kBlocksPerDoc - 1; ++i) {
    model::Block p;
    p.ID = kEditDoc + "-b" + std::to_string(i);
    p.Type = "paragraph";
    p.Content = model::TextContent("edited paragraph " + std::to_string(i));
    edit.Children.push_back(std::move(p));
  }
  if (!filesys::WriteDocument(edit)) std::abort();
  w.router = api::SetupRouter();
  w.server = std::make_unique<tarnwick::testing::TestServer>(*w.router);
  return w;
}

void Get(benchmark::State& state, const std::string& target, const std::string& body = {}) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  const auto r = Request(target, body);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto resp = tarnwick::testing::Send("127.0.0.1", w.server->port(), r);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (resp.status != 200) state.SkipWithError("non-200 reply");
  }
  ReportPercentiles(state, std::move(ms));
}

std::string PreviewBody() {
  std::string ids;
  for (int i = 0; i < 200; ++i) ids += (i ? ",\"" : "\"") + std::string("doc-1-b") + std::to_string(i) + "\"";
  return "{\"ids\":[" + ids + "]}";
}

// About 200 matches: the paragraphs and the title of one document.
void BM_Search(benchmark::State& state) { Get(state, "/api/search/v2?q=document%20777"); }
// About 22,000 matches at 1,000,000 blocks (documents 42, 420-429, 4200-4299).
void BM_SearchBroad(benchmark::State& state) { Get(state, "/api/search/v2?q=document%2042"); }
// Two letters are too short for trigrams: the whole lookup list is read.
void BM_SearchTwoLetters(benchmark::State& state) { Get(state, "/api/search/v2?q=77"); }
void BM_SearchEmptyQuery(benchmark::State& state) { Get(state, "/api/search/v2?limit=50&offset=100"); }
void BM_Previews(benchmark::State& state) { Get(state, "/api/blocks/previews", PreviewBody()); }
void BM_Backlinks(benchmark::State& state) { Get(state, "/api/blocks/doc-1-b1/backlinks"); }
void BM_DocumentBacklinks(benchmark::State& state) { Get(state, "/api/blocks/doc-1/backlinks"); }

// One-block edits, with (argument 1 set) or without the lookup routes running on another
// connection the whole time.
void BM_EditLatency(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader;
  if (state.range(1) != 0) {
    reader = std::thread([&] {
      const std::vector<tarnwick::testing::HttpRequest> load = {
          Request("/api/search/v2?q=document%20777"), Request("/api/blocks/previews", PreviewBody()),
          Request("/api/blocks/doc-1-b1/backlinks")};
      for (std::size_t i = 0; !stop.load(); ++i) {
        tarnwick::testing::Send("127.0.0.1", w.server->port(), load[i % load.size()]);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<double> ms = bench::TimeEdits(state, w.server->port(), kEditDoc, kBlocksPerDoc - 1, "lookup-bench",
                                            [](uint64_t n) { return fmt::format("edit {}", n); });
  stop.store(true);
  if (reader.joinable()) reader.join();
  state.counters["reads_during"] = static_cast<double>(reads.load());
  ReportPercentiles(state, std::move(ms));
}

#define LOOKUP_BENCH(fn, n) \
  BENCHMARK(fn)->Arg(200000)->Arg(1000000)->Iterations(n)->Unit(benchmark::kMillisecond)

LOOKUP_BENCH(BM_Search, 50);
LOOKUP_BENCH(BM_SearchBroad, 10);
LOOKUP_BENCH(BM_SearchTwoLetters, 5);
LOOKUP_BENCH(BM_SearchEmptyQuery, 50);
LOOKUP_BENCH(BM_Previews, 50);
LOOKUP_BENCH(BM_Backlinks, 50);
LOOKUP_BENCH(BM_DocumentBacklinks, 50);
BENCHMARK(BM_EditLatency)
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropWorkspaces();
  return 0;
}
