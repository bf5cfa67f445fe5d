// The index health report and repair over a large workspace: TARNWICK_BENCH_WORKSPACE_DOCS
// (default 10,000) documents of four blocks and TARNWICK_BENCH_PDFS (default 200)
// catalogued PDF files of 10 MiB each, with two uncatalogued copies of one of them put back
// before every repair.
// - BM_Health: one health report.
// - BM_RepairSteps: each step of the repair alone, its seconds as a counter (rebuild_s,
//   retire_s, databases_s, duplicates_s, compaction_s, report_s).
// - BM_RepairWithEdits: the whole repair while a client sends one-block edits through the
//   transaction queue one after another; counters: the edits' p50, p99 and max latency in
//   milliseconds and their number (goal: p99 under 100 ms). BM_EditsAlone is the same
//   client with no repair running: the floor the edits cost on this machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/index/index_health.h"
#include "core/atomic_write.h"
#include "core/context.h"
#include "core/json.h"
#include "database/database_reindex.h"
#include "database/definitions_store.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "index/index_repair.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "index/workspace_rebuild.h"
#include "index_bench.h"
#include "model/transaction.h"
#include "transaction/worker.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "setup: {}\n", what);
  std::exit(1);
}

struct Workspace {
  fs::path dir;
  std::string edited_doc, edited_block;
  std::string copied_pdf;  // the catalogued file whose copies each repair removes
};

Workspace& TheWorkspace() {
  static Workspace* ws = [] {
    auto* w = new Workspace;
    w->dir = fs::temp_directory_path() / fmt::format("tarnwick-repair-bench-{}", ::getpid());
    fs::remove_all(w->dir);
    fs::create_directories(w->dir);
    filesys::SetDataDirForTest(w->dir);
    filesys::InitDataDir();
    if (auto st = index::InitIndex(); !st) die(st.error().message);
    transaction::StartWorker();
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // setup only
    const auto t0 = Clock::now();
    const int docs = envInt("TARNWICK_BENCH_WORKSPACE_DOCS", 10000);
    for (int i = 0; i < docs; ++i) {
      model::Block doc;
      doc.ID = fmt::format("20240101000000-d{:06}", i);
      doc.Type = "doc";
      doc.Properties = {{"title", fmt::format("Document {}", i)}};
      for (int b = 0; b < 3; ++b) {
        doc.Children.push_back(bench::Paragraph(fmt::format("{}-p{}", doc.ID, b),
                                                fmt::format("paragraph {} of document {}", b, i)));
      }
      if (auto st = filesys::WriteDocument(doc); !st) die(st.error().message);
    }
    w->edited_doc = "20240101000000-d000000";
    w->edited_block = w->edited_doc + "-p1";
    const int pdfs = envInt("TARNWICK_BENCH_PDFS", 200);
    const std::size_t pdf_bytes = static_cast<std::size_t>(envInt("TARNWICK_BENCH_PDF_MB", 10)) << 20;
    fs::create_directories(w->dir / "resources" / "pdf");
    std::mt19937_64 rng(7);
    std::string bytes(pdf_bytes, '\0');
    for (int i = 0; i < pdfs; ++i) {
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      const std::string name = fmt::format("pdf{:03}-book.pdf", i);
      std::ofstream(w->dir / "resources" / "pdf" / name, std::ios::binary) << bytes;
      index::Resource r;
      r.ID = fmt::format("pdf{:03}", i);
      r.Kind = "pdf";
      r.Name = "book.pdf";
      r.FileName = name;
      r.Size = static_cast<int64_t>(bytes.size());
      if (auto made = index::CreateResource(r); !made) die(made.error().message);
    }
    w->copied_pdf = "pdf000-book.pdf";
    core::SetAtomicWriteSyncForTest(nullptr);
    fmt::print(stderr, "workspace: {} documents and {} PDFs of {} MiB made in {:.1f} s\n", docs, pdfs,
               pdf_bytes >> 20, std::chrono::duration<double>(Clock::now() - t0).count());
    std::atexit([] {
      transaction::StopWorker(Clock::now() + std::chrono::seconds(5));
      index::CloseIndex();
      std::error_code ec;
      fs::remove_all(TheWorkspace().dir, ec);
    });
    return w;
  }();
  return *ws;
}

