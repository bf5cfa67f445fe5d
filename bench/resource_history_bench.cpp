// What the history costs: the recording that a one-paragraph save of a large note adds,
// and rebuilding the newest revision when it lies at the end of the longest patch chain
// (a snapshot followed by snapshotEveryPatchCount patches).
// - BM_RecordAnnotationsDomainSave/N: an unthrottled recording of a PDF's annotations
//   domain of N annotations (its canonical text as the PDF's save hands it over) where one
//   annotation's title changed: the comparison and the patch against the newest entry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_hooks.h"
#include "filesys/history/resource_history.h"
#include "filesys/workspace_settings.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

// A fresh data directory for one benchmark run, removed afterwards.
class BenchDataDir {
 public:
  explicit BenchDataDir(int64_t revision_interval_seconds = 0) {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-hist-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    filesys::SetDataDirForTest(dir_);
    filesys::InitDataDir();
    filesys::WorkspaceSettings s = filesys::DefaultWorkspaceSettings();
    // 0: every save stores an entry, as the throttle would hide the cost being measured.
    s.History.RevisionIntervalSeconds = revision_interval_seconds;
    (void)filesys::SaveWorkspaceSettings(s);
  }
  ~BenchDataDir() {
    filesys::StopPendingResourceHistoryFlushTimers();
    filesys::SetDataDirForTest({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

model::Block MakeDocument(int blocks) {
  model::Block doc;
  doc.ID = "bench-doc";
  doc.Type = "doc";
  doc.Revision = 1;
  doc.Properties = core::Json{{"title", "Benchmark"}};
  for (int i = 0; i < blocks; ++i) {
    model::Block p;
    p.ID = "b" + std::to_string(i);
    p.Type = "paragraph";
    p.Content = model::TextContent("paragraph " + std::to_string(i) +
                                   " with a line of ordinary note text in it");
    doc.Children.push_back(std::move(p));
  }
  return doc;
}

// One save of the note that changes a single paragraph, as the transaction write records
// it: the previous document encoded, compared with the newest revision, stored as a patch
// (or a snapshot every snapshotEveryPatchCount saves).
void BM_RecordOneParagraphSave(benchmark::State& state) {
  BenchDataDir dir;
  model::Block doc = MakeDocument(static_cast<int>(state.range(0)));
  (void)filesys::RecordDocumentHistory("", doc, "save");
  int64_t n = 0;
  const uint64_t syncs = core::AtomicWriteSyncCount();
  for (auto _ : state) {
    model::Block before = doc;
    doc.Children[static_cast<std::size_t>(n % static_cast<int64_t>(doc.Children.size()))].Content =
        model::TextContent("edited text " + std::to_string(n));
    ++doc.Revision;
    auto st = filesys::RecordDocumentHistory(model::EncodeBlockIndent(before), doc, "transaction");
    if (!st) state.SkipWithError(st.error().message.c_str());
    ++n;
  }
  state.counters["fsyncs/save"] =
      benchmark::Counter(static_cast<double>(core::AtomicWriteSyncCount() - syncs),
                         benchmark::Counter::kAvgIterations);
}
// 51 saves: one whole cycle of 50 patches and the snapshot that ends it, since the cost of a
// save grows with the patches it has to replay to find the newest content.
BENCHMARK(BM_RecordOneParagraphSave)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(51)
    ->Unit(benchmark::kMillisecond);

// One transaction's save of a large note as the block store records it, the change set
// naming the edited paragraph. Throttled (the default 60 s interval) the save is staged in
// pending.json, which holds the whole note; unthrottled every save stores a patch. Without
// fsyncs the figure is the history's own work; "fast" 0 is the full computation (the whole
// note encoded, the newest content rebuilt from its entries) in the same run.
void BM_RecordTransactionSave(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const bool throttled = state.range(1) != 0;
  const bool fsync = state.range(2) != 0;
  filesys::SetHistoryFastPathForTest(state.range(3) != 0);
  if (!fsync) core::SetAtomicWriteSyncForTest([](int) { return 0; });
  {
    BenchDataDir dir(throttled ? 60 : 0);
    model::Block doc = MakeDocument(blocks);
    (void)filesys::RecordDocumentHistory("", doc, "save");
    int64_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      model::Block before = doc;
      model::Block& edited = doc.Children[static_cast<std::size_t>((n * 7919) % blocks)];
      edited.Content = model::TextContent("edited text " + std::to_string(n));
      ++edited.Revision;
      ++doc.Revision;
      const std::vector<std::string> changed = {edited.ID};
      state.ResumeTiming();
      auto st = filesys::RecordDocumentHistory(filesys::DocumentChangeSet{&before, &changed}, doc,
                                               "transaction");
      if (!st) state.SkipWithError(st.error().message.c_str());
      ++n;
    }
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::SetHistoryFastPathForTest(true);
}
BENCHMARK(BM_RecordTransactionSave)
    ->ArgNames({"blocks", "throttled", "fsync", "fast"})
    ->ArgsProduct({{100, 10000}, {1, 0}, {0, 1}, {1, 0}})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// The newest revision at the end of the longest chain: one snapshot and 50 patches.
void BM_ReadNewestRevisionWorstCase(benchmark::State& state) {
  BenchDataDir dir;
  model::Block doc = MakeDocument(static_cast<int>(state.range(0)));
  (void)filesys::RecordDocumentHistory("", doc, "save");
  const int patches = static_cast<int>(filesys::LoadWorkspaceSettings().History.SnapshotEveryPatchCount);
  for (int i = 0; i < patches; ++i) {
    model::Block before = doc;
    doc.Children[static_cast<std::size_t>(i)].Content = model::TextContent("edit " + std::to_string(i));
    ++doc.Revision;
    (void)filesys::RecordDocumentHistory(model::EncodeBlockIndent(before), doc, "transaction");
  }
  const int64_t newest = patches + 1;
  for (auto _ : state) {
    auto r = filesys::ReadResourceRevision("bench-doc", newest);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["patches"] = patches;
}
BENCHMARK(BM_ReadNewestRevisionWorstCase)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The annotations domain's canonical text with annotation `changed` retitled `title`.
std::string AnnotationsDomainText(int annotations, int changed, const std::string& title) {
  std::string out = "{\n  \"annotations\": [";
  for (int i = 0; i < annotations; ++i) {
    if (i > 0) out += ',';
    out += "\n    {\n      \"excerpt\": \"Some highlighted text of a typical length for a reader's excerpt.\",";
    out += "\n      \"id\": \"a" + std::to_string(i) + "\",\n      \"kind\": \"highlight\",";
    out += "\n      \"pageNumber\": " + std::to_string(1 + i % 300) + ",";
    out += "\n      \"rect\": {\n        \"height\": 14,\n        \"width\": 200,\n        \"x\": " +
           std::to_string(10 + i) + ",\n        \"y\": 20\n      },";
    out += "\n      \"title\": \"" + (i == changed ? title : "Annotation " + std::to_string(i)) + "\"\n    }";
  }
  out += "\n  ],\n  \"resourceId\": \"benchpdf\",\n  \"schemaVersion\": 1\n}";
  return out;
}

void BM_RecordAnnotationsDomainSave(benchmark::State& state) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  BenchDataDir data;
  const int n = static_cast<int>(state.range(0));
  const auto none = [] { return std::string(); };
  (void)filesys::RecordCanonicalJSONResourcePatch("pdf_annotations", "benchpdf#annotations", "", none,
                                                  AnnotationsDomainText(n, -1, ""), "pdf-state");
  int i = 0;
  for (auto _ : state) {
    std::string text = AnnotationsDomainText(n, 7, "edit " + std::to_string(++i));
    auto r = filesys::RecordCanonicalJSONResourcePatch("pdf_annotations", "benchpdf#annotations", "", none,
                                                       std::move(text), "pdf-state");
    if (!r || !*r) {
      state.SkipWithError("the recording stored no entry");
      break;
    }
  }
  core::SetAtomicWriteSyncForTest(nullptr);
}
BENCHMARK(BM_RecordAnnotationsDomainSave)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
