// The index health report and repair over a large workspace: TARNWICK_BENCH_WORKSPACE_DOCS
// (default 10,000) documents of four blocks and TARNWICK_BENCH_PDFS (default 200)
// catalogued PDF files of 10 MiB each, with two uncatalogued copies of one of them put back
// before every repair.
// - BM_Health: one health report.
// - BM_RepairWithEdits: the whole repair as the route runs it, while a client sends
//   one-block edits through the transaction queue one after another, 5 ms apart. Counters:
//   the seconds of each step (rebuild_s, retire_s, databases_s, duplicates_s,
//   compaction_s, report_s), the edits' p99 per step (<step>_edit_p99_ms, by when the edit
//   was sent), and over the whole repair their number, p50, p99 and max in milliseconds
//   (goal: p99 under 100 ms). BM_EditsAlone is the same client with no repair running:
//   the floor the edits cost on this machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "index/resources.h"
#include "index/workspace_index.h"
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

// One edit: when it was sent, and how long until it was acknowledged (ms).
struct Edit {
  Clock::time_point sent;
  double ms = 0;
};

// One client sending one-block edits one after another, 5 ms apart, until `stop`.
std::vector<Edit> sendEdits(const Workspace& w, const std::atomic<bool>& stop, std::string& error) {
  std::vector<Edit> ms;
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
    ms.push_back({t0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
    if (!r.OK) {
      error = r.Error;
      break;
    }
    rev = r.Revisions[w.edited_doc];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ms;
}

void reportLatencies(benchmark::State& state, const std::string& prefix, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters[prefix + "edits"] = static_cast<double>(ms.size());
  state.counters[prefix + "edit_p50_ms"] = at(0.50);
  state.counters[prefix + "edit_p99_ms"] = at(0.99);
  state.counters[prefix + "edit_max_ms"] = ms.back();
}

// The whole repair as the route runs it, with the edit client beside it: the seconds of
// each step, and the edits' latencies over the whole repair and per step (by when each
// edit was sent).
void BM_RepairWithEdits(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  std::vector<double> all;
  std::map<std::string, std::vector<double>> by_step;
  std::map<std::string, double> step_seconds;
  for (auto _ : state) {
    state.PauseTiming();
    putBackCopies(w);
    std::atomic<bool> stop{false};
    std::string error;
    std::vector<Edit> edits;
    std::thread client([&] { edits = sendEdits(w, stop, error); });
    std::vector<std::pair<std::string, Clock::time_point>> steps;
    state.ResumeTiming();
    auto report = api::repairIndex([&](std::string_view name) { steps.emplace_back(name, Clock::now()); });
    const auto end = Clock::now();
    state.PauseTiming();
    stop = true;
    client.join();
    std::string failure;
    if (!report) {
      failure = report.error().message;
    } else if (!error.empty()) {
      failure = "edit failed: " + error;
    } else if (report->Repairs.size() < 4 || report->Repairs[report->Repairs.size() - 2].find("重复") == std::string::npos) {
      failure = "the copies were not removed: " + core::EncodeJSON(core::Json(report->Repairs));
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto until = i + 1 < steps.size() ? steps[i + 1].second : end;
      step_seconds[steps[i].first] += std::chrono::duration<double>(until - steps[i].second).count();
      for (const Edit& e : edits) {
        if (e.sent >= steps[i].second && e.sent < until) by_step[steps[i].first].push_back(e.ms);
      }
    }
    for (const Edit& e : edits) all.push_back(e.ms);
    state.ResumeTiming();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  for (const auto& [name, seconds] : step_seconds) state.counters[name + "_s"] = seconds / n;
  for (auto& [name, ms] : by_step) {
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_edit_p99_ms"] = ms[std::min(ms.size() - 1, static_cast<std::size_t>(0.99 * ms.size()))];
  }
  reportLatencies(state, "", std::move(all));
}
BENCHMARK(BM_RepairWithEdits)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EditsAlone(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  std::vector<double> all;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::string error;
    std::vector<Edit> edits;
    std::thread client([&] { edits = sendEdits(w, stop, error); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    client.join();
    if (!error.empty()) state.SkipWithError(("edit failed: " + error).c_str());
    for (const Edit& e : edits) all.push_back(e.ms);
  }
  reportLatencies(state, "", std::move(all));
}
BENCHMARK(BM_EditsAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tarnwick::bench::RunThenCloseIndex(argc, argv); }
