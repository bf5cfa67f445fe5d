// The sidebar and the naming path at 1,000 and 10,000 documents (spread over 20
// notebooks, 5 blocks each, every fourth block referring to a block of another document
// of its notebook):
// - Create: what POST /api/documents does for a visible document (free name against the
//   folder's documents, notebooks and resources, build, normalise, save), then the new
//   document is deleted again so that the workspace keeps its size;
// - Rename: what PUT /api/documents/:id/rename does (free name, rename and save);
// - Tree: GetDocumentTree encoded as the GET /api/tree reply; the workspace bootstrap
//   serves the same tree. Tree/light is the same with DISABLE_TREE_REFCOUNTS set.
// - Disk/Tree and Disk/Bootstrap: a workspace of 10,000 documents written straight to disk
//   (whole-document files and block stores, not through the stores' save), one of them
//   of 10,000 blocks and in the recent list; the tree reply and the bootstrap's reads
//   (name repair, tree, recent, tags, settings) as their routes make them. "firstMs" is
//   the first call of the process, which reads every file; the timed calls after it reuse
//   what the listing kept and the tree built last. Disk/TreeAfterEdit renames one
//   document before each call, so each call builds the tree again from the listing. TARNWICK_TREE_BENCH_DIR keeps that workspace in the given
//   folder (for a run of the real server on it).
// Runs without fsyncs, so the figures show the CPU and file-system work, not the disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/shell/workspace_bootstrap.h"
#include "api/documents/notebooks.h"
#include "api/documents/workspace_names.h"
#include "filesys/block_store.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time_format.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "filesys/recent.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/normalize.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kNotebooks = 20;

struct Workspace {
  fs::path dir;
  std::vector<std::string> notebooks;
  std::vector<std::string> docs;
};

std::string DocID(int i) { return fmt::format("20240101000000-d{:06d}", i); }

// Document i of notebook `nb` with `blocks` paragraphs; every fourth refers to a block of
// the previous document of the same notebook.
model::Block MakeDocument(int i, const std::string& nb, int blocks, core::Json props) {
  model::Block d;
  d.ID = DocID(i);
  d.Type = "doc";
  d.Properties = std::move(props);
  d.Properties["title"] = fmt::format("Document {}", i);
  d.Properties["notebook"] = nb;
  for (int b = 0; b < blocks; ++b) {
    model::Block p;
    p.ID = fmt::format("{}-b{}", d.ID, b);
    p.Type = "paragraph";
    std::string text = fmt::format("paragraph {} of document {}", b, i);
    if (b % 4 == 0 && i >= kNotebooks) text += fmt::format(" see (({}-b1))", DocID(i - kNotebooks));
    p.Content = model::TextContent(text);
    d.Children.push_back(std::move(p));
  }
  return d;
}

// One workspace per size, built once per process.
Workspace& WorkspaceOf(int docs) {
  static std::mutex mu;
  static std::map<int, Workspace> built;
  std::lock_guard lock(mu);
  if (auto it = built.find(docs); it != built.end()) {
    filesys::SetDataDirForTest(it->second.dir);
    index::CloseIndex();
    (void)index::InitIndex();
    return it->second;
  }
  Workspace w;
  w.dir = fs::temp_directory_path() / fmt::format("tarnwick-tree-bench-{}-{}", docs, ::getpid());
  fs::remove_all(w.dir);
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  index::CloseIndex();
  (void)index::InitIndex();
  for (int n = 0; n < kNotebooks; ++n) {
    auto nb = filesys::CreateNotebook(fmt::format("Notebook {}", n), "");
    if (nb) w.notebooks.push_back(nb->ID);
  }
  for (int i = 0; i < docs; ++i) {
    model::Block d = MakeDocument(i, w.notebooks[i % w.notebooks.size()], 5,
                                  core::Json{{"tags", {"work", "plan"}}});
    (void)filesys::WriteDocumentWithoutHistory(d);
    w.docs.push_back(d.ID);
  }
  return built.emplace(docs, std::move(w)).first->second;
}

void BM_Create(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    model::Block doc;
    {
      std::lock_guard naming(api::workspaceNamingMutex());
      const std::string title =
          api::allocateUniqueWorkspaceSiblingNameLocked(w.notebooks[0], "Document 0", "", "");
      const std::string now = core::FormatRFC3339Nano(core::Now());
      doc.ID = core::GenerateID();
      doc.Type = "doc";
      doc.Properties = {{"title", title}, {"created", now}, {"updated", now}, {"notebook", w.notebooks[0]}};
      model::Block p;
      p.ID = core::GenerateID();
      p.Type = "paragraph";
      p.Properties = model::EmptyProperties();
      doc.Children.push_back(std::move(p));
      model::NormalizeDocument(&doc);
      if (!filesys::WriteDocument(doc)) state.SkipWithError("write failed");
    }
    state.PauseTiming();
    filesys::DeleteDocument(doc.ID);
    state.ResumeTiming();
  }
}

