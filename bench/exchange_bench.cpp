// Moving data in and out of a workspace over HTTP, with real disk flushes: a 5 MB
// Markdown import of 15,000 paragraphs (and one of the same paragraphs at about 3 KB each,
// 46 MB) and a document create sent while it runs, the restore of an unchanged
// backup of 10,000 documents, and an asset upload for a document at 50,000 manifest
// entries (with and without a manifest rebuild running beside it). "fsync_floor"
// measures one small atomic file write on the same disk, the floor of every durable
// write; "fsyncs" counts the flushes a step made. Workspaces are filled with flushes
// switched off, then measured with them on. Run with the data directory on the disk
// under test (TMPDIR).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/ids.h"
#include "core/json.h"
#include "filesys/assets/asset_store.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/document_hooks.h"
#include "filesys/document_locations.h"
#include "filesys/json_store.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/normalize.h"
#include "support/http_client.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Workspace {
  fs::path dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<tarnwick::testing::TestServer> server;

  Workspace() {
    dir = fs::temp_directory_path() / ("tarnwick-exchange-bench-" + core::RandomString(6));
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    filesys::DocumentCache().Clear();
    if (!index::InitIndex()) std::abort();
    router = api::SetupRouter();
    server = std::make_unique<tarnwick::testing::TestServer>(*router);
  }
  ~Workspace() {
    server.reset();
    index::CloseIndex();
    core::SetAtomicWriteSyncForTest(nullptr);
    filesys::SetDataDirForTest({});
    fs::remove_all(dir);
  }
  tarnwick::testing::HttpResponse Post(const std::string& target, const std::string& body,
                                       std::chrono::seconds timeout = std::chrono::seconds(600)) {
    tarnwick::testing::HttpRequest r{"POST", target, {{"Content-Type", "application/json"}}, body};
    return tarnwick::testing::Send("127.0.0.1", server->port(), r, timeout);
  }
};

void FlushesOff() { core::SetAtomicWriteSyncForTest([](int) { return 0; }); }
void FlushesOn() { core::SetAtomicWriteSyncForTest(nullptr); }

