// The workspace search over an index of 1,000,000 blocks (5,000 documents of 200 blocks),
// asked over HTTP: a selective query (about 200 matches), a broad one (about 22,000) and
// one of two characters; a one-block edit of a real document while broad searches run
// without pause on other connections; and the same edit of a 100-block document alone.
// Each case reports p50 and p99 in milliseconds. Beside them: the machine's load and the
// floor of one durable small write (write and fsync) in the data directory.
// Goals: searches p50 under 100 ms and p99 under 250 ms; the edit during broad searches
// p99 under 50 ms; the edit at 100 blocks p50 under 5 ms.
//
// The index rows go straight into the database (the routes under test read the index), and
// the database is kept under the system's temporary folder after its first build, so later
// runs only copy it. TARNWICK_SEARCH_BENCH_BLOCKS changes the size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "core/ids.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/json_store.h"
#include "index/block_search.h"
#include "index/connection.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "http_bench.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::ReportPercentiles;
using bench::Request;

constexpr int kBlocksPerDoc = 200;
constexpr int kEditBlocks = 100;
const std::string kEditDoc = "edit-doc";

int BlockCount() {
  const char* v = std::getenv("TARNWICK_SEARCH_BENCH_BLOCKS");
  return v ? std::max(kBlocksPerDoc, std::atoi(v)) : 1000000;
}

struct Workspace {
  fs::path dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;
};

// The documents' and blocks' rows of the generated workspace, written in one transaction.
void FillIndex(int blocks) {
  auto lease = index::UseIndex();
  if (!lease) std::abort();
  auto tx = index::WriteTransaction::Begin(*lease, index::CommitFlush::kWithTheLog);
  if (!tx) std::abort();
  auto doc = lease->Prepare(
      "INSERT INTO documents (id, type, title, path, notebook_id, created_at, updated_at, deleted, title_key) "
      "VALUES (?1, 'doc', ?2, ?1 || '.json', 'nb', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 0, "
      "title_key(?2))");
  const std::string fold = index::foldedValueSQL("?4") + ", " + index::foldedValueSQL("?5");
  auto block = lease->Prepare(
      "INSERT INTO blocks (block_id, doc_id, parent_id, type, text, position, updated_at, folded_type, "
      "folded_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2026-01-01T00:00:00Z', " + fold + ")");
  const int docs = blocks / kBlocksPerDoc;
  for (int d = 0; d < docs; ++d) {
    const std::string id = "doc-" + std::to_string(d);
    const std::string title = "Document " + std::to_string(d);
    doc->bind(1, id);
    doc->bind(2, title);
    doc->exec();
    doc->reset();
    auto row = [&](const std::string& bid, const std::string& parent, const char* type, const std::string& text,
                   int pos) {
      block->bind(1, bid);
      block->bind(2, id);
      if (parent.empty()) {
        block->bind(3);
      } else {
        block->bind(3, parent);
      }
      block->bind(4, type);
      block->bind(5, text);
      block->bind(6, pos);
      block->exec();
      block->reset();
    };
    row(id, "", "doc", title, 0);
    for (int i = 0; i < kBlocksPerDoc - 1; ++i) {
      std::string text = "paragraph " + std::to_string(i) + " of document " + std::to_string(d);
      if (i % 10 == 0) text += " see ((doc-" + std::to_string((d + 1) % docs) + "-b1))";
      // Every tenth block sits under the one before it, so paths have more than one level.
      const std::string parent = i % 10 == 9 ? id + "-b" + std::to_string(i - 1) : id;
      row(id + "-b" + std::to_string(i), parent, "paragraph", text, i + 1);
    }
  }
  if (!tx->Commit()) std::abort();
}

fs::path CachedIndex(int blocks) {
  return fs::temp_directory_path() / fmt::format("tarnwick-search-bench-v1-{}.db", blocks);
}

