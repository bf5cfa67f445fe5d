/*
 * Starts engine processes, talks to them over a socket and lends them out from a bounded pool. A
 * caller gets an instance from EnginePool::Take, opens a document, asks for geometry, text,
 * objects or images, and hands the instance back through Give. The requests go through
 * EngineInstance::Call, which sends one message and waits for its one reply; when the channel
 * fails, Died turns the cause into an error and leaves the instance dead, so Give ends it instead
 * of keeping it idle. The pool's mutex guards its idle list and live count, while an instance has
 * no lock and serves one caller at a time.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "core/path.h"
#include "core/process.h"
#include "pdfium/engine_process.h"
#include "pdfium/pdfium_api.h"

extern char** environ;

namespace tarnwick::pdfium {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_test_mu;
fs::path g_engine_exe;   // guarded by g_test_mu
EngineFault g_fault;     // guarded by g_test_mu

// Replies come from a process that parses outside files: a field of the wrong type reads
// as its fallback instead of throwing.
template <class T>
T field(const core::Json& j, const char* key, T fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    // Numbers of another kind convert rather than fall back: 3.7 read as int gives 3, while the
    // string "3" throws and gives the fallback.
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

EngineFault currentFault() {
  std::lock_guard lock(g_test_mu);
  return g_fault;
}

// The test override wins; otherwise the path comes from core::ExecutablePath, as the engine is a
// mode of the backend's own executable.
core::Result<fs::path> engineExecutable() {
  {
    std::lock_guard lock(g_test_mu);
    if (!g_engine_exe.empty()) return g_engine_exe;
  }
  return core::ExecutablePath();
}

}  // namespace

// Keeps the readable text but replaces the outer code, so callers can recognise by code alone that
// no engine could be had.
core::Error EngineUnavailable(const core::Error& e) {
  core::Error marked = core::WrapWithText(e, e.text());
  marked.code = std::string(kEngineUnavailableCode);
  return marked;
}

void SetEngineExecutableForTest(const fs::path& exe) {
  std::lock_guard lock(g_test_mu);
  g_engine_exe = exe;
}

void SetEngineFaultForTest(EngineFault fault) {
  std::lock_guard lock(g_test_mu);
  g_fault = std::move(fault);
}

// Spawns the process with one end of a socket pair as descriptor 3, then waits for its greeting.
// The engine sends that only after loading PDFium, so a returned instance is ready for requests,
// though it has no document yet.
core::Result<std::unique_ptr<EngineInstance>> EngineInstance::Start(const fs::path& exe, const fs::path& library,
                                                                    const EnginePoolSettings& settings) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::Fail(core::SystemError("create pdf engine channel", errno));
  }
  // Above the standard descriptors, so that moving it onto 3 is a real dup2 that drops
  // close-on-exec.
  const int child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  if (child_end < 0) {
    ::close(sv[0]);
    return core::Fail(core::SystemError("create pdf engine channel", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The engine gets no terminal or log of the backend's. These opens can't overwrite child_end,
  // which is 10 or higher.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  // Nothing else of the backend's reaches the engine: a descriptor opened without
  // close-on-exec (a listener, a client connection) must not stay open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  const std::string exe_s = exe.string(), lib_s = library.string();
  std::string flag(kEngineModeFlag);
  char* argv[] = {const_cast<char*>(exe_s.c_str()), flag.data(), const_cast<char*>(lib_s.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe_s.c_str(), &actions, nullptr, argv, environ);
  // The parent's copy of the child end has to go as well: while it stayed open, the engine's exit
  // would not end the channel and Receive would sit out its full timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) {
    ::close(sv[0]);
    return core::Fail(core::FileError("start pdf engine", exe_s, rc));
  }
  // From here the instance owns the pid and the socket, and its destructor stops and reaps the
  // process on the failing returns below.
  std::unique_ptr<EngineInstance> inst(new EngineInstance(pid, sv[0], settings));
  constexpr auto kStartTimeout = 30s;
  auto hello = engine::Receive(inst->sock_, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()));
  if (!hello) return core::Fail(inst->Died(hello.error(), kStartTimeout));
  if (!field(hello->header, "ok", false)) {
    inst->Kill();
    return core::Fail("pdf engine unavailable: " + field(hello->header, "error", std::string("unknown error")));
  }
  return inst;
}

EngineInstance::~EngineInstance() { Kill(); }

bool EngineInstance::CheckAlive() {
  if (dead_) return false;
  int status = 0;
  // A match means the process has ended and is now reaped. pid_ is cleared before Kill because the
  // number may be reused, and the signal could then hit an unrelated process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    Kill();
    return false;
  }
  return true;
}

// Can be called repeatedly: the socket and pid are reset once handled. The wait after SIGKILL
// blocks until the process is reaped, so no zombie stays behind; this is why the pool destroys
// instances outside its lock.
void EngineInstance::Kill() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  dead_ = true;
}

// Turns a channel error into one that says how the engine ended. Each branch runs Kill, so the
// instance is dead afterwards whatever the cause.
core::Error EngineInstance::Died(const core::Error& how, std::chrono::milliseconds timeout) {
  std::string text;
  if (how.Has(engine::kTimeoutCode)) {
    text = fmt::format("pdf engine did not answer within {} s and was stopped", timeout.count() / 1000.0);
    Kill();
  } else if (how.Has(engine::kClosedCode) && pid_ > 0) {
    // The channel closed: the process is ending; give it a moment before forcing it.
    int status = 0;
    pid_t r = 0;
    // Polls up to 100 times, 2 ms apart, so about 200 ms in all. Killing at once would replace the
    // real exit status with our own SIGKILL.
    for (int i = 0; i < 100 && (r = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(2ms);
    if (r == pid_) {
      pid_ = -1;
      // An engine that called abort reads as signal 6 here, while one that returned 1 from main
      // reads as status 1.
      if (WIFSIGNALED(status)) {
        text = fmt::format("pdf engine crashed (signal {}: {})", WTERMSIG(status), strsignal(WTERMSIG(status)));
      } else {
        text = fmt::format("pdf engine exited with status {}", WEXITSTATUS(status));
      }
    } else {
      text = "pdf engine closed its channel";
    }
    Kill();
  } else {
    text = "pdf engine failed: " + how.text();
    Kill();
  }
  if (how.Has(engine::kUnreadCode)) {
    // It ended before it took the request in: whatever ended it, this request did not.
    core::Error e = core::WrapWithText(core::MakeError("request not taken", std::string(engine::kUnreadCode)), text);
    // The outer code matches the other engine failures; kUnreadCode stays in the wrapped error for
    // callers that want to know whether the request was taken.
    e.code = "pdf_engine_failed";
    return e;
  }
  core::Error e = core::MakeError(text, "pdf_engine_failed");
  return e;
}

// Sends one request and returns the reply's header, copying attached data into payload if one is
// given. A channel failure kills the instance, but a reply without ok is an ordinary error and the
// engine stays usable. The descriptor passed in is not closed here, since the engine receives its
// own duplicate.
core::Result<core::Json> EngineInstance::Call(core::Json req, int fd, std::string* payload,
                                              std::chrono::milliseconds timeout) {
  if (dead_) return core::Fail("pdf engine is no longer running", "pdf_engine_failed");
  if (const EngineFault f = currentFault(); f.kind == "crash" || f.kind == "hang" || f.kind == "quit" ||
                                             f.delay_ms > 0) {
    const std::string op = req.value("op", "");
    // A drill tied to a file is sent only with the operation named in f.at, and the engine
    // compares the path itself. Without a file it goes with requests other than open and close,
    // and the delay with render alone: an empty kind and delay_ms 200 adds just delayMs to a
    // render.
    if (!f.file.empty()) {
      if (op == f.at && !f.kind.empty()) {
        req["fault"] = f.kind;
        req["faultFile"] = fs::weakly_canonical(f.file).string();
      }
    } else if (op != "open" && op != "close") {
      if (!f.kind.empty()) req["fault"] = f.kind;
      if (op == "render" && f.delay_ms > 0) req["delayMs"] = f.delay_ms;
    }
  }
  if (auto st = engine::Send(sock_, req, fd); !st) return core::Fail(Died(st.error(), timeout));
  auto reply = engine::Receive(sock_, static_cast<int>(timeout.count()));
  // Replies carry no request number and match by order alone. After a timeout the engine has to
  // go, or its late answer would be taken for the reply to the next request.
  if (!reply) return core::Fail(Died(reply.error(), timeout));
  // Counts replies that arrived, including those that report an error.
  ++answers_;
  // Closes the reply's descriptor on each return below, even when the caller wanted no payload.
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{reply->fd};
  const core::Json& h = reply->header;
  if (!field(h, "ok", false)) return core::Fail(field(h, "error", std::string("pdf engine failed")));
  if (payload) {
    const std::size_t bytes = field(h, "bytes", std::size_t{0});
    if (bytes > 0 && reply->fd < 0) return core::Fail("pdf engine reply lacks its data");
    if (bytes > 0) {
      auto data = engine::ReadSharedFile(reply->fd, bytes);
      if (!data) return core::Fail(data.error());
      *payload = std::move(*data);
    }
  }
  return h;
}

core::Status EngineInstance::OpenDocument(int fd, int64_t size) {
  auto r = Call({{"op", "open"}, {"size", size}}, fd, nullptr, openTimeout_);
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status EngineInstance::CloseDocument() {
  auto r = Call({{"op", "close"}}, -1, nullptr, closeTimeout_);
  if (!r) return core::Fail(r.error());
  return {};
}

// An index outside the document is no error: the engine still reports the page count and leaves
// width and height at 0, so -1 asks for the count alone.
core::Result<PageGeometry> EngineInstance::Geometry(int page_index) {
  auto r = Call({{"op", "info"}, {"page", page_index}}, -1, nullptr);
  if (!r) return core::Fail(r.error());
  PageGeometry g;
  g.PageCount = field(*r, "pageCount", 0);
  g.Width = field(*r, "width", 0.0);
  g.Height = field(*r, "height", 0.0);
  return g;
}

// Each item is an array of title, page index or null, and level. Items of another shape are
// skipped, and a payload that is not an array gives an empty list rather than an error.
core::Result<std::vector<RawBookmark>> EngineInstance::Bookmarks() {
  std::string payload;
  auto r = Call({{"op", "outline"}}, -1, &payload);
  if (!r) return core::Fail(r.error());
  std::vector<RawBookmark> out;
  auto items = core::Json::parse(payload, nullptr, false);
  if (!items.is_array()) return out;
  for (const auto& it : items) {
    if (!it.is_array() || it.size() != 3) continue;
    RawBookmark b;
    b.Title = it[0].is_string() ? it[0].get<std::string>() : std::string();
    if (it[1].is_number_integer()) b.PageIndex = it[1].get<int>();
    b.Level = it[2].is_number_integer() ? it[2].get<int>() : 1;
    out.push_back(std::move(b));
  }
  return out;
}

// The payload holds count CharWire records followed directly by the font names. With 120-byte
// records, 3 characters fill 360 bytes, and a payload of 400 leaves 40 for names. Both processes
// must agree on the layout of CharWire, as the records are copied raw.
core::Result<CharTable> EngineInstance::PageChars(int page_index, int w, int h) {
  std::string payload;
  auto r = Call({{"op", "text"}, {"page", page_index}, {"w", w}, {"h", h}}, -1, &payload);
  if (!r) return core::Fail(r.error());
  CharTable t;
  t.ratio = field(*r, "ratio", 0.0);
  const std::size_t count = field(*r, "count", std::size_t{0});
  const std::size_t table = count * sizeof(engine::CharWire);
  if (payload.size() < table) return core::Fail("pdf engine sent a short character table");
  t.chars.resize(count);
  if (count) std::memcpy(t.chars.data(), payload.data(), table);
  t.font_names = payload.substr(table);
  for (const auto& c : t.chars) {
    // Widened before adding, because two 32-bit values could wrap to a small sum. With 40 bytes of
    // names, offset 30 and length 10 pass, but length 11 fails.
    if (static_cast<std::size_t>(c.font_offset) + c.font_length > t.font_names.size()) {
      return core::Fail("pdf engine sent a bad character table");
    }
  }
  return t;
}

namespace {

core::Result<RenderedPage> renderedFrom(const core::Json& r, std::string bytes) {
  RenderedPage page;
  page.Bytes = std::move(bytes);
  page.ContentType = field(r, "contentType", std::string());
  page.Width = field(r, "width", 0);
  page.Height = field(r, "height", 0);
  page.PointToPixelRatio = field(r, "ratio", 0.0);
  if (page.Bytes.empty() || page.ContentType.empty()) return core::Fail("pdf engine sent an empty page image");
  return page;
}

}  // namespace

// Has two successful outcomes. If the cap lowered the width, only w and h are filled and page
// stays empty, so the caller can look for a cached image and otherwise call Render with that size.
// If not, page holds the image and h is 0, as the engine sends it only with a capped reply.
core::Result<EngineInstance::SizedRender> EngineInstance::RenderAtWidth(int page_index, int request_width,
                                                                        int64_t cap) {
  std::string bytes;
  auto r = Call({{"op", "render"}, {"page", page_index}, {"requestWidth", request_width}, {"cap", cap},
                 {"stopIfCapped", true}},
                -1, &bytes);
  if (!r) return core::Fail(r.error());
  SizedRender out;
  out.w = field(*r, "w", 0);
  out.h = field(*r, "h", 0);
  if (field(*r, "capped", false)) return out;
  auto page = renderedFrom(*r, std::move(bytes));
  if (!page) return core::Fail(page.error());
  out.page = std::move(*page);
  return out;
}

// Sends no requestWidth, so the engine draws at exactly w by h without applying the cap.
core::Result<RenderedPage> EngineInstance::Render(int page_index, int w, int h) {
  std::string bytes;
  auto r = Call({{"op", "render"}, {"page", page_index}, {"w", w}, {"h", h}}, -1, &bytes);
  if (!r) return core::Fail(r.error());
  return renderedFrom(*r, std::move(bytes));
}

core::Result<RawPageObjects> EngineInstance::PageObjects(int page_index) {
  std::string payload;
  auto r = Call({{"op", "objects"}, {"page", page_index}}, -1, &payload);
  if (!r) return core::Fail(r.error());
  return DecodePageObjects(payload);
}

// ---- the pool ----

core::Result<std::unique_ptr<EnginePool>> EnginePool::Create(EnginePoolSettings settings) {
  auto exe = engineExecutable();
  if (!exe) return core::Fail(core::Wrap(exe.error(), "find pdf engine executable"));
  auto lib = PdfiumLibraryPath();
  if (!lib) return core::Fail(lib.error());
  return std::unique_ptr<EnginePool>(new EnginePool(settings, std::move(*exe), std::move(*lib)));
}

EnginePool::~EnginePool() { Close(); }

// Prefers the instance returned last, then starts a new one while below max_instances, and
// otherwise waits. The timeout covers only that wait; starting a process has its own limit in
// Start.
core::Result<std::unique_ptr<EngineInstance>> EnginePool::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (closed_) return core::Fail(EngineUnavailable(core::MakeError("pdf engine pool is closed")));
    if (!idle_.empty()) {
      auto inst = std::move(idle_.back());
      idle_.pop_back();
      return inst;
    }
    if (live_ < settings_.max_instances) break;
    // A wait that timed out still checks the state, so an instance or slot freed at the last
    // moment is used instead of reported as a failure.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        live_ >= settings_.max_instances) {
      return core::Fail(EngineUnavailable(core::MakeError("no pdf engine became free in time")));
    }
  }
  ++live_;  // reserved while the process starts, outside the lock
  lock.unlock();
  auto inst = EngineInstance::Start(exe_, library_, settings_);
  if (!inst) {
    lock.lock();
    // Gives the reserved slot back and wakes waiters, who would otherwise wait for a process that
    // never came.
    --live_;
    cv_.notify_all();
    return core::Fail(EngineUnavailable(inst.error()));
  }
  return inst;
}

// Each instance from Take has to come back here, dead ones too, or its slot stays counted in
// live_. With max_idle 2 and two already idle, a third is ended.
void EnginePool::Give(std::unique_ptr<EngineInstance> instance) {
  if (!instance) return;
  std::unique_lock lock(mu_);
  if (instance->Dead() || closed_ || static_cast<int>(idle_.size()) >= settings_.max_idle) {
    --live_;
    lock.unlock();
    instance.reset();  // ends the process outside the lock
    lock.lock();
  } else {
    idle_.push_back(std::move(instance));
  }
  cv_.notify_all();
}

// Safe to repeat, and the destructor calls it too. Instances still on loan stay counted and end
// when they reach Give.
core::Status EnginePool::Close() {
  // Declared outside the locked block so that the processes are ended after the mutex is released.
  std::vector<std::unique_ptr<EngineInstance>> ending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ending.swap(idle_);
    live_ -= static_cast<int>(ending.size());
    cv_.notify_all();
  }
  return {};
}

// Counts idle and lent instances as well as those still starting.
int EnginePool::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace tarnwick::pdfium
