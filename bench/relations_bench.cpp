// Document relations at workspace scale: the re-index of one document holding 200 block
// references (half to other documents, half to blocks) and 50 wiki links, in workspaces of
// 1,000 and 10,000 further documents. Goal: the cost does not grow with the number of
// links times the number of documents: each wiki title and each referenced id is looked up
// once per re-index, and titles come from one read of the index's document rows.
// - BM_ReindexLinkingDocument: the whole re-index a save runs.
// - BM_ReindexLinkingDocumentOneBlock: the hook after a block transaction that rewrote one
//   block's wiki link.
#include <benchmark/benchmark.h>

#include "index_bench.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/document_index.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

using bench::Paragraph;

struct Workspace {
  fs::path dir;
  model::Block linking;
};

Workspace& WorkspaceOf(int docs) {
  static std::map<int, Workspace> made;
  if (auto it = made.find(docs); it != made.end()) {
    index::CloseIndex();
    filesys::SetDataDirForTest(it->second.dir);
    filesys::DocumentCache().Clear();
    if (!index::InitIndex()) std::abort();
    return it->second;
  }
  index::CloseIndex();
  Workspace w;
  w.dir = bench::FreshBenchDir("tarnwick-relations-bench-");
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  core::SetAtomicWriteSyncForTest([](int) { return 0; });  // file flushes are not measured here
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < docs; ++i) {
    model::Block d;
    d.ID = core::GenerateID();
    d.Type = "doc";
    d.Properties = model::Properties{{"title", "Document " + std::to_string(i)}};
    d.Children.push_back(Paragraph(core::GenerateID(), "body " + std::to_string(i)));
    if (!filesys::WriteDocumentWithoutHistory(d)) std::abort();
    ids.push_back(d.ID);
  }
  model::Block& doc = w.linking;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  doc.Properties = model::Properties{{"title", "Linking"}};
  for (int i = 0; i < 200; ++i) {
    const std::string target = i % 2 ? ids[static_cast<std::size_t>(i * 37) % ids.size()]
                                     : "missing-block-" + std::to_string(i);
    doc.Children.push_back(Paragraph(core::GenerateID(), "see ((" + target + "))"));
  }
  for (int i = 0; i < 50; ++i) {
    doc.Children.push_back(
        Paragraph(core::GenerateID(), "[[Document " + std::to_string((i * 101) % docs) + "]]"));
  }
  if (!filesys::WriteDocumentWithoutHistory(doc)) std::abort();
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::DocumentCache().Clear();
  const auto t0 = std::chrono::steady_clock::now();
  if (!index::InitIndex()) std::abort();
  std::fprintf(stderr, "first start over %d documents: %.2f s\n", docs + 1,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  auto stored = filesys::ReadDocument(doc.ID);
  if (!stored) std::abort();
  doc = std::move(*stored);
  return made.emplace(docs, std::move(w)).first->second;
}

void BM_ReindexLinkingDocument(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!index::ReindexDocument(w.linking)) std::abort();
  }
  state.counters["documents"] = static_cast<double>(state.range(0));
}

void BM_ReindexLinkingDocumentOneBlock(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  model::Block& doc = w.linking;
  if (!index::ReindexDocument(doc)) std::abort();  // a known state to start from
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model::Block after = model::CloneBlock(doc);
    model::Block& target = after.Children[200 + static_cast<std::size_t>(round % 50)];
    target.Content = model::TextContent("[[Document " + std::to_string(round++ % 50) + "]]");
    after.Revision += 1;
    const std::vector<std::string> changed{target.ID};
    const auto before = index::documentIndexCounts();
    state.ResumeTiming();
    if (!index::ReindexDocumentChanges(after, filesys::DocumentChangeSet{&doc, &changed})) std::abort();
    state.PauseTiming();
    if (index::documentIndexCounts().changes != before.changes + 1) std::abort();
    doc = std::move(after);
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ReindexLinkingDocument)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReindexLinkingDocumentOneBlock)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
