// What the trash adds to start-up at 10,000 entries (goal: under 1 s): the recovery with a
// pending restore of 50 tags and a pending purge of 50 entries to replay, then the check
// with repair; beside it the check alone, the floor the replay adds to.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "filesys/tags.h"
#include "trash/check.h"
#include "trash/journal.h"
#include "trash/recovery.h"
#include "trash/store.h"
#include "trash_workspace.h"

namespace {

using namespace tarnwick;

constexpr int kEntries = 10000;
constexpr int kReplayed = 50;

std::string tagID(int i) { return fmt::format("tag-bench-{:05}", i); }

trash::TrashEntry tagEntry(int i) {
  trash::TrashEntry e;
  e.ID = fmt::format("trash-20260101000000-{:07}", i);
  e.Kind = "tag";
  e.Title = fmt::format("Tag number {}", i);
  e.SourceID = tagID(i);
  e.DeletedAt = fmt::format("2026-01-01T{:02}:{:02}:{:02}+08:00", i / 3600 % 24, i / 60 % 60, i % 60);
  filesys::Tag t{e.SourceID, e.Title, "", "", "", false, ""};
  e.Snapshot = core::EncodeJSON(core::OrderedJson{{"tag", filesys::TagToJSON(t)}});
  e.Snapshot = trash::wrapTrashSnapshot(e);
  return e;
}

struct Trash {
  Trash() { bench::FillTrash(kEntries, tagEntry); }
  bench::TrashWorkspace workspace{"trash-recovery-bench"};
  // Puts back what one recovery took: the replayed entries, no restored tags, and the two
  // pending records.
  void Refill() {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    std::vector<std::string> restored, purged;
    for (int i = 0; i < kReplayed; ++i) {
      restored.push_back(tagEntry(i).ID);
      purged.push_back(tagEntry(kReplayed + i).ID);
      (void)filesys::DeleteTag(tagID(i));
      (void)trash::AppendTrashEntry(tagEntry(i));
      (void)trash::AppendTrashEntry(tagEntry(kReplayed + i));
    }
    (void)trash::BeginTrashOperation("restore", restored, std::nullopt);
    (void)trash::BeginTrashOperation("purge", purged, std::nullopt);
    core::SetAtomicWriteSyncForTest(nullptr);
  }
};

Trash& Filled() {
  static Trash t;
  return t;
}

void BM_StartupRecovery(benchmark::State& state) {
  Trash& t = Filled();
  for (auto _ : state) {
    state.PauseTiming();
    t.Refill();
    state.ResumeTiming();
    trash::recoverPendingTrashOperations();
  }
  auto pending = trash::ListTrashOperations("pending");
  if (!pending || !pending->empty()) state.SkipWithError("records left pending");
  if (filesys::ListTags().size() != kReplayed) state.SkipWithError("tags not restored");
}
BENCHMARK(BM_StartupRecovery)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CheckAloneFloor(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    trash::TrashCheckResult r = trash::CheckAndRepairTrash(true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckAloneFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
