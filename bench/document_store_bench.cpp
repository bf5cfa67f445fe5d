// The document store on its own: a cold read (cache emptied), a warm read (from the read
// cache) and a one-block change-set save, for documents of 100, 1,000 and 10,000 blocks.
// The counter "fsyncs" is the number of file flushes per save: it must not grow with the
// document's size.
#include <benchmark/benchmark.h>

#include "index_bench.h"

#include <filesystem>
#include <string>

#include "core/atomic_write.h"
#include "core/context.h"
#include "core/ids.h"
#include "filesys/block_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/normalize.h"
#include "model/operation.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// A document of `n` paragraphs in sections of 100, stored through the block store.
std::string MakeStoredDocument(int n) {
  static fs::path dir = [] {
    fs::path d = bench::FreshBenchDir("tarnwick-bench-");
    filesys::SetDataDirForTest(d);
    filesys::InitDataDir();
    return d;
  }();
  model::Block doc;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  doc.Properties = model::Properties{{"title", "Bench"}};
  for (int s = 0; s < (n + 99) / 100; ++s) {
    model::Block section;
    section.ID = core::GenerateID();
    section.Type = "section";
    for (int i = 0; i < 100 && s * 100 + i < n; ++i) {
      model::Block p;
      p.ID = core::GenerateID();
      p.Type = "paragraph";
      p.Content = model::TextContent("paragraph text number " + std::to_string(i));
      section.Children.push_back(std::move(p));
    }
    doc.Children.push_back(std::move(section));
  }
  model::NormalizeDocument(&doc);
  if (!filesys::WriteDocumentWithoutHistory(doc)) std::abort();
  // A first change-set write moves the document into the block store.
  model::Block after = model::CloneBlock(doc);
  if (!filesys::WriteDocumentBlockChangesWithContext(core::Context::Background(), &doc, after, {})) std::abort();
  return doc.ID;
}

void BM_ColdRead(benchmark::State& state) {
  const std::string id = MakeStoredDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    filesys::DocumentCache().Clear();
    auto doc = filesys::ReadDocument(id);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_WarmRead(benchmark::State& state) {
  const std::string id = MakeStoredDocument(static_cast<int>(state.range(0)));
  (void)filesys::ReadDocument(id);
  for (auto _ : state) {
    auto doc = filesys::ReadDocument(id);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_OneBlockChangeSetSave(benchmark::State& state) {
  const std::string id = MakeStoredDocument(static_cast<int>(state.range(0)));
  model::Block before = filesys::ReadDocument(id).value();
  const uint64_t syncs_before = core::AtomicWriteSyncCount();
  int64_t saves = 0;
  for (auto _ : state) {
    model::Block after = model::CloneBlock(before);
    model::Block& para = after.Children.front().Children.front();
    para.Content = model::TextContent("edited " + std::to_string(saves));
    para.Revision += 1;
    after.Revision += 1;
    model::Operation op;
    op.Action = "update";
    op.ID = para.ID;
    if (!filesys::WriteDocumentBlockChangesWithContext(core::Context::Background(), &before, after, {op}))
      state.SkipWithError("save failed");
    before = std::move(after);
    ++saves;
  }
  state.counters["fsyncs"] = static_cast<double>(core::AtomicWriteSyncCount() - syncs_before) /
                             static_cast<double>(saves ? saves : 1);
}

BENCHMARK(BM_ColdRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmRead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBlockChangeSetSave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