void BM_FsyncFloor(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-fsync-floor-" + core::RandomString(6));
  fs::create_directories(dir);
  const std::string data(200, 'x');
  for (auto _ : state) {
    if (!core::AtomicWriteFile(dir / "f.json", data)) std::abort();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// About 5 MB of Markdown: 15,000 paragraphs under a heading every 100.
// 15,000 paragraphs under a heading every 100. Each paragraph is padded until the whole
// text's length is a multiple of 350, so paragraphs run to about 3 KB and the text to
// about 46 MB.
std::string MarkdownOfLongParagraphs() {
  std::string md;
  for (int i = 0; i < 15000; ++i) {
    if (i % 100 == 0) md += "## Section " + std::to_string(i / 100) + "\n\n";
    md += "Paragraph " + std::to_string(i) + ": ";
    while (md.size() % 350 != 0) md += "lorem ipsum dolor sit amet ";
    md += "\n\n";
  }
  return md;
}

// The same 15,000 paragraphs, each padded to about 350 bytes: about 5 MB.
std::string FiveMegabytesOfMarkdown() {
  std::string md;
  for (int i = 0; i < 15000; ++i) {
    if (i % 100 == 0) md += "## Section " + std::to_string(i / 100) + "\n\n";
    const std::size_t start = md.size();
    md += "Paragraph " + std::to_string(i) + ": ";
    while (md.size() - start < 350) md += "lorem ipsum dolor sit amet ";
    md += "\n\n";
  }
  return md;
}

// The index database and its write-ahead log against the whole-document files it
// indexes, in MB.
void ReportIndexSize(benchmark::State& state) {
  double document_bytes = 0;
  std::error_code ec;
  const fs::path db = filesys::DataDir() / "indexes" / "workspace.db";
  state.counters["index_db_mb"] = static_cast<double>(fs::file_size(db, ec)) / 1e6;
  state.counters["index_log_mb"] = static_cast<double>(fs::file_size(db.string() + "-wal", ec)) / 1e6;
  for (const filesys::DocumentSummary& s : filesys::ListAllDocuments()) {
    document_bytes += static_cast<double>(fs::file_size(filesys::GetDocumentPath(s.ID), ec));
  }
  state.counters["documents_mb"] = document_bytes / 1e6;
}

void ImportWithCreate(benchmark::State& state, const std::string& markdown) {
  const std::string body = core::EncodeJSON(core::Json{{"markdown", markdown}, {"title", "Big"}});
  state.counters["markdown_mb"] = static_cast<double>(markdown.size()) / 1e6;
  Workspace w;
  FlushesOn();
  double import_s = 0, create_s = 0;
  uint64_t syncs = 0;
  for (auto _ : state) {
    const uint64_t before = core::AtomicWriteSyncCount();
    const auto start = Clock::now();
    auto import = std::async(std::launch::async, [&] { return w.Post("/api/import/markdown", body).status; });
    // The create goes out while the import is busy writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto sent = Clock::now();
    if (w.Post("/api/documents", R"({"title":"Meanwhile"})").status != 200) std::abort();
    create_s = std::max(create_s, SecondsSince(sent));
    if (import.get() != 200) std::abort();
    import_s = std::max(import_s, SecondsSince(start));
    syncs = core::AtomicWriteSyncCount() - before;
  }
  state.counters["import_s"] = import_s;
  state.counters["create_during_import_s"] = create_s;
  state.counters["fsyncs"] = static_cast<double>(syncs);
  ReportIndexSize(state);
}
void BM_MarkdownImportWithCreate(benchmark::State& state) { ImportWithCreate(state, MarkdownOfLongParagraphs()); }
BENCHMARK(BM_MarkdownImportWithCreate)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_FiveMegabyteImportWithCreate(benchmark::State& state) { ImportWithCreate(state, FiveMegabytesOfMarkdown()); }
BENCHMARK(BM_FiveMegabyteImportWithCreate)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Stores `docs` documents of `blocks` blocks, each block made by fill(document, block, b),
// with flushes off and the index left out (what is measured reads the files).
template <class Fill>
void StoreDocuments(int docs, int blocks, Fill fill) {
  FlushesOff();
  filesys::SetDocumentIndexHooks(nullptr, nullptr);
  for (int d = 0; d < docs; ++d) {
    model::Block doc;
    doc.ID = core::GenerateID();
    doc.Type = "doc";
    doc.Properties = model::Properties{{"title", "Document " + std::to_string(d)}};
    for (int i = 0; i < blocks; ++i) {
      model::Block b;
      b.ID = core::GenerateID();
      fill(d, i, b);
      doc.Children.push_back(std::move(b));
    }
    if (!filesys::WriteDocumentWithoutHistory(doc)) std::abort();
  }
}

// 10,000 documents of 50 blocks (about 17 KB each in the backup), backed up and restored unchanged.
void BM_RestoreUnchangedBackup(benchmark::State& state) {
  Workspace w;
  StoreDocuments(10000, 50, [](int d, int i, model::Block& p) {
    p.Type = "paragraph";
    p.Content = model::TextContent("paragraph " + std::to_string(i) + " of document " + std::to_string(d) +
                                   std::string(200, 'x'));
  });
  auto backup = tarnwick::testing::Send("127.0.0.1", w.server->port(), {"GET", "/api/backup/json"},
                                        std::chrono::seconds(600));
  auto parsed = core::ParseJSON(backup.body);
  if (backup.status != 200 || !parsed) std::abort();
  const std::string body = core::EncodeJSON(core::Json{{"backup", (*parsed)["backup"]}});
  *parsed = nullptr;
  state.counters["backup_mb"] = static_cast<double>(body.size()) / 1e6;
  FlushesOn();
  double restore_s = 0;
  uint64_t syncs = 0;
  for (auto _ : state) {
    filesys::DocumentCache().Clear();
    const uint64_t before = core::AtomicWriteSyncCount();
    const auto start = Clock::now();
    auto r = w.Post("/api/backup/json", body);
    if (r.status != 200) {
      std::fprintf(stderr, "restore answered %d: %.300s\n", r.status, r.body.c_str());
      std::abort();
    }
    restore_s = std::max(restore_s, SecondsSince(start));
    syncs = core::AtomicWriteSyncCount() - before;
  }
  state.counters["restore_s"] = restore_s;
  state.counters["fsyncs"] = static_cast<double>(syncs);
}
BENCHMARK(BM_RestoreUnchangedBackup)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// A manifest of 50,000 entries, as a workspace that has been used for years holds.
void WriteLargeManifest() {
  filesys::AssetManifest m;
  m.Assets.emplace();
  for (int i = 0; i < 50000; ++i) {
    m.Assets->push_back({"20240101000000-asset" + std::to_string(i) + "-photo.png", 123456,
                         std::vector<std::string>{"20240101000000-doc" + std::to_string(i % 5000)}});
  }
  if (!filesys::SaveManifest(m)) std::abort();
}

void ReportPercentiles(benchmark::State& state, std::vector<double> ms) {
  std::ranges::sort(ms);
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

std::string UploadBody() {
  return core::EncodeJSON(
      core::Json{{"data", core::Base64Encode(std::string(2000, 'p'))}, {"name", "a.png"}, {"docId", "doc-1"}});
}

// One upload with a document id per iteration; its answer times.
void TimeUploads(benchmark::State& state, Workspace& w) {
  const std::string body = UploadBody();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (w.Post("/api/assets/upload", body).status != 200) std::abort();
    ms.push_back(SecondsSince(start) * 1e3);
  }
  ReportPercentiles(state, ms);
}

void BM_AssetUploadAt50kEntries(benchmark::State& state) {
  Workspace w;
  WriteLargeManifest();
  FlushesOn();
  TimeUploads(state, w);
}
BENCHMARK(BM_AssetUploadAt50kEntries)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The same uploads while manifest rebuilds run one after another beside them.
void BM_AssetUploadDuringRebuild(benchmark::State& state) {
  Workspace w;
  StoreDocuments(2000, 20, [](int d, int i, model::Block& p) {
    p.Type = "image";
    p.Properties = model::Properties{
        {"image_src", "/api/assets/20240101000000-asset" + std::to_string(d * 20 + i) + "-photo.png"}};
  });
  WriteLargeManifest();
  FlushesOn();
  std::atomic<bool> stop{false};
  int rebuilds = 0;
  std::thread rebuilder([&] {
    while (!stop) {
      if (w.Post("/api/assets/rebuild", "{}").status != 200) std::abort();
      ++rebuilds;
    }
  });
  TimeUploads(state, w);
  stop = true;
  rebuilder.join();
  state.counters["rebuilds"] = rebuilds;
}
BENCHMARK(BM_AssetUploadDuringRebuild)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
