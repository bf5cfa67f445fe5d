// Engine instances as child processes of our own: the backend executable started again
// in its engine mode. PDFium is not thread-safe and parses files from outside, so each
// instance lives in its own process: three run truly at once, and a document that
// crashes or hangs its engine ends one request with an error, never the backend.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pdfium/engine_channel.h"
#include "pdfium/engine_ops.h"
#include "pdfium/records.h"

namespace tarnwick::pdfium {

// argv[1] of the engine mode; argv[2] is the library path.
inline constexpr std::string_view kEngineModeFlag = "--pdfium-engine";
// The engine mode's whole life; its exit status.
int RunEngineProcess(int argc, char** argv);

// The program started in engine mode: this executable unless a test names another
// (the built backend, since a test program has no engine mode). Empty restores it.
void SetEngineExecutableForTest(const std::filesystem::path& exe);

// A fault the engines act out on every document operation (not on open and close) until
// cleared, for the tests of crash handling: "crash" (the engine aborts), "hang" (it
// never answers) or "quit" (it answers, then ends a second later without reading what
// came meanwhile: it dies while idle); and a delay in milliseconds before each render.
// With `file` set, the kind acts instead on the engine's loading (`at` "open") or closing
// (`at` "close") of that one file, recognised by the engine from the descriptor it reads
// it through, and on nothing else. Empty clears it.
struct EngineFault {
  std::string kind;
  int delay_ms = 0;
  std::filesystem::path file;
  std::string at = "open";
};
void SetEngineFaultForTest(EngineFault fault);

struct EnginePoolSettings {
  int max_instances = 3;
  int max_idle = 3;
  // How long an engine may take over one document operation (a render, the text of a
  // page) before it is stopped.
  std::chrono::milliseconds call_timeout{120000};
  // Loading and closing a document get deadlines of their own, far shorter: the engine
  // reads the file on demand, so a load that takes longer is stuck on a broken or
  // hostile file, and a close only frees memory.
  std::chrono::milliseconds open_timeout{15000};
  std::chrono::milliseconds close_timeout{5000};
};

// The same error, marked with kEngineUnavailableCode.
core::Error EngineUnavailable(const core::Error& e);

// One engine process. One caller at a time; a failed call whose engine died (or was
// killed for not answering) leaves the instance Dead, and every later call fails.
class EngineInstance {
 public:
  ~EngineInstance();
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  static core::Result<std::unique_ptr<EngineInstance>> Start(const std::filesystem::path& exe,
                                                             const std::filesystem::path& library,
                                                             const EnginePoolSettings& settings);

  // Loads the document from the open file (the engine reads it on demand), within the
  // open deadline.
  core::Status OpenDocument(int fd, int64_t size);
  // Within the close deadline.
  core::Status CloseDocument();
  core::Result<PageGeometry> Geometry(int page_index);
  core::Result<std::vector<RawBookmark>> Bookmarks();
  core::Result<CharTable> PageChars(int page_index, int w, int h);
  core::Result<RenderedPage> Render(int page_index, int w, int h);
  // The page's object tree and annotation rectangles (page analysis).
  core::Result<RawPageObjects> PageObjects(int page_index);
  // Checks the page, sizes it for a request width under the pixel cap and draws it,
  // unless the cap lowered the width: then only the size comes back.
  struct SizedRender {
    std::optional<RenderedPage> page;  // absent when the cap lowered the width
    int w = 0, h = 0;                  // the pixel size drawn or to draw
  };
  core::Result<SizedRender> RenderAtWidth(int page_index, int request_width, int64_t cap);

  bool Dead() const { return dead_; }
  // Replies received so far. A failed call whose error has engine::kUnreadCode found the
  // engine ended before it took the request in.
  uint64_t Answers() const { return answers_; }
  // False (and Dead from then on) when the process has ended since the last call, for
  // example killed from outside while idle.
  bool CheckAlive();
  pid_t pid() const { return pid_; }

 private:
  EngineInstance(pid_t pid, int sock, const EnginePoolSettings& s)
      : pid_(pid), sock_(sock), timeout_(s.call_timeout), openTimeout_(s.open_timeout), closeTimeout_(s.close_timeout) {}
  // One request and its reply, waited for at most `timeout`; the reply's payload when it
  // announced one.
  core::Result<core::Json> Call(core::Json req, int fd, std::string* payload, std::chrono::milliseconds timeout);
  core::Result<core::Json> Call(core::Json req, int fd, std::string* payload) {
    return Call(std::move(req), fd, payload, timeout_);
  }
  core::Error Died(const core::Error& how, std::chrono::milliseconds timeout);
  void Kill();

  pid_t pid_;
  int sock_;
  std::chrono::milliseconds timeout_, openTimeout_, closeTimeout_;
  bool dead_ = false;
  uint64_t answers_ = 0;
};

// At most max_instances engines in all, started on demand, idle ones kept for reuse.
class EnginePool {
 public:
  // Fails when the executable or the PDFium library cannot be found.
  static core::Result<std::unique_ptr<EnginePool>> Create(EnginePoolSettings settings);
  ~EnginePool();

  // An instance for exclusive use, waiting at most `timeout` for one to become free.
  // Its failures (none free in time, the pool closed, no engine could start) carry
  // kEngineUnavailableCode: they say nothing about the document.
  core::Result<std::unique_ptr<EngineInstance>> Take(std::chrono::milliseconds timeout);
  // Gives an instance back; a dead one (or any, once closed) is ended.
  void Give(std::unique_ptr<EngineInstance> instance);
  // Ends the idle instances; instances still out are ended when given back.
  core::Status Close();

  int Live() const;

 private:
  EnginePool(EnginePoolSettings s, std::filesystem::path exe, std::filesystem::path lib)
      : settings_(s), exe_(std::move(exe)), library_(std::move(lib)) {}

  const EnginePoolSettings settings_;
  const std::filesystem::path exe_;
  const std::filesystem::path library_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                             // bound to mu_
  std::vector<std::unique_ptr<EngineInstance>> idle_;      // guarded by mu_
  int live_ = 0;                                           // guarded by mu_: started, not ended
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace tarnwick::pdfium
