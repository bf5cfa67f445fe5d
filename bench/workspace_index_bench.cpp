// The workspace index at workspace scale.
// - BM_ReindexAfterOneBlockEdit: the index hook after a block transaction changed one
//   block of a 10,000-block document, in a workspace of 10,000 further documents (goal:
//   under 10 ms), with the changed blocks handed over as the store does after an edit that
//   moves nothing (placed:1) or by id only (placed:0). BM_WholeReindex is the same
//   document re-indexed whole, for comparison.
// - BM_StartupAfterOutsideChange: InitIndex (with its rebuild, on the calling thread) after
//   a document of 2,000, 5,000 or 20,000 blocks was rewritten outside the app with every
//   block's text changed, so that all its rows differ.
// - BM_StartupIndexCurrent: InitIndex (open, migration check, start-up rebuild) over 1,000
//   and 10,000 stored documents whose index is already current (goal: under 5 s at
//   10,000). The first start of each workspace (an empty index) is printed as well.
#include <benchmark/benchmark.h>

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
#include "index/connection.h"
#include "index/document_index.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

model::Block Paragraph(const std::string& text) {
  model::Block p;
  p.ID = core::GenerateID();
  p.Type = "paragraph";
  p.Content = {core::Json{{"type", "text"}, {"text", text}},
               core::Json{{"type", "link"}, {"text", "ref"}, {"href", "https://example.org/" + text}}};
  return p;
}

