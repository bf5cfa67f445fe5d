// Deleting a notebook of 1,000 documents moves each into the trash under its own journal
// record, in batches whose writes are flushed side by side (goal: under 5 s), in an empty
// trash and in one already holding 10,000 entries (goal: the cost per document within
// 1.5x of the empty trash's). The two trashes are measured in pairs, their order turned
// round from pair to pair, and each pair gives the ratio of wall time and of the process's
// CPU time. Beside them, the floor: the flushed atomic writes one move makes, without any
// trash logic.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "model/block.h"
#include "model/normalize.h"
#include "trash/moves.h"
#include "trash/paths.h"
#include "trash/store.h"
#include "trash_workspace.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kDocuments = 1000;
constexpr int kTrashed = 10000;
constexpr int kPairs = 4;
// A move writes the record (begun, entry ids, committed), the entry and the index.
constexpr int kWritesPerMove = 5;

bench::TrashWorkspace& Dir() {
  static bench::TrashWorkspace d("trash-in-bench");
  return d;
}

trash::TrashEntry trashedNote(int i) {
  trash::TrashEntry e;
  e.ID = fmt::format("trash-20260101000000-{:07}", i);
  e.Kind = "note";
  e.Title = fmt::format("Entry number {}", i);
  e.SourceID = fmt::format("src-{}", i);
  e.DeletedAt = "2026-01-01T00:00:00+08:00";
  e.Snapshot = trash::wrapTrashSnapshot(e);
  return e;
}

// A trash of `trashed` entries and a notebook of kDocuments documents, unflushed.
void Fill(int trashed) {
  std::error_code ec;
  fs::remove_all(trash::TrashDir(), ec);
  filesys::DocumentCache().Clear();
  bench::FillTrash(trashed, trashedNote);
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  for (int i = 0; i < kDocuments; ++i) {
    model::Block doc;
    doc.ID = fmt::format("doc-{:05}", i);
    doc.Type = "doc";
    doc.Properties = model::EmptyProperties();
    doc.Properties["title"] = fmt::format("Note {}", i);
    (void)filesys::WriteDocument(doc);
  }
  core::SetAtomicWriteSyncForTest(nullptr);
  // The filling's dirty pages and journal go to the disk now, not inside the measured
  // delete's first flushes.
  ::sync();
}

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Measured {
  double wall_ms = 0, cpu_ms = 0;
  int64_t flushes = 0;
  bool ok = false;
};

// Fills the trash with `trashed` entries, then deletes the notebook's documents, flushed.
Measured deleteNotebook(int trashed) {
  Dir();
  Fill(trashed);
  Measured m;
  if (auto page = trash::ListTrashIndex("", "", "", "", 0, 1); !page || page->Total != trashed) return m;
  std::atomic<int64_t> flushes{0};
  // Counted, and still made: the flushes are what a move costs.
  core::SetAtomicWriteSyncForTest([&](int fd) {
    ++flushes;
    return ::fsync(fd);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < kDocuments; ++i) ids.push_back(fmt::format("doc-{:05}", i));
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = processCPUSeconds();
  std::vector<trash::TrashEntry> moved;
  m.ok = trash::trashDocumentsWithEntries(ids, moved) && moved.size() == ids.size();
  m.cpu_ms = (processCPUSeconds() - cpu0) * 1e3;
  m.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  core::SetAtomicWriteSyncForTest(nullptr);
  m.flushes = flushes.load();
  return m;
}

void BM_DeleteNotebookEmptyTrash(benchmark::State& state) {
  int64_t flushes = 0;
  for (auto _ : state) {
    Measured m = deleteNotebook(0);
    if (!m.ok) state.SkipWithError("trash-in failed");
    state.SetIterationTime(m.wall_ms / 1e3);
    state.counters["cpu_ms"] = m.cpu_ms;
    flushes += m.flushes;
  }
  state.counters["flushes_per_document"] =
      static_cast<double>(flushes) / (static_cast<double>(kDocuments) * state.iterations());
}
BENCHMARK(BM_DeleteNotebookEmptyTrash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The full trash against the empty one, kPairs times, each pair in the other order than
// the one before it, so that a change of the machine's load falls on both alike.
void BM_DeleteNotebookFullAgainstEmptyTrash(benchmark::State& state) {
  std::vector<double> empty_ms, full_ms, empty_cpu, full_cpu, wall_ratio, cpu_ratio;
  double measured_s = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Measured empty, full;
      if (pair % 2 == 0) {
        empty = deleteNotebook(0);
        full = deleteNotebook(kTrashed);
      } else {
        full = deleteNotebook(kTrashed);
        empty = deleteNotebook(0);
      }
      if (!empty.ok || !full.ok) {
        state.SkipWithError("trash-in failed");
        return;
      }
      empty_ms.push_back(empty.wall_ms);
      full_ms.push_back(full.wall_ms);
      empty_cpu.push_back(empty.cpu_ms);
      full_cpu.push_back(full.cpu_ms);
      wall_ratio.push_back(full.wall_ms / empty.wall_ms);
      cpu_ratio.push_back(full.cpu_ms / empty.cpu_ms);
      measured_s += (empty.wall_ms + full.wall_ms) / 1e3;
      fmt::print(stderr, "pair {}: empty {:.0f} ms ({:.0f} ms CPU), full {:.0f} ms ({:.0f} ms CPU): wall {:.2f}x, CPU {:.2f}x\n",
                 pair + 1, empty.wall_ms, empty.cpu_ms, full.wall_ms, full.cpu_ms, wall_ratio.back(), cpu_ratio.back());
    }
    state.SetIterationTime(measured_s);
  }
  auto range = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_median"] = median(v);
    state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
  };
  range("empty_ms", empty_ms);
  range("full_ms", full_ms);
  range("empty_cpu_ms", empty_cpu);
  range("full_cpu_ms", full_cpu);
  range("wall_ratio", wall_ratio);
  range("cpu_ratio", cpu_ratio);
}
BENCHMARK(BM_DeleteNotebookFullAgainstEmptyTrash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The floor: the flushed writes of 1,000 moves, small files replaced atomically.
void BM_FsyncFloor(benchmark::State& state) {
  const fs::path target = Dir().dir / "floor.json";
  for (auto _ : state) {
    for (int i = 0; i < kDocuments * kWritesPerMove; ++i) {
      (void)core::AtomicWriteFile(target, R"({"id":"op","status":"pending"})", 0644);
    }
  }
}
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
