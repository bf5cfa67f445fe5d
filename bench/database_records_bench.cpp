// Database records at workspace scale: 10,000 notes, 200 PDFs with 250 annotations each
// (50,000), 30,000 cards over 100 decks, 300 calendar tasks, scanned by a database that
// covers every entity kind.
// - BM_ScanDatabaseRecords: the full scan (tallies, every builder, the sort); counters for
//   the records and the peak resident size the scan reaches (MiB, peak reset before each
//   scan) beside the resident size it starts from.
// - BM_NotePatch: one note property patch through the transaction worker, from the check to
//   the fresh model. Goal: under 30 ms.
// - Floors beside them: the tallies alone, reading every document once, listing every
//   PDF's annotations and listing every card.
#include <benchmark/benchmark.h>

#include "core/context.h"
#include "database/computed_properties.h"
#include "database/default_database.h"
#include "database/entity_patch.h"
#include "database/field_values.h"
#include "database/record_building.h"
#include "database_workspace.h"
#include "filesys/json_store.h"
#include "index/pdf_annotations.h"
#include "index/resources.h"
#include "cards/decks.h"
#include "transaction/worker.h"

namespace {

using namespace tarnwick;

struct Workspace {
  bench::DatabaseWorkspace built;
  database::databaseConfig db;
};

Workspace& Built() {
  static Workspace* w = [] {
    auto* w = new Workspace();
    w->built = bench::BuildDatabaseWorkspace(
        "dbrecords", {.docs = 10000, .pdfs = 200, .annotations_per_pdf = 250, .cards = 30000, .decks = 100,
                      .tasks = 300});
    transaction::StartWorker();
    w->db = database::defaultDatabaseConfig();
    w->db.Source.EntityTypes =
        std::vector<std::string>{"note", "pdf", "mindmap", "card", "annotation", "audio", "calendarEvent"};
    return w;
  }();
  return *w;
}

void BM_ScanDatabaseRecords(benchmark::State& state) {
  Workspace& w = Built();
  const double before = bench::residentMB();
  double peak = 0;
  size_t records = 0;
  for (auto _ : state) {
    bench::resetPeakResident();
    auto scan = database::scanDatabaseRecords(database::loadDatabaseTagCatalog(), w.db);
    records = scan.Records.size();
    peak = std::max(peak, bench::peakResidentMB());
    benchmark::DoNotOptimize(scan);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["residentBeforeMiB"] = before;
  state.counters["peakResidentMiB"] = peak;
}

void BM_NotePatch(benchmark::State& state) {
  Workspace& w = Built();
  const std::string& id = w.built.docs[w.built.docs.size() / 2];
  int n = 0;
  for (auto _ : state) {
    auto doc = filesys::ReadDocument(id);
    if (!doc) {
      state.SkipWithError("read failed");
      break;
    }
    auto model = database::patchEntityUserProperties(core::Context::Background(), "note", id,
                                                     std::to_string(doc->Revision), {{"owner", fmt::format("o{}", n++)}});
    if (!model) {
      state.SkipWithError(model.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(model);
  }
}

void BM_FloorCollectComputedProperties(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(database::collectDatabaseComputedProperties());
}

void BM_FloorReadEveryDocument(benchmark::State& state) {
  Built();
  for (auto _ : state) {
    for (const auto& d : filesys::ListDocuments()) benchmark::DoNotOptimize(filesys::ReadDocument(d.ID));
  }
}

void BM_FloorListAnnotations(benchmark::State& state) {
  Built();
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    auto resources = index::ListResources("pdf");
    if (!resources) continue;
    for (const auto& r : *resources) {
      if (auto rows = index::ListPDFAnnotationRows(r.ID)) n += (*rows)->size();
    }
  }
  state.counters["annotations"] = static_cast<double>(n);
}

void BM_FloorListCards(benchmark::State& state) {
  Built();
  for (auto _ : state) benchmark::DoNotOptimize(cards::ListCards({}));
}

BENCHMARK(BM_FloorListAnnotations)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorListCards)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorCollectComputedProperties)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorReadEveryDocument)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanDatabaseRecords)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_NotePatch)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunDatabaseBenchmarks(argc, argv); }