Workspace& TheWorkspace() {
  static Workspace* w = [] {
    auto* out = new Workspace;
    const int blocks = BlockCount();
    out->dir = fs::temp_directory_path() / ("tarnwick-search-bench-" + core::RandomString(6));
    filesys::SetDataDirForTest(out->dir);
    filesys::InitDataDir();
    const fs::path db = out->dir / "indexes" / "workspace.db";
    fs::create_directories(db.parent_path());
    // The generated documents have rows but no files, which a start-up rebuild would retire.
    ::setenv("DISABLE_STARTUP_REINDEX", "1", 1);
    const fs::path cached = CachedIndex(blocks);
    if (fs::exists(cached)) fs::copy_file(cached, db);
    if (!index::InitIndex()) std::abort();
    if (!fs::exists(cached)) {
      const auto t0 = Clock::now();
      FillIndex(blocks);
      {
        auto lease = index::UseIndex();
        lease->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
      index::CloseIndex();
      fs::copy_file(db, cached);
      std::fprintf(stderr, "built the index of %d blocks in %.0f s\n", blocks,
                   std::chrono::duration<double>(Clock::now() - t0).count());
      if (!index::InitIndex()) std::abort();
    }
    // The document the edits go to, saved through the store like any other.
    model::Block edit;
    edit.ID = kEditDoc;
    edit.Type = "doc";
    edit.Properties = model::Properties{{"title", "Edited"}};
    for (int i = 0; i < kEditBlocks - 1; ++i) {
      model::Block p;
      p.ID = kEditDoc + "-b" + std::to_string(i);
      p.Type = "paragraph";
      p.Content = model::TextContent("edited paragraph " + std::to_string(i) + " see [[Document 7]]");
      edit.Children.push_back(std::move(p));
    }
    if (!filesys::WriteDocument(edit)) std::abort();
    out->router = api::SetupRouter();
    out->server = std::make_unique<tarnwick::testing::TestServer>(*out->router);
    return out;
  }();
  return *w;
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void Search(benchmark::State& state, const std::string& q) {
  Workspace& w = TheWorkspace();
  const auto r = Request("/api/search/v2?q=" + q);
  std::vector<double> ms;
  int64_t total = -1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto resp = tarnwick::testing::Send("127.0.0.1", w.server->port(), r);
    ms.push_back(Ms(t0));
    auto j = core::ParseJSON(resp.body);
    if (resp.status != 200 || !j) {
      state.SkipWithError(fmt::format("HTTP {}: {}", resp.status, resp.body.substr(0, 200)).c_str());
      break;
    }
    total = (*j)["total"].get<int64_t>();
  }
  state.counters["total"] = static_cast<double>(total);
  ReportPercentiles(state, std::move(ms));
}

// About 200 matches: the paragraphs and the title of one document.
void BM_SearchSelective(benchmark::State& state) { Search(state, "document%20777"); }
// About 22,000 matches at 1,000,000 blocks (documents 42, 420-429, 4200-4299).
void BM_SearchBroad(benchmark::State& state) { Search(state, "document%2042"); }
// About 222,000 matches: documents 4, 40-49, 400-499 and 4000-4999.
void BM_SearchBroader(benchmark::State& state) { Search(state, "document%204"); }
void BM_SearchTwoCharacters(benchmark::State& state) { Search(state, "77"); }
void BM_SearchOneCharacter(benchmark::State& state) { Search(state, "7"); }

// One-block edits of the 100-block document, alone (argument 0) or while two connections
// ask broad searches without pause (argument 1).
void BM_Edit(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> load;
  if (state.range(0) != 0) {
    for (int i = 0; i < 2; ++i) {
      load.emplace_back([&] {
        const auto r = Request("/api/search/v2?q=document%2042");
        while (!stop.load()) {
          tarnwick::testing::Send("127.0.0.1", w.server->port(), r);
          searches.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<double> ms =
      bench::TimeEdits(state, w.server->port(), kEditDoc, kEditBlocks - 1, fmt::format("search-bench-{}", getpid()),
                       [](uint64_t n) { return fmt::format("edit {} see [[Document 9]]", n); });
  stop.store(true);
  for (auto& t : load) t.join();
  state.counters["searches_during"] = static_cast<double>(searches.load());
  ReportPercentiles(state, std::move(ms));
}

// The floor of a durable edit: a small write and its fsync in the data directory.
void BM_FsyncFloor(benchmark::State& state) {
  Workspace& w = TheWorkspace();
  const fs::path p = w.dir / "fsync-floor";
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  std::vector<double> ms;
  const std::string bytes(512, 'x');
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync failed");
    ms.push_back(Ms(t0));
  }
  ::close(fd);
  ReportPercentiles(state, std::move(ms));
}

#define SEARCH_BENCH(fn, n) BENCHMARK(fn)->Iterations(n)->Unit(benchmark::kMillisecond)

SEARCH_BENCH(BM_SearchSelective, 100);
SEARCH_BENCH(BM_SearchBroad, 100);
SEARCH_BENCH(BM_SearchBroader, 20);
SEARCH_BENCH(BM_SearchTwoCharacters, 100);
SEARCH_BENCH(BM_SearchOneCharacter, 20);
BENCHMARK(BM_Edit)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);
SEARCH_BENCH(BM_FsyncFloor, 200);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("blocks", std::to_string(BlockCount()));
  benchmark::AddCustomContext("load_before", LoadAverage());
  // Real flushes: the edits' figures are meant beside the fsync floor.
  core::SetAtomicWriteSyncForTest(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  std::fprintf(stderr, "load after: %s\n", LoadAverage().c_str());
  benchmark::Shutdown();
  TheWorkspace().server.reset();
  index::CloseIndex();
  fs::remove_all(TheWorkspace().dir);
  return 0;
}
