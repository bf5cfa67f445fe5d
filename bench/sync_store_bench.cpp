// Upload and download of many small content-addressed objects through the two remote
// stores, each against its real local server: rclone's WebDAV server, and s3rver both
// behind the botocore signature-checking proxy the tests use and directly (the floor
// the proxy adds to). 8 transfer workers, as a sync batch runs them.
//
//   sync_store_bench [--benchmark_filter=...]   (SYNC_BENCH_OBJECTS overrides 5000)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/hash.h"
#include "core/ids.h"
#include "sync/keys.h"
#include "sync/s3_store.h"
#include "sync/sync_servers.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {
namespace {

using namespace sync::testing;

constexpr int kWorkers = 8;
// Size of each object's file in bytes. MakeObjects fills files to this length and Transfer checks
// every download against it.
constexpr std::size_t kObjectBytes = 20 * 1024;

int ObjectCount() {
  const char* env = std::getenv("SYNC_BENCH_OBJECTS");
  return env ? std::atoi(env) : 5000;
}

struct Objects {
  tarnwick::testing::TempDir dir;
  std::vector<std::pair<std::string, std::filesystem::path>> files;  // key, local file
};

// The first call writes the files and later calls return the same set, so all cases in a run move
// identical objects. Transfer calls this before its timed loop, which keeps file generation out of
// the figures.
Objects& MakeObjects() {
  static Objects* objects = [] {
    auto* o = new Objects;
    const int n = ObjectCount();
    for (int i = 0; i < n; ++i) {
      // Half the object size is asked for because each random byte becomes two hex digits: 10,240
      // bytes give 20,480 characters.
      std::string bytes = core::RandomHex(kObjectBytes / 2);
      const std::string hash = core::SHA256Hex(bytes);
      const auto path = o->dir.path() / (hash + ".bin");
      tarnwick::testing::WriteFile(path, bytes);
      o->files.emplace_back(workspaceSyncObjectKey(hash), path);
    }
    return o;
  }();
  return *objects;
}

// Runs fn(i) for every object on the workers; the failures.
template <class Fn>
int RunAll(std::size_t n, Fn fn) {
  // Shared cursor over the objects. Each worker claims the next index atomically, so no object is
  // handled twice and a slow transfer holds up only its own worker. With 5,000 objects the cursor
  // ends at 5,008, since each of the 8 workers draws one index past the end before stopping.
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) {
        if (!fn(i)) ++failed;
      }
    });
  }
  // The workers hold references to the locals above and to fn, so all must finish before this
  // returns. fn runs on several threads at once and must tolerate that.
  for (auto& t : workers) t.join();
  return failed.load();
}

template <class Store>
void Transfer(benchmark::State& state, Store& store, bool download) {
  Objects& objects = MakeObjects();
  const auto ctx = core::Context::Background();
  const std::size_t n = objects.files.size();
  if (download) {
    // The objects are there from an upload before timing starts.
    RunAll(n, [&](std::size_t i) { return static_cast<bool>(store.Upload(ctx, objects.files[i].first, objects.files[i].second, "")); });
  }
  for (auto _ : state) {
    // The store's request count is cumulative. Taking the difference leaves out the uploads that
    // prepare a download case.
    const int64_t before = store.RequestsSent();
    const auto start = std::chrono::steady_clock::now();
    const int failed = RunAll(n, [&](std::size_t i) {
      if (!download) return static_cast<bool>(store.Upload(ctx, objects.files[i].first, objects.files[i].second, ""));
      auto got = store.Download(ctx, objects.files[i].first);
      if (!got) return false;
      // Each download leaves a local file, about 100 MB over 5,000 objects, so it is deleted at
      // once. The deletion counts towards the measured time.
      std::filesystem::remove(got->Path);
      return got->Size == static_cast<int64_t>(kObjectBytes);
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) state.SkipWithError("transfers failed");
    state.counters["objects_per_s"] = n / secs;
    state.counters["requests_per_object"] = static_cast<double>(store.RequestsSent() - before) / n;
  }
}

void BM_WebDAV(benchmark::State& state) {
  if (WebDAVServerMissing()) return state.SkipWithError("rclone missing");
  auto server = StartWebDAVServer("u", "p");
  if (!server) return state.SkipWithError("rclone did not start");
  auto store = newWebDAVWorkspaceSyncStore(server->URL(), "u", "", "p");
  Transfer(state, **store, state.range(0) == 1);
}
// Real time is reported because the transfers run on worker threads while the benchmark's own
// thread mostly waits in join.
BENCHMARK(BM_WebDAV)->ArgName("download")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_S3(benchmark::State& state) {
  if (S3ServerMissing()) return state.SkipWithError("s3rver or botocore missing");
  auto server = StartS3Server();
  if (!server) return state.SkipWithError("s3rver did not start");
  // The second argument selects the route: {1, 0} downloads through the proxy, {1, 1} straight
  // from s3rver's own port.
  const bool direct = state.range(1) == 1;
  const std::string endpoint = direct ? "http://127.0.0.1:" + std::to_string(server->s3rver_port) : server->Endpoint();
  auto store = newS3WorkspaceSyncStore(kS3Secret, endpoint, kS3Region, kS3Bucket, "bench", kS3AccessKey, false);
  Transfer(state, **store, state.range(0) == 1);
}
BENCHMARK(BM_S3)
    ->ArgNames({"download", "direct"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarnwick::sync

BENCHMARK_MAIN();
