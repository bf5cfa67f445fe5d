// The trash store at 10,000 entries: one page of the list (goal: under 20 ms), the same
// once the index file has changed (parsed again), one more entry appended, and the check
// with repair over those entries and 100,000 journal records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <string>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "trash/check.h"
#include "trash/journal.h"
#include "trash/paths.h"
#include "trash/store.h"
#include "trash_workspace.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kEntries = 10000;
constexpr int kRecords = 100000;

trash::TrashEntry entry(int i) {
  trash::TrashEntry e;
  e.ID = fmt::format("trash-20260101000000-{:07}", i);
  e.Kind = i % 3 == 0 ? "tag" : i % 3 == 1 ? "note" : "resource";
  e.Title = fmt::format("Entry number {}", i);
  e.SourceID = fmt::format("src-{}", i);
  e.DeletedAt = fmt::format("2026-01-01T{:02}:{:02}:{:02}+08:00", i / 3600 % 24, i / 60 % 60, i % 60);
  e.SearchText = e.Title + " " + e.SourceID;
  e.Snapshot = trash::wrapTrashSnapshot(e);
  return e;
}

// One data directory for the whole run, filled once.
struct Trash {
  Trash() {
    bench::FillTrash(kEntries, entry);
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // filling is not under test
    std::lock_guard lock(trash::trashMutex());
    for (int i = 0; i < kRecords; ++i) {
      trash::TrashOperation op;
      op.ID = fmt::format("op-20260101000000-{:07}", i);
      op.Type = "delete";
      op.Status = i == kRecords - 1 ? "pending" : "committed";
      op.EntryIDs = {fmt::format("trash-20260101000000-{:07}", i % kEntries)};
      op.Payload = R"({"kind":"note","sourceId":"x"})";
      (void)trash::saveTrashOperationLocked(op);
    }
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  bench::TrashWorkspace workspace{"trash-bench"};
};

Trash& Filled() {
  static Trash t;
  return t;
}

void BM_ListPage(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    auto page = trash::ListTrashIndex("", "", "", "", 0, 0);
    if (!page || page->Counts["all"] != kEntries) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond);

void BM_ListPageFilteredByQuery(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    auto page = trash::ListTrashIndex("note", "number 99", "title", "asc", 0, 50);
    if (!page) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageFilteredByQuery)->Unit(benchmark::kMillisecond);

// The index written by another process: nothing kept matches, so it is read and parsed.
void BM_ListPageAfterTheIndexChanged(benchmark::State& state) {
  Filled();
  const fs::path index = trash::TrashIndexPath();
  const std::string bytes = [&] {
    std::ifstream in(index);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (auto _ : state) {
    state.PauseTiming();
    (void)core::AtomicWriteFile(index, bytes, 0644);
    state.ResumeTiming();
    auto page = trash::ListTrashIndex("", "", "", "", 0, 0);
    if (!page) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageAfterTheIndexChanged)->Unit(benchmark::kMillisecond);

// The floor of a listing that must parse: reading the index file's bytes.
void BM_ReadIndexBytes(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    std::ifstream in(trash::TrashIndexPath());
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadIndexBytes)->Unit(benchmark::kMillisecond);

// The part of the check that reads every journal record.
void BM_ListJournal(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    auto ops = trash::ListTrashOperations("pending");
    if (!ops || ops->size() != 1) state.SkipWithError("journal listing failed");
    benchmark::DoNotOptimize(ops);
  }
}
BENCHMARK(BM_ListJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckWithRepair(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    trash::TrashCheckResult r = trash::CheckAndRepairTrash(true);
    if (r.Err || r.Issues.size() != 1) state.SkipWithError("unexpected check result");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckWithRepair)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
