// Deleting a notebook of 1,000 documents moves each into the trash under its own journal
// record, in batches whose writes are flushed side by side (goal: under 5 s), in an empty trash and in one already holding 10,000 entries
// (goal: the cost per document within 1.5x of the empty trash's). Beside them, the floor:
// the flushed atomic writes one move makes, without any trash logic.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "model/block.h"
#include "model/normalize.h"
#include "trash/moves.h"
#include "trash/paths.h"
#include "trash/store.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int kDocuments = 1000;
constexpr int kTrashed = 10000;
// A move writes the record (begun, entry ids, committed), the entry and the index.
constexpr int kWritesPerMove = 5;

struct DataDir {
  DataDir() {
    std::string tmpl = (fs::temp_directory_path() / "trash-in-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
    filesys::SetDataDirForTest(dir / "data");
    filesys::InitDataDir();
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

DataDir& Dir() {
  static DataDir d;
  return d;
}

// Unflushed: the filling is not what is measured.
void Fill(int trashed) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  std::error_code ec;
  fs::remove_all(trash::TrashDir(), ec);
  filesys::DocumentCache().Clear();
  {
    std::lock_guard lock(trash::trashMutex());
    trash::TrashIndex index;
    for (int i = 0; i < trashed; ++i) {
      trash::TrashEntry e;
      e.ID = fmt::format("trash-20260101000000-{:07}", i);
      e.Kind = "note";
      e.Title = fmt::format("Entry number {}", i);
      e.SourceID = fmt::format("src-{}", i);
      e.DeletedAt = "2026-01-01T00:00:00+08:00";
      e.Snapshot = trash::wrapTrashSnapshot(e);
      (void)trash::saveTrashEntryLocked(e);
      index.Items.push_back(trash::trashIndexItemFromEntry(e));
    }
    (void)trash::saveTrashIndexLocked(index);
  }
  for (int i = 0; i < kDocuments; ++i) {
    model::Block doc;
    doc.ID = fmt::format("doc-{:05}", i);
    doc.Type = "doc";
    doc.Properties = model::EmptyProperties();
    doc.Properties["title"] = fmt::format("Note {}", i);
    (void)filesys::WriteDocument(doc);
  }
  core::SetAtomicWriteSyncForTest(nullptr);
}

void deleteNotebook(benchmark::State& state, int trashed) {
  Dir();
  std::atomic<int64_t> flushes{0};
  for (auto _ : state) {
    state.PauseTiming();
    Fill(trashed);
    if (auto page = trash::ListTrashIndex("", "", "", "", 0, 1); !page || page->Total != trashed) {
      state.SkipWithError("the trash was not filled");
    }
    // Counted, and still made: the flushes are what a move costs.
    core::SetAtomicWriteSyncForTest([&](int fd) {
      ++flushes;
      return ::fsync(fd);
    });
    state.ResumeTiming();
    std::vector<std::string> ids;
    for (int i = 0; i < kDocuments; ++i) ids.push_back(fmt::format("doc-{:05}", i));
    std::vector<trash::TrashEntry> moved;
    if (!trash::trashDocumentsWithEntries(ids, moved) || moved.size() != ids.size()) {
      state.SkipWithError("trash-in failed");
    }
    state.PauseTiming();
    core::SetAtomicWriteSyncForTest(nullptr);
    state.ResumeTiming();
  }
  state.counters["flushes_per_document"] =
      static_cast<double>(flushes.load()) / (static_cast<double>(kDocuments) * state.iterations());
  state.counters["per_document_ms"] =
      benchmark::Counter(static_cast<double>(kDocuments) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DeleteNotebookEmptyTrash(benchmark::State& state) { deleteNotebook(state, 0); }
BENCHMARK(BM_DeleteNotebookEmptyTrash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DeleteNotebookFullTrash(benchmark::State& state) { deleteNotebook(state, kTrashed); }
BENCHMARK(BM_DeleteNotebookFullTrash)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The floor: the flushed writes of 1,000 moves, small files replaced atomically.
void BM_FsyncFloor(benchmark::State& state) {
  Dir();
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