void BM_Rename(benchmark::State& state) {
  Workspace& w = WorkspaceOf(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    const std::string& id = w.docs[1];
    std::lock_guard naming(api::workspaceNamingMutex());
    const std::string title = api::allocateUniqueWorkspaceSiblingNameLocked(
        filesys::GetDocumentNotebookID(id), fmt::format("Renamed {}", n++ % 2), "document", id);
    if (!filesys::RenameDocument(id, title)) state.SkipWithError("rename failed");
  }
}

std::size_t TreeReplyBytes() { return api::documentTreeReplyText().size(); }

void RunTree(benchmark::State& state, bool light) {
  WorkspaceOf(static_cast<int>(state.range(0)));
  if (light) ::setenv("DISABLE_TREE_REFCOUNTS", "1", 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = TreeReplyBytes();
    benchmark::DoNotOptimize(bytes);
  }
  ::unsetenv("DISABLE_TREE_REFCOUNTS");
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

// The workspace of the Disk benchmarks, generated once per process.
const fs::path& DiskWorkspace() {
  static const fs::path dir = [] {
    const char* keep = std::getenv("TARNWICK_TREE_BENCH_DIR");
    fs::path d = keep && *keep ? fs::path(keep)
                               : fs::temp_directory_path() /
                                     fmt::format("tarnwick-tree-bench-disk-{}", ::getpid());
    fs::remove_all(d);
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    filesys::SetDataDirForTest(d);
    filesys::InitDataDir();
    std::vector<std::string> notebooks;
    for (int n = 0; n < kNotebooks; ++n) {
      if (auto nb = filesys::CreateNotebook(fmt::format("Notebook {}", n), "")) notebooks.push_back(nb->ID);
    }
    const std::string stamp = "2026-01-01T00:00:00Z";
    for (int i = 0; i < 10000; ++i) {
      const std::string& nb = notebooks[i % notebooks.size()];
      model::Block doc = MakeDocument(i, nb, i == 0 ? 10000 : 5,
                                      core::Json{{"created", stamp}, {"updated", stamp}, {"tags", {"work"}}});
      model::NormalizeLoadedDocument(&doc);
      std::ofstream(d / nb / (doc.ID + ".json")) << model::EncodeBlockIndent(doc);
      (void)filesys::writeFullBlockStore(doc);
    }
    (void)filesys::AddRecentDoc(DocID(0), "Document 0", stamp);
    return d;
  }();
  filesys::SetDataDirForTest(dir);
  // The sibling-name repair of the bootstrap is done once the resource catalogue answers.
  index::CloseIndex();
  (void)index::InitIndex();
  return dir;
}

std::size_t BootstrapReplyBytes() { return api::workspaceBootstrapReplyText().size(); }

// The first call reads every file; later calls are the ones a user waits for.
void RunDisk(benchmark::State& state, std::size_t (*reply)()) {
  DiskWorkspace();
  static double first_ms = -1;  // of whichever Disk benchmark ran first
  if (first_ms < 0) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply());
    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = reply();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
  state.counters["firstMs"] = first_ms;
}

void BM_DiskTree(benchmark::State& state) { RunDisk(state, TreeReplyBytes); }
// The tree without its encoding: the listing's share of the reply.
void BM_DiskTreeBuild(benchmark::State& state) {
  RunDisk(state, [] { return filesys::GetDocumentTree().size(); });
}
void BM_DiskDocumentList(benchmark::State& state) {
  RunDisk(state, [] { return filesys::ListDocuments().size(); });
}
void BM_DiskBootstrap(benchmark::State& state) { RunDisk(state, BootstrapReplyBytes); }
// The tree reply after a one-document change: the listing reads that file again and the
// tree is built and encoded afresh.
void BM_DiskTreeAfterEdit(benchmark::State& state) {
  DiskWorkspace();
  benchmark::DoNotOptimize(TreeReplyBytes());
  int n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!filesys::RenameDocument(DocID(1), fmt::format("Document 1 ({})", n++ % 2))) {
      state.SkipWithError("rename failed");
    }
    state.ResumeTiming();
    bytes = TreeReplyBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

void BM_Tree(benchmark::State& state) { RunTree(state, false); }
void BM_TreeLight(benchmark::State& state) { RunTree(state, true); }

BENCHMARK(BM_Create)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree)->Name("Tree")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeLight)->Name("Tree/light")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskTree)->Name("Disk/Tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskTreeBuild)->Name("Disk/TreeWithoutEncoding")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskDocumentList)->Name("Disk/DocumentList")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskBootstrap)->Name("Disk/Bootstrap")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskTreeAfterEdit)->Name("Disk/TreeAfterEdit")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
