// A database's row cache at workspace scale: 10,000 notes, 200 PDFs with 250 annotations
// each (50,000), 30,000 cards over 100 decks and 300 calendar tasks.
// - BM_FullRebuild: the full rebuild of a database of every entity kind with the default
//   33 fields (scan and replacement), run in the background as a stale database's first
//   read starts it, while a note is patched through the transaction worker over and over.
//   Counters: records, the peak resident size (MiB, peak reset first) beside the resident
//   size before, and the slowest and the number of the patches made meanwhile (goal: every
//   patch answered well within the queue's 2-second limit).
// - BM_ReadWithMarks/N: one read of the ready notes database (notes and PDFs, 10,200 rows)
//   after N notes were marked dirty (goal: under 50 ms with one mark); 0 marks is the floor
//   of reading the rows. BM_RefreshMarks/N: the refresh of those marks alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "database/database_reindex.h"
#include "database/database_snapshot.h"
#include "database/default_database.h"
#include "database/definitions_store.h"
#include "database/dirty_refresh.h"
#include "database/entity_patch.h"
#include "database_workspace.h"
#include "filesys/json_store.h"
#include "index/database_rows.h"
#include "transaction/worker.h"

namespace {

using namespace tarnwick;

struct Workspace {
  bench::DatabaseWorkspace built;
  database::databaseConfig every_kind;
  database::databaseConfig notes;
};

Workspace& Built() {
  static Workspace* w = [] {
    auto* w = new Workspace();
    w->built = bench::BuildDatabaseWorkspace(
        "dbrefresh", {.docs = 10000, .pdfs = 200, .annotations_per_pdf = 250, .cards = 30000, .decks = 100,
                      .tasks = 300});
    transaction::StartWorker();
    w->notes = *database::getDatabaseConfig("notes-database");
    w->every_kind = w->notes;
    w->every_kind.ID = "every-kind";
    w->every_kind.Name = "Every kind";
    w->every_kind.Source.EntityTypes =
        std::vector<std::string>{"note", "pdf", "mindmap", "card", "annotation", "audio", "calendarEvent"};
    if (!database::saveDatabaseConfig(w->every_kind)) std::abort();
    if (!database::reindexDatabaseRecords(w->notes)) std::abort();
    return w;
  }();
  return *w;
}

void BM_FullRebuild(benchmark::State& state) {
  Workspace& w = Built();
  const double before = bench::residentMB();
  double peak = 0, slowest_ms = 0;
  int64_t records = 0, patches = 0;
  const std::string& note = w.built.docs[w.built.docs.size() / 3];
  for (auto _ : state) {
    if (!index::MarkDatabaseRowsStale(w.every_kind.ID)) std::abort();
    bench::resetPeakResident();
    database::triggerDatabaseReindex(w.every_kind.ID);
    // Patches of one note while the rebuild runs, each timed from submission to answer.
    int n = 0;
    while (database::currentDatabaseIndexStatus(w.every_kind.ID).Indexing) {
      auto doc = filesys::ReadDocument(note);
      if (!doc) std::abort();
      const auto t0 = std::chrono::steady_clock::now();
      auto patched = database::patchEntityUserProperties(core::Context::Background(), "note", note,
                                                         std::to_string(doc->Revision),
                                                         {{"owner", "o" + std::to_string(n++)}});
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!patched) {
        state.SkipWithError(patched.error().message.c_str());
        break;
      }
      slowest_ms = std::max(slowest_ms, ms);
      ++patches;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peak = std::max(peak, bench::peakResidentMB());
    auto meta = index::GetDatabaseIndexMeta(w.every_kind.ID);
    if (!meta || !meta->Ready) {
      state.SkipWithError("the rebuild did not finish");
      break;
    }
    records = meta->RowCount;
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["residentBeforeMiB"] = before;
  state.counters["peakResidentMiB"] = peak;
  state.counters["slowestPatchMs"] = slowest_ms;
  state.counters["patches"] = static_cast<double>(patches);
}

// Marks `n` notes dirty, spread over the workspace.
void MarkNotes(Workspace& w, int n, int round) {
  std::vector<index::DatabaseEntityMark> marks;
  for (int i = 0; i < n; ++i) {
    const std::size_t at = (static_cast<std::size_t>(round) * 7919 + static_cast<std::size_t>(i) * 97) % w.built.docs.size();
    marks.push_back({"", w.built.docs[at], "note", "bench"});
  }
  if (n > 0 && !index::MarkDatabaseEntitiesDirty(marks)) std::abort();
}

void BM_ReadWithMarks(benchmark::State& state) {
  Workspace& w = Built();
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MarkNotes(w, n, round++);
    state.ResumeTiming();
    auto snap = database::buildDatabaseSnapshot(w.notes.ID);
    if (!snap || snap->IndexStatus.Partial) {
      state.SkipWithError("read failed or was partial");
      break;
    }
    records = snap->Records.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_RefreshMarks(benchmark::State& state) {
  Workspace& w = Built();
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MarkNotes(w, n, round++);
    state.ResumeTiming();
    if (auto st = database::refreshDirtyDatabaseRecords(w.notes); !st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_ReadWithMarks)->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RefreshMarks)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) { return tarnwick::bench::RunDatabaseBenchmarks(argc, argv); }
