// The resource library through the real router and HTTP server on loopback:
// - BM_Upload500MB: POST /api/resources/upload of a 500 MB PDF part, streamed by the
//   client from a 1 MiB buffer. Goal: the process's peak resident size grows by less than
//   32 MB over what it was before the upload (counter "rss_growth_MB"). The stored file's
//   size is checked, and the data directory's disk flushes are real here.
// - BM_ListResources: GET /api/resources over 5,000 catalogue rows, the reply read whole
//   (goal: under 50 ms). BM_ListResourcesCatalogue is the catalogue read alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "filesys/data_dir.h"
#include "http/server.h"
#include "index/connection.h"
#include "index/resources.h"
#include "index/workspace_index.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
int64_t StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

// Lets the peak resident size start again from the current one.
void ResetPeakRSS() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// A served workspace: data directory, index, router, server on a free loopback port.
struct Served {
  fs::path dir;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  explicit Served(const std::string& name) {
    dir = fs::temp_directory_path() / fmt::format("tarnwick-resource-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    filesys::SetDataDirForTest(dir);
    filesys::InitDataDir();
    index::CloseIndex();
    (void)index::InitIndex();
    router = api::SetupRouter();
    server = std::make_unique<http::Server>(*router, "127.0.0.1", "0");
    (void)server->Listen();
    thread = std::thread([this] { (void)server->ListenAndServe(); });
  }
  ~Served() {
    server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    thread.join();
    index::CloseIndex();
    filesys::SetDataDirForTest({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads a "Connection: close" reply to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string Get(uint16_t port, const std::string& target) {
  const int fd = Connect(port);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  return ReadAll(fd);
}

// Uploads `size` bytes as the part "file" named `name`, never holding more than 1 MiB.
std::string Upload(uint16_t port, const std::string& name, uint64_t size) {
  const std::string b = "benchBoundary42";
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  const uint64_t length = head.size() + size + tail.size();
  const int fd = Connect(port);
  const std::string req = fmt::format(
      "POST /api/resources/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      b, length);
  SendAll(fd, req.data(), req.size());
  SendAll(fd, head.data(), head.size());
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  for (uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!SendAll(fd, chunk.data(), n)) break;
    left -= n;
  }
  SendAll(fd, tail.data(), tail.size());
  return ReadAll(fd);
}

void BM_Upload500MB(benchmark::State& state) {
  constexpr uint64_t kSize = 500ull << 20;
  Served served("upload");
  const uint16_t port = served.server->Port();
  // Warm up the paths once, so that what grows is the upload itself.
  (void)Upload(port, "warm.pdf", 64 << 10);
  (void)Get(port, "/api/resources");
  int64_t growth_kb = 0;
  bool ok = true;
  for (auto _ : state) {
    const int64_t before = StatusKB("VmRSS");
    ResetPeakRSS();
    const std::string reply = Upload(port, "large.pdf", kSize);
    growth_kb = StatusKB("VmHWM") - before;
    ok = reply.find("HTTP/1.1 200") == 0 && reply.find(fmt::format("\"size\":{}", kSize)) != std::string::npos;
    if (!ok) state.SkipWithError(reply.substr(0, 300).c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(kSize) / (1 << 20) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  std::printf("upload of 500 MB: peak resident size grew by %.1f MB (goal: under 32 MB)\n",
              static_cast<double>(growth_kb) / 1024.0);
}

// Catalogue rows spread over 50 folders, half PDFs, half slides, written in one
// transaction (the rows CreateResource would write, without its one commit per row).
void Fill(int n) {
  auto lease = index::UseIndex();
  if (!lease) return;
  auto tx = index::WriteTransaction::Begin(*lease);
  for (int i = 0; i < n; ++i) {
    auto q = lease->Prepare(
        "INSERT INTO resources (id, kind, source_kind, name, original_name, file_name, content_type, "
        "size, folder_id, created_at, updated_at) VALUES (?, ?, 'native', ?, ?, ?, ?, ?, ?, ?, ?)");
    const std::string id = fmt::format("20240101000000-r{:06d}", i);
    const std::string name = fmt::format("Document number {}.{}", i, i % 2 ? "pptx" : "pdf");
    const std::string at = fmt::format("2024-01-{:02d}T{:02d}:{:02d}:00+08:00", 1 + i % 28, i / 60 % 24, i % 60);
    q->bind(1, id);
    q->bind(2, i % 2 ? "ppt" : "pdf");
    q->bind(3, name);
    q->bind(4, name);
    q->bind(5, id + "-" + name);
    q->bind(6, i % 2 ? "application/vnd.ms-powerpoint" : "application/pdf");
    q->bind(7, static_cast<int64_t>(1000 + i));
    q->bind(8, fmt::format("folder-{}", i % 50));
    q->bind(9, at);
    q->bind(10, at);
    q->exec();
  }
  if (tx) (void)tx->Commit();
}

void BM_ListResources(benchmark::State& state) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  Served served("list");
  Fill(static_cast<int>(state.range(0)));
  const uint16_t port = served.server->Port();
  (void)Get(port, "/api/resources");  // the once-per-workspace name repair runs here
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = Get(port, "/api/resources");
    if (reply.find("HTTP/1.1 200") != 0) state.SkipWithError("list failed");
    bytes = reply.size();
  }
  state.counters["reply_KB"] = static_cast<double>(bytes) / 1024.0;
  core::SetAtomicWriteSyncForTest(nullptr);
}

void BM_ListResourcesCatalogue(benchmark::State& state) {
  core::SetAtomicWriteSyncForTest([](int) { return 0; });
  Served served("catalogue");
  Fill(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = index::ListResources();
    if (!rows || rows->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
  core::SetAtomicWriteSyncForTest(nullptr);
}

}  // namespace

BENCHMARK(BM_Upload500MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ListResources)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListResourcesCatalogue)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
