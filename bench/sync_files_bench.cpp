// Whole syncs of the strategy "package": a workspace of 10,000 documents and 200 PDFs
// uploaded to each real local server (rclone's WebDAV server; s3rver behind the
// signature-checking proxy the tests use), first to an empty remote, then again with
// nothing changed. Reports each sync's wall time ("first_s", "second_s"), the requests
// it sent ("first_requests", "second_requests"), the second sync's requests per 100
// unchanged files, and the peak resident size of the process ("peak_rss_mb").
//
// Goal: the second sync under 10 s and under 1 request per 100 unchanged files.
//
//   sync_files_bench [--benchmark_filter=WebDAV|S3]
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "cards/deck_store.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "filesys/document_cache.h"
#include "filesys/resource_files.h"
#include "index/resources.h"
#include "index/workspace_index.h"
#include "package_documents.h"
#include "peak_resident.h"
#include "sync/s3_store.h"
#include "sync/strategy.h"
#include "sync/sync_servers.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using namespace sync::testing;

constexpr int kDocuments = 10000;
constexpr int kPDFs = 200;
constexpr std::size_t kPDFBytes = 256 << 10;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";

struct Workspace : bench::PackageBenchDataDir {
  Workspace() : PackageBenchDataDir("sync-files-bench-") {
    bench::writePackageBenchDocuments(kDocuments);
    filesys::DocumentCache().Clear();
    for (int i = 0; i < kPDFs; ++i) {
      const std::string id = "res-" + std::to_string(i);
      bench::addPackageBenchPDF(id, "%PDF-1.4\n" + id + "\n", kPDFBytes);
    }
    core::SetAtomicWriteSyncForTest(nullptr);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

int64_t RequestsSent(workspaceSyncRemoteStore& store) {
  if (auto* dav = dynamic_cast<webDAVWorkspaceSyncStore*>(&store)) return dav->RequestsSent();
  if (auto* s3 = dynamic_cast<s3WorkspaceSyncStore*>(&store)) return s3->RequestsSent();
  return 0;
}

void FirstAndSecondSync(benchmark::State& state, const filesys::SyncSettings& settings, std::string_view secret) {
  workspace();
  double first_s = 0, second_s = 0;
  int64_t first_requests = 0, second_requests = 0, unchanged = 0;
  bench::resetPeakResident();
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      // A store per sync, as the route makes one per request.
      auto store = workspaceSyncStoreFromSettings(settings, secret, secret);
      if (!store) return state.SkipWithError(store.error().message.c_str());
      const auto start = std::chrono::steady_clock::now();
      auto reply = runWorkspaceSync(core::Context::Background(), **store, settings);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!reply) return state.SkipWithError(reply.error().message.c_str());
      (pass == 0 ? first_s : second_s) = s;
      (pass == 0 ? first_requests : second_requests) = RequestsSent(**store);
      if (pass == 1) {
        unchanged = reply->SkippedFiles;
        if (reply->UploadedFiles != 0) state.SkipWithError("the second sync sent files");
      }
    }
    state.SetIterationTime(first_s + second_s);
  }
  state.counters["first_s"] = first_s;
  state.counters["second_s"] = second_s;
  state.counters["first_requests"] = static_cast<double>(first_requests);
  state.counters["second_requests"] = static_cast<double>(second_requests);
  state.counters["unchanged_files"] = static_cast<double>(unchanged);
  state.counters["second_requests_per_100"] = unchanged > 0 ? 100.0 * second_requests / unchanged : 0;
  state.counters["peak_rss_mb"] = bench::peakResidentMB();
}

filesys::SyncSettings Settings(std::string_view provider) {
  filesys::SyncSettings s;
  s.Enabled = true;
  s.Provider = std::string(provider);
  s.Direction = "upload";
  s.MaxConcurrency = 8;
  return s;
}

void BM_WebDAV(benchmark::State& state) {
  if (auto why = WebDAVServerMissing()) return state.SkipWithError(why->c_str());
  auto server = StartWebDAVServer(kUser, kPassword);
  if (!server) return state.SkipWithError("the WebDAV server did not start");
  filesys::SyncSettings s = Settings("webdav");
  s.WebDAV = {server->URL(), kUser, "/bench"};
  FirstAndSecondSync(state, normalizeWorkspaceSyncSettings(s), kPassword);
}
BENCHMARK(BM_WebDAV)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_S3(benchmark::State& state) {
  if (auto why = S3ServerMissing()) return state.SkipWithError(why->c_str());
  auto server = StartS3Server();
  if (!server) return state.SkipWithError("the S3 server did not start");
  filesys::SyncSettings s = Settings("s3");
  s.S3 = {server->Endpoint(), kS3Region, kS3Bucket, "bench", kS3AccessKey, true};
  FirstAndSecondSync(state, normalizeWorkspaceSyncSettings(s), kS3Secret);
}
BENCHMARK(BM_S3)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tarnwick::sync

BENCHMARK_MAIN();
