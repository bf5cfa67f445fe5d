// The knowledge graph on a generated workspace of 10,000 documents holding 100,000 blocks
// and 50,000 links (document links, block references and PDF references), 200 PDFs and 100
// PDF mind maps of 10 cards each. Every call reads the workspace afresh, from the index's
// rows, and answers with the JSON text the route sends. Goals: the whole-workspace graph
// under 500 ms, a depth-3 neighbourhood and one document's graph under 50 ms. Each benchmark reports the peak resident size so far.
// - BM_Global: GET /graph/global.
// - BM_Neighbors: a document's neighbourhood at depth 3.
// - BM_Document: one document that is a card's note.
#include <benchmark/benchmark.h>

#include "index_bench.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/atomic_write.h"
#include "core/ids.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "filesys/notebooks.h"
#include "graph/service.h"
#include "index/block_char_counts.h"
#include "index/mindmaps.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kDocuments = 10'000;
constexpr int kBlocksPerDocument = 10;
constexpr int kLinksPerDocument = 5;
constexpr int kPDFs = 200;
constexpr int kMindmaps = 100;
constexpr int kCardsPerMindmap = 10;

using bench::Paragraph;

std::string DocID(int i) { return "doc-" + std::to_string(i); }
std::string BlockID(int doc, int block) { return "b-" + std::to_string(doc) + "-" + std::to_string(block); }

// The workspace is made once in TARNWICK_GRAPH_BENCH_DIR (a fresh temporary folder when
// unset) and used again by later runs that name the same folder.
void MakeWorkspace() {
  static bool made = false;
  if (made) return;
  made = true;
  const char* given = std::getenv("TARNWICK_GRAPH_BENCH_DIR");
  const fs::path dir = given != nullptr && *given != 0
                           ? fs::path(given)
                           : bench::FreshBenchDir("tarnwick-graph-bench-");
  const fs::path ready = dir / "graph-bench-ready";
  // Opening the index starts counting the documents' characters for search on a thread of
  // its own; the graph reads none of it, so it is ended here rather than timed beside the
  // graph's calls.
  auto quiet = [] { index::StopCountingDocuments(); };
  filesys::SetDataDirForTest(dir);
  if (fs::exists(ready)) {
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    if (!index::InitIndex()) std::abort();
    quiet();
    return;
  }
  filesys::InitDataDir();
  core::SetAtomicWriteSyncForTest([](int) { return 0; });  // file flushes are not measured here
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  std::vector<std::string> notebooks;
  for (int n = 0; n < 5; ++n) {
    auto nb = filesys::CreateNotebook("Shelf " + std::to_string(n), "");
    if (!nb) std::abort();
    notebooks.push_back(nb->ID);
  }
  for (int i = 0; i < kDocuments; ++i) {
    model::Block d;
    d.ID = DocID(i);
    d.Type = "doc";
    d.Properties = model::Properties{{"title", "Document " + std::to_string(i)},
                                     {"notebook", notebooks[static_cast<size_t>(i) % notebooks.size()]},
                                     {"tags", "topic" + std::to_string(i % 50) + ", shared"}};
    // Five links per document: two document links, two block references and one PDF
    // reference, spread over its first blocks; one heading holds the rest.
    const int j = (i * 7919) % kDocuments;
    const std::string links[kLinksPerDocument] = {
        "see [[Document " + std::to_string((i + 1) % kDocuments) + "]]",
        "and [[Document " + std::to_string(j) + "|alias]]",
        "ref ((" + BlockID(j, 3) + "))",
        "ref ((" + BlockID((i + 17) % kDocuments, 5) + "))",
        "pdf://pdf-" + std::to_string(i % kPDFs) + "?page=" + std::to_string(1 + i % 9) + "&highlight=h" +
            std::to_string(i % 13),
    };
    model::Block heading = Paragraph(BlockID(i, 0), "Section of document " + std::to_string(i));
    heading.Type = "heading";
    for (int b = 1; b < kBlocksPerDocument; ++b) {
      std::string text = "Body text of block " + std::to_string(b) + " in document " + std::to_string(i);
      if (b <= kLinksPerDocument) text += " " + links[b - 1];
      model::Block p = Paragraph(BlockID(i, b), text);
      if (b < 4) {
        heading.Children.push_back(std::move(p));
      } else {
        d.Children.push_back(std::move(p));
      }
    }
    d.Children.insert(d.Children.begin(), std::move(heading));
    if (!filesys::WriteDocumentWithoutHistory(d)) std::abort();
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::DocumentCache().Clear();
  const auto t0 = std::chrono::steady_clock::now();
  if (!index::InitIndex()) std::abort();
  std::fprintf(stderr, "index built over %d documents: %.2f s\n", kDocuments,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  for (int p = 0; p < kPDFs; ++p) {
    index::Resource r;
    r.ID = "pdf-" + std::to_string(p);
    r.Kind = "pdf";
    r.Name = "Paper " + std::to_string(p) + ".pdf";
    r.FileName = r.ID + ".pdf";
    if (!index::CreateResource(r)) std::abort();
    if (p >= kMindmaps) continue;
    std::vector<index::PDFAnnotation> cards;
    for (int c = 0; c < kCardsPerMindmap; ++c) {
      index::PDFAnnotation a;
      a.ID = "card-" + std::to_string(c);
      a.Kind = "highlight";
      a.PageNumber = 1 + c;
      a.Title = "Card " + std::to_string(c);
      if (c > 0) a.ParentID = "card-" + std::to_string((c - 1) / 2);
      a.NoteDocID = DocID((p * 97 + c) % kDocuments);
      cards.push_back(std::move(a));
    }
    if (!index::SavePDFAnnotations(r.ID, cards)) std::abort();
    index::Mindmap m;
    m.Name = "Map " + std::to_string(p);
    m.ResourceID = r.ID;
    m.NodeCount = kCardsPerMindmap;
    if (!index::CreateMindmap(m)) std::abort();
  }
  quiet();
  std::FILE* f = std::fopen(ready.c_str(), "w");
  if (f != nullptr) std::fclose(f);
}

void ReportPeak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Each benchmark times the reply's JSON text as the route sends it; the node and edge
// counts come from one reply built as records outside the timed loop.
void BM_Global(benchmark::State& state) {
  MakeWorkspace();
  for (auto _ : state) {
    std::string text = graph::Service().GlobalJSON();
    benchmark::DoNotOptimize(text);
  }
  const graph::Response r = graph::Service().Global();
  state.counters["nodes"] = static_cast<double>(r.Nodes.size());
  state.counters["edges"] = static_cast<double>(r.Edges.size());
  ReportPeak(state);
}

void BM_Neighbors(benchmark::State& state) {
  MakeWorkspace();
  for (auto _ : state) {
    std::string text = graph::Service().NeighborsJSON("document:" + DocID(42), 3);
    benchmark::DoNotOptimize(text);
  }
  state.counters["nodes"] = static_cast<double>(graph::Service().Neighbors("document:" + DocID(42), 3).Nodes.size());
  ReportPeak(state);
}

void BM_Document(benchmark::State& state) {
  MakeWorkspace();
  for (auto _ : state) {
    auto text = graph::Service().DocumentJSON(DocID(97));  // the note of a card of the second mind map
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
  auto r = graph::Service().Document(DocID(97));
  if (!r) std::abort();
  state.counters["nodes"] = static_cast<double>(r->Nodes.size());
  ReportPeak(state);
}

BENCHMARK(BM_Global)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Neighbors)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Document)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
