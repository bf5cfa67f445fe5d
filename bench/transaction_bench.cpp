// A one-paragraph update in documents of 100, 1,000 and 10,000 blocks:
// - Worker: in process through EnqueueTransactionWithContext (queue, worker, per-block
//   store, history and index hooks as far as they are installed at start-up);
// - HTTP: POST /api/transactions over loopback keep-alive connections, 1 or 8 clients,
//   each client on a document of its own (on one shared document the clients would mostly
//   answer each other with revision conflicts).
// - WorkerStructural: an insert and a delete, or a move, through the worker, in documents
//   of 100 and 10,000 blocks.
// Both run with real fsyncs (fsync:1) and without (fsync:0), which shows the worker's own
// CPU work. The workspace around them holds TARNWICK_BENCH_WORKSPACE_DOCS (default 10,000)
// more small documents, written to disk by the store before the server starts, so the
// figures are those of a large workspace; TARNWICK_BENCH_HISTORY_FULL=1 turns the
// history's kept newest content off. BM_FsyncFloor is one atomic write of a 1 KiB
// file with its fsyncs: the least any durable save can cost on this machine. Counters: fsyncs per transaction, p50 and p99 latency in milliseconds; the
// rate is items_per_second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "api/shell/routes.h"
#include "core/atomic_write.h"
#include "core/context.h"
#include "core/json.h"
#include "filesys/data_dir.h"
#include "filesys/history/resource_history.h"
#include "filesys/json_store.h"
#include "http/server.h"
#include "index/workspace_index.h"
#include "model/block.h"
#include "model/block_tree.h"
#include "model/transaction.h"
#include "transaction/worker.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 8;

// A document of `blocks` blocks: top-level sections of 9 paragraphs each, so the edited
// paragraph has an ancestor besides the document.
model::Block MakeDocument(const std::string& id, int blocks) {
  model::Block doc;
  doc.ID = id;
  doc.Type = "doc";
  doc.Properties = {{"title", id}};
  for (int made = 0; made < blocks;) {
    model::Block section;
    section.ID = fmt::format("{}-s{}", id, made);
    section.Type = "heading";
    section.Content = model::TextContent("section");
    section.Properties = model::EmptyProperties();
    ++made;
    for (int k = 0; k < 9 && made < blocks; ++k, ++made) {
      model::Block p;
      p.ID = fmt::format("{}-p{}", id, made);
      p.Type = "paragraph";
      p.Content = model::TextContent(fmt::format("paragraph {} of the benchmark document", made));
      p.Properties = model::EmptyProperties();
      section.Children.push_back(std::move(p));
    }
    doc.Children.push_back(std::move(section));
  }
  return doc;
}

// The data directory with kMaxClients documents of each size, made once per process.
struct Workspace {
  fs::path dir;
  std::map<int, std::vector<std::string>> docs;  // size -> ids
  std::map<std::string, std::string> target;     // doc id -> edited paragraph
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  uint16_t port = 0;
};