// A document of `n` paragraphs in sections of 100.
model::Block MakeDocument(int n, const std::string& title) {
  model::Block doc;
  doc.ID = core::GenerateID();
  doc.Type = "doc";
  doc.Properties = model::Properties{{"title", title}};
  for (int s = 0; s < (n + 99) / 100; ++s) {
    model::Block section;
    section.ID = core::GenerateID();
    section.Type = "heading";
    section.Content = model::TextContent("section " + std::to_string(s));
    for (int i = 0; i < 100 && s * 100 + i < n; ++i) {
      section.Children.push_back(Paragraph("paragraph text number " + std::to_string(i)));
    }
    doc.Children.push_back(std::move(section));
  }
  return doc;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A data directory of `docs` stored documents of 8 blocks each (whole file and block store),
// made once per size, with its index built by a first start that is printed.
struct Workspace {
  fs::path dir;
  std::string big_id;  // set when a 10,000-block document was added
};

Workspace& WorkspaceOf(int docs, bool with_big) {
  static std::map<std::pair<int, bool>, Workspace> made;
  auto key = std::make_pair(docs, with_big);
  if (auto it = made.find(key); it != made.end()) {
    index::CloseIndex();
    filesys::SetDataDirForTest(it->second.dir);
    filesys::DocumentCache().Clear();
    return it->second;
  }
  index::CloseIndex();
  Workspace w;
  w.dir = fs::temp_directory_path() / ("tarnwick-index-bench-" + core::RandomString(6));
  filesys::SetDataDirForTest(w.dir);
  filesys::InitDataDir();
  core::SetAtomicWriteSyncForTest([](int) { return 0; });  // file flushes are not measured here
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  for (int i = 0; i < docs; ++i) {
    model::Block d = MakeDocument(7, "Document " + std::to_string(i));
    if (!filesys::WriteDocumentWithoutHistory(d)) std::abort();
  }
  if (with_big) {
    model::Block big = MakeDocument(10'000, "Big");
    if (!filesys::WriteDocumentWithoutHistory(big)) std::abort();
    w.big_id = big.ID;
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  filesys::DocumentCache().Clear();
  const auto t0 = std::chrono::steady_clock::now();
  if (!index::InitIndex()) std::abort();
  std::fprintf(stderr, "first start (empty index) over %d documents: %.2f s\n", docs + (with_big ? 1 : 0),
               Seconds(std::chrono::steady_clock::now() - t0));
  return made.emplace(key, std::move(w)).first->second;
}

// A start after the big document was rewritten outside the app with every paragraph's
// text changed, so that all of its rows differ from its file.
// Every paragraph's text changed, as a tool outside the app might rewrite the document.
void ChangeEveryParagraph(model::Block& doc, const std::string& stamp) {
  std::vector<model::Block*> stack;
  for (model::Block& c : doc.Children) stack.push_back(&c);
  while (!stack.empty()) {
    model::Block* b = stack.back();
    stack.pop_back();
    if (b->Type == "paragraph") b->Content = model::TextContent("changed outside " + stamp + " " + b->ID);
    for (model::Block& c : b->Children) stack.push_back(&c);
  }
}

void BM_StartupAfterOutsideChange(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  index::CloseIndex();
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-index-bench-" + core::RandomString(6));
  filesys::SetDataDirForTest(dir);
  filesys::InitDataDir();
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  model::Block big = MakeDocument(blocks, "Big");
  if (!filesys::WriteDocumentWithoutHistory(big)) std::abort();
  core::SetAtomicWriteSyncForTest(nullptr);
  if (!index::InitIndex()) std::abort();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    index::CloseIndex();
    filesys::SetDocumentIndexHooks(nullptr, nullptr);
    ChangeEveryParagraph(big, std::to_string(++round));
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    if (!filesys::WriteDocumentWithoutHistory(big)) std::abort();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::DocumentCache().Clear();
    state.ResumeTiming();
    if (!index::InitIndex()) std::abort();
  }
  index::CloseIndex();
  fs::remove_all(dir);
  state.counters["blocks"] = blocks;
}

void BM_StartupIndexCurrent(benchmark::State& state) {
  WorkspaceOf(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    index::CloseIndex();
    filesys::DocumentCache().Clear();
    state.ResumeTiming();
    if (!index::InitIndex()) std::abort();
  }
  state.counters["documents"] = static_cast<double>(state.range(0));
}

// The stored document, indexed whole once, with its known state.
model::Block& BigDocument() {
  static model::Block doc = [] {
    Workspace& w = WorkspaceOf(10'000, true);
    auto d = filesys::ReadDocument(w.big_id);
    if (!d) std::abort();
    if (!index::ReindexDocument(*d)) std::abort();
    return std::move(*d);
  }();
  WorkspaceOf(10'000, true);
  if (!index::IndexOpen() && !index::InitIndex()) std::abort();
  return doc;
}

void BM_ReindexAfterOneBlockEdit(benchmark::State& state) {
  model::Block& doc = BigDocument();
  if (!index::ReindexDocument(doc)) std::abort();  // a known state to start from
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model::Block after = model::CloneBlock(doc);
    model::Block& target = after.Children[static_cast<std::size_t>(round % 100)].Children[static_cast<std::size_t>(round % 97)];
    target.Content = model::TextContent("edited " + std::to_string(round++));
    after.Revision += 1;
    const model::Block& section = after.Children[static_cast<std::size_t>((round - 1) % 100)];
    const std::vector<std::string> changed{target.ID, section.ID};
    // As the store hands them over after an edit that moves nothing.
    const filesys::DocumentChangeSet::Blocks blocks{{target.ID, &target}, {section.ID, &section}};
    // placed:0 hands over the ids only, so the hook walks both documents to place them.
    const filesys::DocumentChangeSet changes =
        state.range(0) ? filesys::DocumentChangeSet{&doc, &changed, true, &blocks} : filesys::DocumentChangeSet{&doc, &changed};
    const auto before_counts = index::documentIndexCounts();
    state.ResumeTiming();
    if (!index::ReindexDocumentChanges(after, changes)) std::abort();
    state.PauseTiming();
    if (index::documentIndexCounts().changes != before_counts.changes + 1) std::abort();
    doc = std::move(after);
    state.ResumeTiming();
  }
}

void BM_WholeReindex(benchmark::State& state) {
  model::Block& doc = BigDocument();
  for (auto _ : state) {
    if (!index::ReindexDocument(doc)) std::abort();
  }
}

BENCHMARK(BM_ReindexAfterOneBlockEdit)->ArgName("placed")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WholeReindex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupAfterOutsideChange)->ArgName("blocks")->Arg(2000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartupIndexCurrent)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Two modes for bench/startup_index_http.sh beside the benchmarks:
//   --make-workspace DIR DOCS BIG_BLOCKS  writes DOCS documents of 8 blocks and, when
//       BIG_BLOCKS > 0, one of that many, without an index; prints the big one's id;
//   --change-document DIR ID  rewrites the document as a tool outside the app would, with
//       every paragraph's text changed.
int MakeWorkspace(const fs::path& dir, int docs, int big_blocks) {
  filesys::SetDataDirForTest(dir);
  filesys::InitDataDir();
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  for (int i = 0; i < docs; ++i) {
    model::Block d = MakeDocument(7, "Document " + std::to_string(i));
    if (!filesys::WriteDocumentWithoutHistory(d)) return 1;
  }
  if (big_blocks > 0) {
    model::Block big = MakeDocument(big_blocks, "Big");
    if (!filesys::WriteDocumentWithoutHistory(big)) return 1;
    std::printf("%s\n", big.ID.c_str());
  }
  return 0;
}

int ChangeDocument(const fs::path& dir, const std::string& id) {
  filesys::SetDataDirForTest(dir);
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  auto doc = filesys::ReadDocument(id);
  if (!doc) return 1;
  ChangeEveryParagraph(*doc, core::RandomString(6));
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  return filesys::WriteDocumentWithoutHistory(*doc) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make-workspace") {
    return MakeWorkspace(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  }
  if (argc == 4 && std::string(argv[1]) == "--change-document") return ChangeDocument(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
