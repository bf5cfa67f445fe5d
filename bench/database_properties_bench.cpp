// Database tallies and document schema sync at workspace scale: 10,000 notes (each with a
// few links to other notes), 200 PDFs with five annotations each, 30,000 cards credited to
// notes, a few hundred calendar tasks.
// - BM_CollectComputedProperties: the whole tally pass (tree, PDFs, mind maps, PDF cards,
//   calendar, relations with link titles).
// - BM_SchemaSyncUnchanged: a database update whose fields every note already mirrors.
//   Goal: no transaction, under 1 s.
// - BM_SchemaSyncOneNewField: the same update with one new field: one transaction per note.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>
#include <SQLiteCpp/Transaction.h>

#include "calendar/store.h"
#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "cards/decks.h"
#include "core/atomic_write.h"
#include "core/context.h"
#include "database/computed_properties.h"
#include "database/property_schema_sync.h"
#include "filesys/data_dir.h"
#include "filesys/doc_tree.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/json_store.h"
#include "index/connection.h"
#include "index/pdf_annotations.h"
#include "index/relation_queries.h"
#include "index/relation_store.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "transaction/worker.h"
#include "database_workspace.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Every note is a write in the one-new-field sync, so kDocs sets that benchmark's cost almost
// alone.
constexpr int kDocs = 10000, kPDFs = 200, kCards = 30000, kDecks = 100, kTasks = 300;

// db holds the two user fields that Built() has already synced to the notes; benchmarks that need
// other fields work on a copy.
struct Workspace {
  fs::path dir;
  std::vector<std::string> docs;
  database::databaseConfig db;
};

// A writable field of origin "user" whose name is its ID.
database::databaseFieldConfig UserField(std::string id, std::string type) {
  database::databaseFieldConfig f;
  f.ID = std::move(id);
  f.Name = f.ID;
  f.Type = std::move(type);
  f.Origin = "user";
  f.Writable = true;
  return f;
}

// Builds the workspace on the first call and returns the same one afterwards, so the benchmarks
// share the notes and whatever earlier ones left in them. Callers run it before their timed loop.
Workspace& Built() {
  static Workspace* w = [] {
    auto* w = new Workspace();
    bench::DatabaseWorkspace built = bench::BuildDatabaseWorkspace(
        "dbprops", {.docs = kDocs, .pdfs = kPDFs, .annotations_per_pdf = 5, .cards = kCards, .decks = kDecks,
                    .tasks = kTasks});
    w->dir = built.dir;
    w->docs = std::move(built.docs);
    // The worker must run before the first sync, which changes notes through transactions.
    // RunDatabaseBenchmarks stops it at the end.
    transaction::StartWorker();
    w->db.ID = "bench";
    w->db.Fields = {UserField("stage", "select"), UserField("score", "number")};
    // Fields[0] is "stage", the select field, so these options depend on the order of the list
    // above.
    w->db.Fields[0].Options = {{"o1", "Todo", "red", ""}, {"o2", "Done", "green", ""}};
    // This first sync is untimed and puts both fields on the notes. Without it the first pass of
    // BM_SchemaSyncUnchanged would write every note instead of finding nothing to do.
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), w->db)) std::abort();
    return w;
  }();
  return *w;
}

void BM_CollectComputedProperties(benchmark::State& state) {
  Built();
  size_t links = 0;
  for (auto _ : state) {
    auto t = database::collectDatabaseComputedProperties();
    // Counts the entries of the map, one per document key, not the links themselves. The last
    // pass's count is the one reported.
    links = t.noteLinksByDoc.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["notesWithLinks"] = static_cast<double>(links);
}

void BM_SchemaSyncUnchanged(benchmark::State& state) {
  Workspace& w = Built();
  for (auto _ : state) {
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), w.db)) {
      state.SkipWithError("sync failed");
    }
  }
}

void BM_SchemaSyncOneNewField(benchmark::State& state) {
  Workspace& w = Built();
  int n = 0;
  for (auto _ : state) {
    // The field goes into a copy, so w.db keeps its two fields for the other benchmarks.
    database::databaseConfig db = w.db;
    // n gives each pass an unused ID, extra0 and then extra1; a repeated ID would find its field
    // already on the notes and measure the unchanged case. n starts again at 0 on each call of
    // this function.
    db.Fields.push_back(UserField(fmt::format("extra{}", n++), "text"));
    if (!database::syncDatabaseFieldSchemasToDocuments(core::Context::Background(), db)) {
      state.SkipWithError("sync failed");
    }
  }
}

// Floors beside them: the listings the two passes cannot do without.
void BM_FloorListDocuments(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(filesys::ListDocuments());
}
void BM_FloorReadDocumentHeads(benchmark::State& state) {
  Built();
  for (auto _ : state) {
    // The listing is repeated inside the timing, so the cost of the heads alone is this result
    // less that of BM_FloorListDocuments.
    for (const auto& d : filesys::ListDocuments()) benchmark::DoNotOptimize(filesys::ReadDocumentHead(d.ID));
  }
}
void BM_FloorListRelations(benchmark::State& state) {
  Built();
  size_t n = 0;
  for (auto _ : state) {
    auto rows = index::ListIndexedRelations();
    // rows can hold an error instead of a list; the counter then reads 0.
    n = rows ? rows->size() : 0;
  }
  state.counters["relations"] = static_cast<double>(n);
}
void BM_FloorDocumentTree(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(filesys::GetDocumentTree());
}

BENCHMARK(BM_FloorListDocuments)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorReadDocumentHeads)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorListRelations)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_FloorDocumentTree)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CollectComputedProperties)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SchemaSyncUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2);
// A single pass, because each one writes every note and leaves it with one more field. It is
// registered last, and benchmarks run in order of registration by default, so the others measure
// notes without the extra field.
BENCHMARK(BM_SchemaSyncOneNewField)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The shared runner takes the place of BENCHMARK_MAIN because the worker and the index must be
// shut down before the process exits.
int main(int argc, char** argv) { return tarnwick::bench::RunDatabaseBenchmarks(argc, argv); }
