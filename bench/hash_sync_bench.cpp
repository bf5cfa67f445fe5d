// The content-addressed sync of a workspace of 10,000 documents after 10 of them changed,
// against each real local server (rclone's WebDAV server; s3rver behind the botocore
// signature check the tests use). The workspace is uploaded once before timing; each
// iteration then edits 10 documents and runs a whole upload, and a second device that
// synced before downloads it.
//
// Reports the wall time of the run, "objects_sent" (objects only, without the manifest
// and the pointer) or "objects_fetched", and "requests" to the server. Goal: only the
// changed objects move, and a run takes under 5 s.
//
//   hash_sync_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/json_store.h"
#include "filesys/pdf_state/pdf_state.h"
#include "index/workspace_index.h"
#include "model/block_tree.h"
#include "open_data_dir.h"
#include "package_documents.h"
#include "sync/s3_store.h"
#include "sync/strategy.h"
#include "sync/sync_servers.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using namespace sync::testing;

using bench::kDocuments;
constexpr int kChanged = 10;


struct Devices {
  fs::path root;
  fs::path a, b;
  Devices() {
    std::string tmpl = (fs::temp_directory_path() / "vzq-workspace-hash-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
    a = root / "a";
    b = root / "b";
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
    bench::openDataDir(a);
    bench::writePackageBenchDocuments(kDocuments);
    filesys::DocumentCache().Clear();
    // Timed runs write through the real atomic write, flushes included.
    core::SetAtomicWriteSyncForTest(nullptr);
  }
  ~Devices() {
    index::CloseIndex();
    filesys::SetDataDirForTest({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

filesys::SyncSettings Settings(const std::string& provider, const std::string& url_or_endpoint, const std::string& direction) {
  filesys::SyncSettings s;
  s.Enabled = true;
  s.Provider = provider;
  s.Strategy = "hash";
  s.Direction = direction;
  if (provider == "webdav") {
    s.WebDAV = {url_or_endpoint, "u", "/bench"};
  } else {
    s.S3 = {url_or_endpoint, kS3Region, kS3Bucket, "bench", kS3AccessKey, true};
  }
  return normalizeWorkspaceSyncSettings(s);
}

// Edits the text of one block in each of the first kChanged documents.
void EditDocuments(int round) {
  for (int i = 0; i < kChanged; ++i) {
    auto doc = filesys::ReadDocument("doc-" + std::to_string(100000 + i * (kDocuments / kChanged)));
    if (!doc) continue;
    doc->Children[0].Content = model::TextContent("Edited in round " + std::to_string(round));
    (void)filesys::WriteDocumentWithoutHistory(*doc);
  }
}

template <class MakeStore>
void HashSync(benchmark::State& state, const std::string& provider, const std::string& address, MakeStore make_store) {
  const bool download = state.range(0) == 1;
  Devices devices;
  const auto ctx = core::Context::Background();
  auto store = make_store();
  // Both devices start in step: a uploads everything, b takes it.
  if (auto r = runWorkspaceSync(ctx, *store, Settings(provider, address, "upload")); !r) {
    return state.SkipWithError(("first upload failed: " + r.error().message).c_str());
  }
  bench::openDataDir(devices.b);
  if (auto r = runWorkspaceSync(ctx, *store, Settings(provider, address, "download")); !r) {
    return state.SkipWithError(("first download failed: " + r.error().message).c_str());
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::openDataDir(devices.a);
    EditDocuments(++round);
    if (download) {
      if (auto r = runWorkspaceSync(ctx, *store, Settings(provider, address, "upload")); !r) {
        return state.SkipWithError(r.error().message.c_str());
      }
      bench::openDataDir(devices.b);
    }
    const int64_t before = store->RequestsSent();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = runWorkspaceSync(ctx, *store, Settings(provider, address, download ? "download" : "upload"));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) return state.SkipWithError(r.error().message.c_str());
    state.counters["wall_s"] = secs;
    state.counters["requests"] = static_cast<double>(store->RequestsSent() - before);
    if (download) {
      state.counters["objects_fetched"] = static_cast<double>(r->DownloadedFiles);
    } else {
      state.counters["objects_sent"] = static_cast<double>(r->UploadedFiles - 2);
    }
    state.counters["objects_skipped"] = static_cast<double>(r->SkippedFiles);
  }
}

void BM_HashSyncWebDAV(benchmark::State& state) {
  if (WebDAVServerMissing()) return state.SkipWithError("rclone missing");
  auto server = StartWebDAVServer("u", "p");
  if (!server) return state.SkipWithError("rclone did not start");
  HashSync(state, "webdav", server->URL(), [&] { return std::move(*newWebDAVWorkspaceSyncStore(server->URL(), "u", "/bench", "p")); });
}
BENCHMARK(BM_HashSyncWebDAV)->ArgName("download")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HashSyncS3(benchmark::State& state) {
  if (S3ServerMissing()) return state.SkipWithError("s3rver or botocore missing");
  auto server = StartS3Server();
  if (!server) return state.SkipWithError("s3rver did not start");
  HashSync(state, "s3", server->Endpoint(), [&] {
    return std::move(*newS3WorkspaceSyncStore(kS3Secret, server->Endpoint(), kS3Region, kS3Bucket, "bench", kS3AccessKey, true));
  });
}
BENCHMARK(BM_HashSyncS3)->ArgName("download")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick::sync

BENCHMARK_MAIN();
