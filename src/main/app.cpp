#include "main/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <vector>

#define BOOST_STACKTRACE_LINK  // symbolised in process by the linked libbacktrace variant
#include <boost/stacktrace.hpp>
#include <fmt/core.h>

#include "api/exchange/export_pdf.h"
#include "api/shell/cors.h"
#include "api/shell/routes.h"
#include "core/stale_temp_files.h"
#include "core/time_format.h"
#include "filesys/data_dir.h"
#include "filesys/note_mindmaps.h"
#include "filesys/history/resource_history.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "cards/card_relations.h"
#include "cards/deck_store.h"
#include "index/workspace_index.h"
#include "main/asr_launcher.h"
#include "observability/logger.h"
#include "pdfium/engine_process.h"
#include "runtimeflags/flags.h"
#include "transaction/worker.h"

#ifndef TARNWICK_BUILD_VERSION
#define TARNWICK_BUILD_VERSION "electron-20260606-031612"
#endif

namespace tarnwick::main {

const char* const kBuildVersion = TARNWICK_BUILD_VERSION;

namespace {

namespace obs = observability;
using obs::Fields;

// The plain process logger: standard error, each line after the local date and time.
void PrintLine(const std::string& text) {
  std::string line = core::FormatLocalLogPrefix(core::Now()) + " " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Signals reach the main loop through a self-pipe: the handler only writes one byte.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signal{0};

void OnSignal(int sig) {
  g_signal.store(sig);
  char b = 1;
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// Steps armed during start-up, run in reverse order on every way out of the sequence.
class ExitSteps {
 public:
  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs every step but the first `keep` ones (the crash path keeps the log open).
  void RunAll(std::size_t keep = 0) {
    while (steps_.size() > keep) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The listener-error queue: room for both listeners' errors, so neither ever blocks.
struct ListenerErrors {
  std::mutex mu;
  std::vector<core::Error> errors;  // guarded by mu
  void Push(core::Error e) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(e));
    char b = 2;
    ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
    (void)ignored;
  }
  std::optional<core::Error> Pop() {
    std::lock_guard lock(mu);
    if (errors.empty()) return std::nullopt;
    core::Error e = errors.front();
    errors.erase(errors.begin());
    return e;
  }
};

void RunListener(const core::Context& boot, http::Server& server, const std::string& addr,
                 const std::string& port, bool clipper, ListenerErrors& errors) {
  obs::Info(boot, "runtime", "server.listen", "start",
            Fields{{"resourceType", "server"}, {"resourceId", port}, {"addr", "http://" + addr}},
            clipper ? "Web Clipper 兼容端口启动中" : "主后端端口启动中");
  PrintLine((clipper ? "Web Clipper compatibility endpoint running on http://"
                     : "Kavrix backend running on http://") +
            addr);
  auto st = server.ListenAndServe();
  if (st || st.error().Has("server_closed")) return;
  Fields fields = obs::FieldsWithError(Fields{{"resourceType", "server"}, {"resourceId", port}, {"success", false}}, st.error());
  if (clipper) {
    obs::Error(boot, "runtime", "server.listen", "finish", fields, "Web Clipper 兼容端口退出");
    PrintLine("Web Clipper compatibility endpoint unavailable: " + st.error().text());
  } else {
    obs::Fatal(boot, "runtime", "server.listen", "finish", fields, "主后端端口启动失败或异常退出");
  }
  errors.Push(st.error());
}

int RunBackendSequence(ExitSteps& exits, const std::chrono::steady_clock::time_point started) {
  const core::Context none = core::Context::Background();
  filesys::InitDataDir();
  if (auto st = obs::Init(obs::Config{"backend", kBuildVersion, filesys::DataDir() / "logs", 0}); !st) {
    PrintLine("Failed to init observability:" + st.error().text());
    return 1;
  }
  exits.Arm([] { (void)obs::Close(); });
  exits.Arm([none] {
    obs::Info(none, "runtime", "process.exit", "finish",
              Fields{{"resourceType", "process"}, {"resourceId", "backend"}}, "后端进程已退出");
  });

  const core::Context boot = obs::ContextWithRequestMeta(
      core::Context::Background(), "sys_boot_" + core::FormatLocalCompact(core::Now()),
      obs::NewSessionID(), "backend", "process.start");
  obs::Info(boot, "runtime", "process.start", "start",
            Fields{{"resourceType", "process"},
                   {"resourceId", "backend"},
                   {"version", kBuildVersion},
                   {"dataDir", filesys::DataDir().string()}},
            "后端进程启动中");

  // The start-up rebuild runs beside the servers, so that a large workspace (or one
  // without an index yet) answers at once; the index status tells the client meanwhile.
  auto rebuilt = [boot, t0 = std::chrono::steady_clock::now()](const core::Status& st) {
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    Fields fields{{"resourceType", "workspace_index"}, {"resourceId", "workspace"}, {"durationMs", took}};
    if (st) {
      obs::Info(boot, "runtime", "workspace_index.rebuild", "finish", fields, "启动时重建索引完成");
    } else if (!st.error().Has(core::kCancelled)) {
      obs::Error(boot, "runtime", "workspace_index.rebuild", "finish", obs::FieldsWithError(fields, st.error()),
                 "启动时重建索引失败");
    }
  };
  // The card relations join every workspace rebuild, the first one at open included.
  cards::RegisterCardRelationRebuild();
  if (auto st = index::OpenIndexInBackground(rebuilt); !st) {
    obs::Fatal(boot, "runtime", "workspace_store.init", "finish",
               obs::FieldsWithError(Fields{{"resourceType", "workspace_store"}, {"resourceId", "workspace"}}, st.error()),
               "初始化工作区存储失败");
    PrintLine("Failed to init workspace store:" + st.error().text());
    std::exit(1);
  }
  exits.Arm([] { index::CloseIndex(); });  // stops the rebuild first
  if (auto st = filesys::CleanupLegacyNoteMindmaps(); !st) {
    obs::Warn(boot, "runtime", "note_mindmap.cleanup", "finish",
              obs::FieldsWithError(Fields{{"resourceType", "note_mindmap"}, {"resourceId", "legacy"}}, st.error()),
              "清理旧笔记思维导图数据失败");
  }
  if (auto st = index::ClearLegacyNoteMindmapRelations(); !st) {
    obs::Warn(boot, "runtime", "note_mindmap.relations_cleanup", "finish",
              obs::FieldsWithError(Fields{{"resourceType", "note_mindmap"}, {"resourceId", "legacy_relations"}}, st.error()),
              "清理旧笔记思维导图关系失败");
  }

  {
    const auto t0 = std::chrono::steady_clock::now();
    auto st = cards::InitCardStore();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    Fields fields{{"resourceType", "card_store"}, {"resourceId", "cards"}, {"durationMs", took}};
    if (!st) {
      obs::Fatal(boot, "runtime", "card_store.init", "finish", obs::FieldsWithError(fields, st.error()), "初始化卡片存储失败");
      PrintLine("Failed to init card store:" + st.error().text());
      std::exit(1);
    }
    obs::Info(boot, "runtime", "card_store.init", "finish", fields, "初始化卡片存储成功");
  }

  // A crash between creating a temporary and renaming it leaves the temporary behind. The
  // walk covers the whole data directory, a good part of a large workspace's start, so it
  // runs beside the servers: it removes only temporaries at least 10 minutes old, which no
  // write in progress owns. Started after the last fatal step (std::exit skips the join),
  // and joined when this function returns, before the log closes.
  std::jthread temp_cleanup([boot] {
    if (const std::size_t n = core::RemoveStaleAtomicWriteTemps(filesys::DataDir()); n > 0) {
      obs::Info(boot, "runtime", "atomic_write.cleanup", "finish",
                Fields{{"resourceType", "data_dir"}, {"resourceId", "tmp"},
                       {"removed", static_cast<int64_t>(n)}},
                "已清理残留的临时文件");
    }
  });

  transaction::StartWorker();
  std::unique_ptr<http::Router> router = api::SetupRouter();

  const std::string host = EnvOr("BACKEND_HOST", "127.0.0.1");
  const std::string port = EnvOr("BACKEND_PORT", "4000");
  // Read as the routes kept off the clipper listener read it.
  const std::string clipper_port = api::ConfiguredClipperPort();
  const std::string addr = http::JoinHostPort(host, port);
  const std::string clipper_addr = http::JoinHostPort(host, clipper_port);

  // Short routes run on the I/O threads themselves. The main listener gets one per two
  // cores (the clipper's traffic is light): the machine is shared with the shell, the
  // front end and this process's own worker and history threads, and loops on every core
  // would be pre-empted under load, which shows as a tail of whole time slices.
  const int io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 16u));
  // The handlers go in before the listeners print their banners: a shell that stops the
  // process as soon as it answers must get the orderly shutdown, not the default action.
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  http::Server main_server(*router, host, port, io_threads);
  http::Server clipper_server(*router, host, clipper_port);
  ListenerErrors listener_errors;
  std::thread clipper_thread([&] { RunListener(boot, clipper_server, clipper_addr, clipper_port, true, listener_errors); });
  std::thread main_thread([&] { RunListener(boot, main_server, addr, port, false, listener_errors); });

  obs::Info(boot, "runtime", "process.start", "finish",
            Fields{{"resourceType", "process"}, {"resourceId", "backend"}, {"success", true}}, "后端进程启动完成");

  if (!runtimeflags::DisablePDF()) api::Services().engine->WarmUp();

  while (true) {
    pollfd pfd{g_signal_pipe[0], POLLIN, 0};
    ::poll(&pfd, 1, 200);
    if (pfd.revents & POLLIN) {
      char buf[16];
      ssize_t ignored = ::read(g_signal_pipe[0], buf, sizeof buf);
      (void)ignored;
    }
    if (auto err = listener_errors.Pop()) {
      obs::Fatal(boot, "runtime", "process.exit", "finish",
                 obs::FieldsWithError(Fields{{"resourceType", "process"}, {"resourceId", "backend"}, {"reason", "server_error"}}, *err),
                 "后端服务异常退出");
      break;
    }
    if (int sig = g_signal.exchange(0)) {
      obs::Warn(boot, "runtime", "process.signal", "finish",
                Fields{{"resourceType", "process"}, {"resourceId", "backend"}, {"signal", SignalName(sig)}, {"reason", "signal_exit"}},
                "收到进程退出信号");
      break;
    }
  }

  // One deadline for both servers: the clipper server gets what the main one left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  main_server.Shutdown(deadline);
  clipper_server.Shutdown(deadline);
  main_thread.join();
  clipper_thread.join();
  // Nothing may run once main returns and the statics go: handlers that outlived the
  // listeners (they were cancelled at the deadline) end first, then the transactions they
  // queued, then the history flush timers (their changes stay staged on disk), then the
  // kept printing browser.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)http::WorkerPool::Shared().Drain(drain_deadline);
  (void)transaction::StopWorker(drain_deadline);
  filesys::StopPendingResourceHistoryFlushTimers();
  api::printBrowser().Shutdown();
  (void)started;
  return 0;
}

}  // namespace

int RunBackend(int argc, char** argv) {
  if (argc > 0 && IsSpeechRecogniserName(argv[0])) return runSherpaASRCore(argc, argv);
  // The PDF engine's own processes are this executable started again in engine mode.
  if (argc > 1 && std::string_view(argv[1]) == pdfium::kEngineModeFlag) return pdfium::RunEngineProcess(argc, argv);

  const auto started = std::chrono::steady_clock::now();
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    return 1;
  }

  ExitSteps exits;
  int status = 0;
  try {
    status = RunBackendSequence(exits, started);
  } catch (...) {
    // Run the armed steps except the log's close, record the crash, close the log, and
    // let the failure end the process abnormally.
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // The first armed step closes the log: it waits until the crash is recorded.
    exits.RunAll(1);
    obs::Fatal(core::Context::Background(), "runtime", "process.crash", "panic",
               Fields{{"reason", "panic"}, {"panic", what}, {"stack", trace.str()}, {"durationMs", took}},
               "后端进程发生未恢复 panic");
    (void)obs::Close();
    throw;
  }
  exits.RunAll();
  return status;
}

}  // namespace tarnwick::main