Workspace& TheWorkspace() {
  static Workspace* ws = [] {
    auto* w = new Workspace;
    w->dir = fs::temp_directory_path() / fmt::format("tarnwick-tx-bench-{}", ::getpid());
    fs::remove_all(w->dir);
    fs::create_directories(w->dir);
    filesys::SetDataDirForTest(w->dir);
    filesys::InitDataDir();
    (void)index::InitIndex();  // as start-up does, so its document hooks run when it has them
    core::SetAtomicWriteSyncForTest([](int) { return 0; });  // setup only
    for (int size : {100, 1000, 10000}) {
      for (int c = 0; c < kMaxClients; ++c) {
        const std::string id = fmt::format("bench{}c{}", size, c);
        model::Block doc = MakeDocument(id, size);
        if (auto st = filesys::WriteDocument(doc); !st) {
          fmt::print(stderr, "setup: {}\n", st.error().message);
          std::exit(1);
        }
        w->docs[size].push_back(id);
        // A paragraph in the middle of the document.
        w->target[id] = fmt::format("{}-p{}", id, size / 2 + (size / 2 % 10 == 0 ? 1 : 0));
      }
    }
    // The history's full computation (the chain rebuilt and the note re-parsed on every
    // save), for a figure of what the kept newest content saves in the same run.
    if (const char* full = std::getenv("TARNWICK_BENCH_HISTORY_FULL"); full && *full == '1') {
      filesys::SetHistoryFastPathForTest(false);
    }
    const char* filler_env = std::getenv("TARNWICK_BENCH_WORKSPACE_DOCS");
    const int filler = filler_env ? std::atoi(filler_env) : 10000;
    const auto filler_start = Clock::now();
    for (int i = 0; i < filler; ++i) {
      model::Block doc = MakeDocument(fmt::format("filler{}", i), 4);
      if (auto st = filesys::WriteDocument(doc); !st) {
        fmt::print(stderr, "setup: {}\n", st.error().message);
        std::exit(1);
      }
    }
    fmt::print(stderr, "workspace: {} more documents written in {:.1f} s\n", filler,
               std::chrono::duration<double>(Clock::now() - filler_start).count());
    core::SetAtomicWriteSyncForTest(nullptr);
    w->router = api::SetupRouter();
    w->server = std::make_unique<http::Server>(*w->router, "127.0.0.1", "0", 2);
    if (auto st = w->server->Listen(); !st) {
      fmt::print(stderr, "listen: {}\n", st.error().message);
      std::exit(1);
    }
    w->port = w->server->Port();
    w->serving = std::thread([w] { (void)w->server->ListenAndServe(); });
    std::atexit([] {
      Workspace& w = TheWorkspace();
      w.server->Shutdown(Clock::now() + std::chrono::seconds(1));
      if (w.serving.joinable()) w.serving.join();
      index::CloseIndex();
      std::error_code ec;
      fs::remove_all(w.dir, ec);
    });
    return w;
  }();
  return *ws;
}

int64_t CurrentRevision(const std::string& doc_id) {
  auto doc = filesys::ReadDocument(doc_id);
  return doc ? doc->Revision : 0;
}

std::string UpdateBody(const std::string& doc_id, const std::string& block_id, int64_t base,
                       uint64_t n) {
  core::Json op = {
      {"opId", fmt::format("bench-{}-{}-{}", doc_id, base, n)},
      {"action", "update"},
      {"id", block_id},
      {"baseRevision", base},
      {"block",
       {{"id", block_id},
        {"type", "paragraph"},
        {"content", core::Json::array({{{"type", "text"}, {"text", fmt::format("edit {}", n)}}})}}}};
  core::Json tx = {{"docId", doc_id}, {"doOperations", core::Json::array({op})}};
  return core::EncodeJSON(tx);
}

// Latencies of all threads of one run, in milliseconds.
struct Latencies {
  std::mutex mu;
  std::vector<double> ms;  // guarded by mu
  void Add(double v) {
    std::lock_guard lock(mu);
    ms.push_back(v);
  }
  void Report(benchmark::State& state) {
    std::lock_guard lock(mu);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    ms.clear();
  }
};

void SetSync(bool real) {
  if (real) {
    core::SetAtomicWriteSyncForTest(nullptr);
  } else {
    core::SetAtomicWriteSyncForTest([](int) { return 0; });
  }
}

// One transaction of `body` through the worker, timed into `lat`; the document's revision
// after it, or none when it failed (the state then carries the error).
std::optional<int64_t> RunWorkerTransaction(benchmark::State& state, const std::string& doc_id,
                                            const std::string& body, Latencies& lat) {
  auto tx = model::TransactionFromJSON(*core::ParseJSON(body));
  const auto t0 = Clock::now();
  model::TransactionResult r =
      transaction::EnqueueTransactionWithContext(core::Context::Background(), std::move(*tx));
  lat.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  if (!r.OK) {
    state.SkipWithError(r.Error.c_str());
    return std::nullopt;
  }
  return r.Revisions[doc_id];
}

