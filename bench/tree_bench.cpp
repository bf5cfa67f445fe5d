// The sidebar and the naming path at 1,000 and 10,000 documents (spread over 20
// notebooks, 5 blocks each, every fourth block referring to a block of another document
// of its notebook):
// - Create: what POST /api/documents does for a visible document (free name against the
//   folder's documents, notebooks and resources, build, normalise, save), then the new
//   document is deleted again so that the workspace keeps its size;
// - Rename: what PUT /api/documents/:id/rename does (free name, rename and save);
// - Tree: GetDocumentTree encoded as the GET /api/tree reply; the workspace bootstrap
//   serves the same tree. Tree/light is the same with DISABLE_TREE_REFCOUNTS set.
// Runs without fsyncs, so the figures show the CPU and file-system work, not the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/workspace_names.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time_format.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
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
    model::Block d;
    d.ID = DocID(i);
    d.Type = "doc";
    const std::string& nb = w.notebooks[i % w.notebooks.size()];
    d.Properties = {{"title", fmt::format("Document {}", i)}, {"notebook", nb},
                    {"tags", {"work", "plan"}}};
    for (int b = 0; b < 5; ++b) {
      model::Block p;
      p.ID = fmt::format("{}-b{}", d.ID, b);
      p.Type = "paragraph";
      std::string text = fmt::format("paragraph {} of document {}", b, i);
      // A reference into the previous document of the same notebook.
      if (b % 4 == 0 && i >= kNotebooks) text += fmt::format(" see (({}-b1))", DocID(i - kNotebooks));
      p.Content = model::TextContent(text);
      d.Children.push_back(std::move(p));
    }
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

void RunTree(benchmark::State& state, bool light) {
  WorkspaceOf(static_cast<int>(state.range(0)));
  if (light) ::setenv("DISABLE_TREE_REFCOUNTS", "1", 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    core::OrderedJson tree = core::OrderedJson::array();
    for (const filesys::DocTreeItem& item : filesys::GetDocumentTree()) {
      tree.push_back(filesys::DocTreeItemToJSON(item));
    }
    core::OrderedJson reply = core::OrderedJson::object();
    reply["ok"] = true;
    reply["tree"] = std::move(tree);
    bytes = core::EncodeJSON(reply).size();
    benchmark::DoNotOptimize(bytes);
  }
  ::unsetenv("DISABLE_TREE_REFCOUNTS");
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

void BM_Tree(benchmark::State& state) { RunTree(state, false); }
void BM_TreeLight(benchmark::State& state) { RunTree(state, true); }

BENCHMARK(BM_Create)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree)->Name("Tree")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeLight)->Name("Tree/light")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