void putBackCopies(const Workspace& w) {
  const fs::path folder = w.dir / "resources" / "pdf";
  for (const char* name : {"copy-a.pdf", "copy-b.pdf"}) {
    std::error_code ec;
    fs::copy_file(folder / w.copied_pdf, folder / name, fs::copy_options::overwrite_existing, ec);
    if (ec) die(ec.message());
  }
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_Health(benchmark::State& state) {
  TheWorkspace();
  for (auto _ : state) {
    api::indexHealthResponse r = api::buildIndexHealth();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Health)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RepairSteps(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  double rebuild = 0, retire = 0, databases = 0, duplicates = 0, compaction = 0, report = 0;
  for (auto _ : state) {
    state.PauseTiming();
    putBackCopies(w);
    state.ResumeTiming();
    auto t = Clock::now();
    if (auto st = index::ReindexWorkspaceRelations(); !st) state.SkipWithError(st.error().message.c_str());
    rebuild += secondsSince(t);
    t = Clock::now();
    if (auto st = index::markExtraIndexedDocumentsDeleted(); !st) state.SkipWithError(st.error().message.c_str());
    retire += secondsSince(t);
    t = Clock::now();
    if (auto store = database::loadDatabaseStore()) {
      for (const auto& db : store->Databases) (void)database::reindexDatabaseRecords(db);
    }
    databases += secondsSince(t);
    t = Clock::now();
    auto removed = index::removeDuplicateOrphanResourceFiles();
    if (!removed || removed->Count != 2) state.SkipWithError("the two copies were not removed");
    duplicates += secondsSince(t);
    t = Clock::now();
    if (auto st = index::OptimizeWorkspaceIndex(); !st) state.SkipWithError(st.error().message.c_str());
    compaction += secondsSince(t);
    t = Clock::now();
    benchmark::DoNotOptimize(api::buildIndexHealth());
    report += secondsSince(t);
  }
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["rebuild_s"] = rebuild / n;
  state.counters["retire_s"] = retire / n;
  state.counters["databases_s"] = databases / n;
  state.counters["duplicates_s"] = duplicates / n;
  state.counters["compaction_s"] = compaction / n;
  state.counters["report_s"] = report / n;
}
BENCHMARK(BM_RepairSteps)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One client sending one-block edits one after another until `stop`; each latency in ms.
std::vector<double> sendEdits(const Workspace& w, const std::atomic<bool>& stop, std::string& error) {
  std::vector<double> ms;
  auto doc = filesys::ReadDocument(w.edited_doc);
  if (!doc) {
    error = doc.error().message;
    return ms;
  }
  int64_t rev = doc->Revision;
  for (uint64_t n = 0; !stop.load(); ++n) {
    core::Json op = {{"opId", fmt::format("edit-{}-{}", rev, n)},
                     {"action", "update"},
                     {"id", w.edited_block},
                     {"baseRevision", rev},
                     {"block",
                      {{"id", w.edited_block},
                       {"type", "paragraph"},
                       {"content", core::Json::array({{{"type", "text"}, {"text", fmt::format("edit {}", n)}}})}}}};
    auto tx = model::TransactionFromJSON({{"docId", w.edited_doc}, {"doOperations", core::Json::array({op})}});
    if (!tx) {
      error = tx.error().message;
      break;
    }
    const auto t0 = Clock::now();
    model::TransactionResult r = transaction::EnqueueTransactionWithContext(core::Context::Background(), std::move(*tx));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.OK) {
      error = r.Error;
      break;
    }
    rev = r.Revisions[w.edited_doc];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ms;
}

void reportLatencies(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["edits"] = static_cast<double>(ms.size());
  state.counters["edit_p50_ms"] = at(0.50);
  state.counters["edit_p99_ms"] = at(0.99);
  state.counters["edit_max_ms"] = ms.back();
}

void BM_RepairWithEdits(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  std::vector<double> all;
  for (auto _ : state) {
    state.PauseTiming();
    putBackCopies(w);
    std::atomic<bool> stop{false};
    std::string error;
    std::vector<double> ms;
    std::thread client([&] { ms = sendEdits(w, stop, error); });
    state.ResumeTiming();
    auto report = api::repairIndex();
    state.PauseTiming();
    stop = true;
    client.join();
    if (!report) state.SkipWithError(report.error().message.c_str());
    if (!error.empty()) state.SkipWithError(("edit failed: " + error).c_str());
    all.insert(all.end(), ms.begin(), ms.end());
    state.ResumeTiming();
  }
  reportLatencies(state, std::move(all));
}
BENCHMARK(BM_RepairWithEdits)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_EditsAlone(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  std::vector<double> all;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::string error;
    std::vector<double> ms;
    std::thread client([&] { ms = sendEdits(w, stop, error); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    client.join();
    if (!error.empty()) state.SkipWithError(("edit failed: " + error).c_str());
    all.insert(all.end(), ms.begin(), ms.end());
  }
  reportLatencies(state, std::move(all));
}
BENCHMARK(BM_EditsAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