// The state's iterations, each one transaction of `body(base revision, number)` on the
// document through the worker, numbered on from `n`; `rev` follows the document. False
// once one failed.
bool RunWorkerTransactions(benchmark::State& state, const std::string& doc_id, uint64_t& n, int64_t& rev,
                           const std::function<std::string(int64_t, uint64_t)>& body, Latencies& lat) {
  for (auto _ : state) {
    auto next = RunWorkerTransaction(state, doc_id, body(rev, n++), lat);
    if (!next) return false;
    rev = *next;
  }
  return true;
}

void BM_WorkerUpdate(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  SetSync(state.range(1) != 0);
  Workspace& ws = TheWorkspace();
  const std::string doc_id = ws.docs[size][0];
  const std::string block_id = ws.target[doc_id];
  int64_t rev = CurrentRevision(doc_id);
  static Latencies lat;
  const uint64_t syncs_before = core::AtomicWriteSyncCount();
  uint64_t n = 0;
  RunWorkerTransactions(state, doc_id, n, rev,
                        [&](int64_t base, uint64_t k) { return UpdateBody(doc_id, block_id, base, k); }, lat);
  state.SetItemsProcessed(state.iterations());
  state.counters["fsyncs_per_tx"] =
      static_cast<double>(core::AtomicWriteSyncCount() - syncs_before) / std::max<int64_t>(1, state.iterations());
  lat.Report(state);
  SetSync(true);
}

// A structural edit through the worker: an insert of a paragraph after the edited one,
// then its delete, alternately (kind 0), or the edited paragraph moved into the next
// section and back (kind 1). The moves and the inserts change a children list, so they
// do not take the path of an edit in place.
std::string StructuralBody(const std::string& doc_id, const std::string& block_id, int kind,
                           int64_t base, uint64_t n) {
  core::Json op = {{"opId", fmt::format("bench-s-{}-{}-{}", doc_id, base, n)}, {"baseRevision", base}};
  const std::string added = block_id + "-added";
  // The edited paragraph's section and the one after it (sections start every ten blocks).
  const int p = std::stoi(block_id.substr(block_id.rfind("-p") + 2));
  const std::string section = fmt::format("{}-s{}", doc_id, p / 10 * 10);
  const std::string next_section = fmt::format("{}-s{}", doc_id, p / 10 * 10 + 10);
  if (kind == 0 && n % 2 == 0) {
    op["action"] = "insert";
    op["id"] = added;
    op["parentID"] = section;
    op["previousID"] = block_id;
    op["block"] = {{"id", added},
                   {"type", "paragraph"},
                   {"content", core::Json::array({{{"type", "text"}, {"text", "added"}}})}};
  } else if (kind == 0) {
    op["action"] = "delete";
    op["id"] = added;
  } else {
    op["action"] = "move";
    op["id"] = block_id;
    op["parentID"] = n % 2 == 0 ? next_section : section;
  }
  core::Json tx = {{"docId", doc_id}, {"doOperations", core::Json::array({op})}};
  return core::EncodeJSON(tx);
}

void BM_WorkerStructural(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  SetSync(state.range(2) != 0);
  Workspace& ws = TheWorkspace();
  const std::string doc_id = ws.docs[size][1];
  const std::string block_id = ws.target[doc_id];
  int64_t rev = CurrentRevision(doc_id);
  static Latencies lat;
  static uint64_t n = 0;  // across runs, so each run starts where the last one left off
  auto body = [&](int64_t base, uint64_t k) { return StructuralBody(doc_id, block_id, kind, base, k); };
  RunWorkerTransactions(state, doc_id, n, rev, body, lat);
  state.SetItemsProcessed(state.iterations());
  lat.Report(state);
  // An odd count leaves the block inserted or moved: put it back for the next run.
  if (n % 2 == 1) {
    Latencies untimed;
    (void)RunWorkerTransaction(state, doc_id, body(rev, n++), untimed);
  }
  SetSync(true);
}

// The worker's own in-memory work without a write: an operation that changes nothing
// (a delete of a block the document does not hold) still reads the document from the
// read cache, copies it, applies the operations and compares the copies.
void BM_WorkerUnchanged(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Workspace& ws = TheWorkspace();
  const std::string doc_id = ws.docs[size][0];
  const int64_t rev = CurrentRevision(doc_id);
  const std::string json = fmt::format(
      R"({{"docId":"{}","baseVersions":{{"{}":"{}"}},"doOperations":[{{"opId":"unchanged-{{}}","action":"delete","id":"absent"}}]}})",
      doc_id, doc_id, rev);
  uint64_t n = 0;
  const uint64_t syncs_before = core::AtomicWriteSyncCount();
  for (auto _ : state) {
    std::string body = json;
    body.replace(body.find("{}"), 2, std::to_string(n++));
    auto tx = model::TransactionFromJSON(*core::ParseJSON(body));
    model::TransactionResult r = transaction::performTransaction(core::Context::Background(), *tx);
    if (!r.OK) {
      state.SkipWithError(r.Error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fsyncs_per_tx"] =
      static_cast<double>(core::AtomicWriteSyncCount() - syncs_before) / std::max<int64_t>(1, state.iterations());
}

// One keep-alive connection speaking just enough HTTP/1.1 for these requests.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { Close(); }
  // The status of the reply, 0 on a transport failure; `body` receives the body.
  int Post(const std::string& target, const std::string& payload, std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Open()) return 0;
      const std::string req = fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          target, port_, payload.size(), payload);
      if (SendAll(req)) {
        if (int status = ReadReply(body); status > 0) return status;
      }
      Close();  // the server closed an idle connection: reconnect once
    }
    return 0;
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    buf_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool SendAll(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int ReadReply(std::string& body) {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const std::string head = buf_.substr(0, head_end);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto p = lower.find("content-length:"); p != std::string::npos) {
      length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    }
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill()) return 0;
    }
    body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    if (lower.find("connection: close") != std::string::npos) Close();
    return status;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

void BM_HTTPUpdate(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Workspace& ws = TheWorkspace();
  static Latencies lat;
  static uint64_t syncs_before;
  if (state.thread_index() == 0) {
    SetSync(state.range(1) != 0);
    syncs_before = core::AtomicWriteSyncCount();
  }
  const std::string doc_id = ws.docs[size][static_cast<std::size_t>(state.thread_index())];
  const std::string block_id = ws.target[doc_id];
  int64_t rev = CurrentRevision(doc_id);
  Connection conn(ws.port);
  std::string body;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string payload = UpdateBody(doc_id, block_id, rev, n++);
    const auto t0 = Clock::now();
    const int status = conn.Post("/api/transactions", payload, body);
    lat.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto j = core::ParseJSON(body);
    if (status != 200 || !j) {
      state.SkipWithError(fmt::format("HTTP {}: {}", status, body).c_str());
      break;
    }
    rev = (*j)["revisions"][doc_id].get<int64_t>();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left its loop here (the loop ends at a barrier of all threads).
    const double total = static_cast<double>(state.iterations()) * state.threads();
    state.counters["fsyncs_per_tx"] =
        static_cast<double>(core::AtomicWriteSyncCount() - syncs_before) / std::max(1.0, total);
    lat.Report(state);
  }
}

void BM_FsyncFloor(benchmark::State& state) {
  Workspace& ws = TheWorkspace();
  SetSync(true);
  const fs::path file = ws.dir / "fsync-floor.json";
  const std::string kib(1024, 'x');
  static Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto st = core::AtomicWriteFile(file, kib, 0644); !st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
    lat.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  lat.Report(state);
}

void SizesAndSync(benchmark::internal::Benchmark* b) {
  b->ArgNames({"blocks", "fsync"});
  for (int fsync : {1, 0}) {
    for (int size : {100, 1000, 10000}) b->Args({size, fsync});
  }
}

}  // namespace

BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerUnchanged)->ArgName("blocks")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerUpdate)->Apply(SizesAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerStructural)
    ->ArgNames({"blocks", "kind", "fsync"})
    ->ArgsProduct({{100, 10000}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HTTPUpdate)
    ->Apply(SizesAndSync)
    ->Threads(1)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
