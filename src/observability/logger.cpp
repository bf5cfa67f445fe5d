#include "observability/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <vector>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <shared_mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "core/ids.h"
#include "core/path.h"
#include "core/unicode.h"
#include "observability/rotating_writer.h"

namespace tarnwick::observability {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxFileBytes = 50LL * 1024 * 1024;
constexpr std::string_view kDefaultAppName = "tarnwick-backend";

void writeLinesNow(rotatingWriter* file, std::string_view lines);

// Hands lines to one writer thread, so that a logging thread never waits for the disk or
// for other threads writing the same files (every write to a shared file takes its
// position lock): it appends to a buffer and goes on. The writer takes what was
// appended meanwhile, a turn's worth at a time, and writes it out chunk by chunk, each
// chunk in one write per destination. It is woken only when it sleeps, so a busy process
// pays no wake-up per line (see kDoze).
//
// The backlog is a list of fixed-size chunks rather than one growing string: an append
// copies its lines and nothing else, where a string that outgrew its room would copy the
// whole backlog while every other logger waited for the lock. The writer can fall behind
// for a while (the kernel throttling a writer of many dirty pages pauses it for up to a
// fifth of a second) without holding up a logger; only a backlog past kMaxBacklog
// (standard output blocked, a disk slower than the log) makes loggers wait for it, as a
// direct write would. No line is ever dropped.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<rotatingWriter> file)
      : file_(std::move(file)), thread_([this] { Run(); }) {}
  ~LineWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    room_.notify_all();
    thread_.join();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Append(std::string_view lines) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return pending_bytes_ < kMaxBacklog || stop_; });
    if (stop_) {
      // Past the end of the writer (a line racing Close): written here.
      lock.unlock();
      writeLinesNow(file_.get(), lines);
      return;
    }
    if (pending_.empty() || pending_.back().lines.size() + lines.size() > kChunkBytes) {
      pending_.push_back({TakeChunkLocked(lines.size()), 0});
    }
    pending_.back().lines.append(lines);
    pending_.back().upto = ++appended_;
    pending_bytes_ += lines.size();
    const bool wake = sleeping_ || pending_bytes_ >= kEagerBytes;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  // Returns once everything appended before the call has been written.
  void Sync() {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_;
    if (written_ >= target) return;
    ++syncing_;
    wake_.notify_one();
    done_.wait(lock, [&] { return written_ >= target; });
    --syncing_;
  }

  rotatingWriter& file() const { return *file_; }

 private:
  // Lines go out in chunks of this size (a larger append gets a chunk of its own).
  static constexpr std::size_t kChunkBytes = 256u << 10;
  // About a third of a second of the request log at full speed.
  static constexpr std::size_t kMaxBacklog = 64u << 20;
  // Written chunks kept for reuse, so that steady logging allocates nothing; the rest
  // of a burst's chunks are freed.
  static constexpr std::size_t kSpareChunks = 8;
  // A backlog this large is taken at once, without waiting for the doze to end.
  static constexpr std::size_t kEagerBytes = 256u << 10;
  // The most the writer takes in one turn: under a backlog, loggers waiting for room get
  // it a turn at a time rather than only once the whole backlog is written.
  static constexpr std::size_t kTurnBytes = 1u << 20;
  // After a batch the writer waits this long for more lines before it sleeps until woken:
  // under steady logging it then takes a batch per doze, and no logger has to wake it.
  static constexpr std::chrono::milliseconds kDoze{1};

  // An empty chunk with room for at least `bytes`. Expects mu_ held.
  std::string TakeChunkLocked(std::size_t bytes) {
    std::string chunk;
    if (!spare_.empty() && bytes <= kChunkBytes) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    } else {
      chunk.reserve(std::max(bytes, kChunkBytes));
    }
    return chunk;
  }

  void Run() {
    std::vector<Chunk> batch;
    std::vector<std::string> unused;
    std::unique_lock lock(mu_);
    while (true) {
      if (pending_.empty()) {
        if (stop_) return;
        sleeping_ = true;
        wake_.wait(lock, [this] { return !pending_.empty() || stop_; });
        sleeping_ = false;
        continue;
      }
      // The oldest chunks, up to a turn's worth (at least one).
      std::size_t taken = 0;
      while (!pending_.empty() && (batch.empty() || taken + pending_.front().lines.size() <= kTurnBytes)) {
        taken += pending_.front().lines.size();
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      pending_bytes_ -= taken;
      const uint64_t upto = batch.back().upto;
      lock.unlock();
      room_.notify_all();
      for (const Chunk& chunk : batch) writeLinesNow(file_.get(), chunk.lines);
      lock.lock();
      written_ = upto;
      for (Chunk& chunk : batch) {
        chunk.lines.clear();
        if (spare_.size() < kSpareChunks && chunk.lines.capacity() <= kChunkBytes) {
          spare_.push_back(std::move(chunk.lines));
        } else {
          unused.push_back(std::move(chunk.lines));
        }
      }
      batch.clear();
      done_.notify_all();
      if (!unused.empty()) {
        // Freed without the lock: a large block goes back to the system.
        lock.unlock();
        unused.clear();
        lock.lock();
      }
      if (pending_.empty() && !stop_) {
        wake_.wait_for(lock, kDoze, [this] {
          return stop_ || syncing_ > 0 || pending_bytes_ >= kEagerBytes;
        });
      }
    }
  }

  const std::shared_ptr<rotatingWriter> file_;
  std::mutex mu_;
  std::condition_variable wake_;   // lines arrived, or stop
  std::condition_variable done_;   // a batch was written
  std::condition_variable room_;   // the backlog shrank
  struct Chunk {
    std::string lines;  // whole lines
    uint64_t upto;      // the appends written once this chunk is
  };
  std::deque<Chunk> pending_;      // guarded by mu_: oldest first
  std::size_t pending_bytes_ = 0;  // guarded by mu_: bytes in pending_
  std::vector<std::string> spare_;  // guarded by mu_: written chunks, empty, for reuse
  uint64_t appended_ = 0;          // guarded by mu_: appends so far
  uint64_t written_ = 0;           // guarded by mu_: appends written so far
  bool sleeping_ = false;          // guarded by mu_: asleep until woken
  int syncing_ = 0;                // guarded by mu_: callers waiting in Sync
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;             // last: starts once the rest is ready
};

// Where lines go once Init has run: standard output, then the file, through the writer.
struct Output {
  std::unique_ptr<LineWriter> writer;
  std::string version;  // of the Config it was made for
};

// g_mu guards g_output. Log holds it shared only to read it, so encoding and writing run
// outside it and threads logging at once never wait for each other; Init and Close hold
// it exclusively for their whole run.
std::shared_mutex g_mu;
std::shared_ptr<const Output> g_output;

// g_clock_mu guards g_clock (replaced by tests only).
std::mutex g_clock_mu;
std::function<core::TimePoint()> g_clock;
// Set while a test clock is installed, so that the real clock needs no lock.
std::atomic<bool> g_clock_set{false};

core::TimePoint loggerNow() {
  if (!g_clock_set.load(std::memory_order_acquire)) return core::Now();
  std::function<core::TimePoint()> clock;
  {
    std::lock_guard lock(g_clock_mu);
    clock = g_clock;
  }
  return clock ? clock() : core::Now();
}

int64_t threadNumber() {
  thread_local const int64_t tid = static_cast<int64_t>(::syscall(SYS_gettid));
  return tid > 0 ? tid : 0;
}

// Standard output may be a pipe whose reader is gone. The write must then fail with
// EPIPE rather than kill the process, so SIGPIPE is blocked for this thread around the
// write and a SIGPIPE the write raised is taken back off the pending set.
void writeStdout(std::string_view data) {
  // When the process ignores SIGPIPE (the backend does), a plain write is enough.
  static const bool sigpipe_ignored = [] {
    struct sigaction sa {};
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  }();
  if (sigpipe_ignored) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    return;
  }
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
  bool was_pending = false;
  if (masked && sigpending(&pending) == 0) was_pending = sigismember(&pending, SIGPIPE) == 1;

  std::size_t off = 0;
  bool got_epipe = false;
  while (off < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      got_epipe = errno == EPIPE;
      break;
    }
    off += static_cast<std::size_t>(n);
  }

  if (masked) {
    if (got_epipe && !was_pending) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
}

// A destination that fails never keeps the lines from the other one.
void writeLinesNow(rotatingWriter* file, std::string_view lines) {
  writeStdout(lines);
  if (file) (void)file->Write(lines);
}

// The lines of this thread's open LineBatch, and where they go (the destinations the
// first of them found).
struct ThreadBatch {
  bool open = false;
  std::string lines;
  std::shared_ptr<const Output> out;
};
thread_local ThreadBatch t_batch;

int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// The fields of one line as views, in byte order of their keys, each key once; a line's
// few fields stay on the stack.
class SortedFields {
 public:
  // A Fields map is in key order already, its keys distinct.
  explicit SortedFields(const Fields& fields) {
    Reserve(fields.size());
    for (const auto& [k, v] : fields) {
      if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
        data_[size_++] = {k, *d};
      } else if (const auto& j = std::get<core::Json>(v); j.is_string()) {
        data_[size_++] = {k, std::string_view(j.get_ref<const std::string&>())};
      } else {
        data_[size_++] = {k, &j};
      }
    }
  }
  // Insertion keeps the first of equal keys, as a map built from an initializer does.
  explicit SortedFields(std::span<const FieldView> fields) {
    Reserve(fields.size());
    for (const FieldView& f : fields) {
      std::size_t i = size_;
      while (i > 0 && f.key < data_[i - 1].key) --i;
      if (i > 0 && data_[i - 1].key == f.key) continue;
      for (std::size_t j = size_; j > i; --j) data_[j] = data_[j - 1];
      data_[i] = f;
      ++size_;
    }
  }
  SortedFields(const SortedFields&) = delete;
  SortedFields& operator=(const SortedFields&) = delete;

  std::span<const FieldView> get() const { return {data_, size_}; }

 private:
  void Reserve(std::size_t n) {
    if (n > local_.size()) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }

  std::array<FieldView, 16> local_;
  std::vector<FieldView> heap_;
  FieldView* data_ = local_.data();
  std::size_t size_ = 0;
};

// The text of a lifted text field: non-empty text only.
std::string_view liftedText(const FieldView::Value& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) return *s;
  if (const auto* j = std::get_if<const core::Json*>(&v); j && (*j)->is_string()) {
    return (*j)->get_ref<const std::string&>();
  }
  return {};
}

// "durationMs" in whole milliseconds (0 when unusable).
int64_t liftedDuration(const FieldView::Value& v) {
  if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  }
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* jp = std::get_if<const core::Json*>(&v)) {
    const core::Json& j = **jp;
    if (j.is_number_integer()) {
      return j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>()) : j.get<int64_t>();
    }
    if (j.is_number_float()) return truncateToInt64(j.get<double>());
  }
  return 0;
}

std::optional<bool> booleanOf(const FieldView::Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* j = std::get_if<const core::Json*>(&v); j && (*j)->is_boolean()) {
    return (*j)->get<bool>();
  }
  return std::nullopt;
}

// "success" (when boolean), "resourceType", "resourceId", "reason" and "durationMs" go up
// to the line's own keys; the rest stay in "meta".
bool isLifted(const FieldView& f) {
  if (f.key == "success") return booleanOf(f.value).has_value();
  return f.key == "resourceType" || f.key == "resourceId" || f.key == "reason" ||
         f.key == "durationMs";
}

template <class T>
void appendNumber(std::string& out, T n) {
  fmt::format_to(std::back_inserter(out), "{}", n);
}

void appendKey(std::string& out, std::string_view key) {
  out += ',';
  core::AppendJSONString(out, key);
  out += ':';
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  core::AppendJSONString(out, value);
}

void appendTextIfSet(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendText(out, key, value);
}

// Written by plain formatting so that it cannot fail the way the event did.
std::string fallbackLine(core::TimePoint ts, std::string_view error_text) {
  std::string out = "{\"ts\":";
  core::AppendJSONString(out, core::FormatRFC3339Nano(ts));
  out += ",\"level\":\"error\",\"module\":\"runtime\",\"action\":\"logger.encode\","
         "\"message\":\"failed to encode log event\",\"meta\":{\"error\":";
  core::AppendJSONString(out, error_text);
  out += "}}";
  return out;
}

}  // namespace

Fields CloneFields(const Fields* fields) {
  if (fields == nullptr) return {};
  return *fields;
}

Fields FieldsWithError(const Fields& fields, const core::Error* err) {
  Fields out = CloneFields(&fields);
  if (err != nullptr) {
    out["error"] = core::Json(err->text());
    // The error's text names a file only by its place in the data directory.
    if (const auto* p = core::FindDetail<core::ErrorPath>(*err); p != nullptr && !out.contains("path")) {
      out["path"] = core::Json(p->path);
    }
  }
  return out;
}

std::string sanitizeLogPrefix(std::string_view app_name) {
  std::string s = core::TrimLower(app_name);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len = 1;
    char32_t c = core::DecodeRune(s, pos, &len);
    if (len == 0) len = 1;
    if (c == U'_' || c == U'.' || core::IsSpace(c)) {
      out += '-';
    } else {
      out.append(s, pos, len);
    }
    pos += len;
  }
  return out.empty() ? "app" : out;
}

namespace {

// Appends the line (without its line feed) to `out`; `fields` sorted and distinct.
void appendEvent(std::string& out, const core::Context& ctx, core::TimePoint ts,
                 std::string_view level, std::string_view module, std::string_view action,
                 std::span<const FieldView> fields, std::string_view stage,
                 std::string_view message, std::string_view version) {
  const std::size_t start = out.size();
  // The levels the code passes are already trimmed and lower-case.
  const bool plain = !level.empty() && std::all_of(level.begin(), level.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
  std::string lowered;
  if (!plain) lowered = core::TrimLower(level);
  const std::string_view lvl = plain ? level : std::string_view(lowered);

  // "success": a boolean field wins; otherwise the level decides.
  std::optional<bool> success;
  std::string_view resource_type, resource_id, reason;
  int64_t duration_ms = 0;
  bool has_meta = false;
  for (const FieldView& f : fields) {
    if (f.key == "success") {
      success = booleanOf(f.value);
      if (!success) has_meta = true;
    } else if (f.key == "resourceType") {
      resource_type = liftedText(f.value);
    } else if (f.key == "resourceId") {
      resource_id = liftedText(f.value);
    } else if (f.key == "reason") {
      reason = liftedText(f.value);
    } else if (f.key == "durationMs") {
      duration_ms = liftedDuration(f.value);
    } else {
      has_meta = true;
    }
  }
  if (!success) {
    if (lvl == "info" || lvl == "warn") {
      success = true;
    } else if (lvl == "error" || lvl == "fatal") {
      success = false;
    }
  }

  const core::RequestMeta& rm = ctx.Meta();
  out += "{\"ts\":";
  core::AppendJSONString(out, core::FormatRFC3339Nano(ts));
  appendText(out, "level", lvl);
  appendTextIfSet(out, "traceId", rm.trace_id);
  appendTextIfSet(out, "sessionId", rm.session_id);
  appendTextIfSet(out, "clientModule", rm.client_module);
  appendTextIfSet(out, "clientAction", rm.client_action);
  appendText(out, "module", module);
  appendText(out, "action", action);
  appendTextIfSet(out, "stage", stage);
  appendTextIfSet(out, "resourceType", resource_type);
  appendTextIfSet(out, "resourceId", resource_id);
  if (duration_ms != 0) {
    appendKey(out, "durationMs");
    appendNumber(out, duration_ms);
  }
  if (success) {
    appendKey(out, "success");
    out += *success ? "true" : "false";
  }
  appendTextIfSet(out, "reason", reason);
  appendText(out, "message", message);
  appendKey(out, "pid");
  static const int64_t pid = static_cast<int64_t>(::getpid());
  appendNumber(out, pid);
  appendKey(out, "goRoutine");
  appendNumber(out, threadNumber());
  appendTextIfSet(out, "version", version);
  if (has_meta) {
    // The fields are sorted, so the meta object has its keys in byte order. Only a Json
    // value can hold something JSON cannot represent (NaN, infinities): the whole line
    // is then the fallback line.
    appendKey(out, "meta");
    out += '{';
    bool first = true;
    for (const FieldView& f : fields) {
      if (isLifted(f)) continue;
      if (!first) out += ',';
      first = false;
      core::AppendJSONString(out, f.key);
      out += ':';
      if (const auto* s = std::get_if<std::string_view>(&f.value)) {
        core::AppendJSONString(out, *s);
      } else if (const auto* n = std::get_if<int64_t>(&f.value)) {
        appendNumber(out, *n);
      } else if (const auto* b = std::get_if<bool>(&f.value)) {
        out += *b ? "true" : "false";
      } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&f.value)) {
        appendNumber(out, static_cast<int64_t>(d->count()));
      } else if (const core::Json& j = *std::get<const core::Json*>(f.value); j.is_string()) {
        core::AppendJSONString(out, j.get_ref<const std::string&>());
      } else {
        auto encoded = core::TryEncodeJSON(j);
        if (!encoded) {
          out.resize(start);
          out += fallbackLine(ts, encoded.error().text());
          return;
        }
        out += *encoded;
      }
    }
    out += '}';
  }
  out += '}';
}

}  // namespace

std::string EncodeEvent(const core::Context& ctx, core::TimePoint ts, std::string_view level,
                        std::string_view module, std::string_view action, Fields fields,
                        std::string_view stage, std::string_view message,
                        std::string_view version) {
  const SortedFields sorted(fields);
  std::string out;
  appendEvent(out, ctx, ts, level, module, action, sorted.get(), stage, message, version);
  return out;
}

std::string EncodeEventViews(const core::Context& ctx, core::TimePoint ts,
                             std::string_view level, std::string_view module,
                             std::string_view action, std::span<const FieldView> fields,
                             std::string_view stage, std::string_view message,
                             std::string_view version) {
  const SortedFields sorted(fields);
  std::string out;
  appendEvent(out, ctx, ts, level, module, action, sorted.get(), stage, message, version);
  return out;
}

core::Status Init(const Config& config) {
  std::lock_guard lock(g_mu);
  Config cfg = config;
  if (cfg.app_name.empty()) cfg.app_name = kDefaultAppName;
  if (cfg.log_dir.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return core::Fail(core::SystemError("getwd", ec.value()));
    cfg.log_dir = cwd / "data" / "logs";
  }
  if (cfg.max_file_bytes <= 0) cfg.max_file_bytes = kDefaultMaxFileBytes;

  // A second Init replaces the first; its file is closed first.
  if (g_output) {
    g_output->writer->Sync();
    (void)g_output->writer->file().Close();
  }
  g_output.reset();

  auto writer = rotatingWriter::Create(cfg.log_dir, sanitizeLogPrefix(cfg.app_name),
                                       cfg.max_file_bytes, loggerNow);
  if (!writer) return core::Fail(writer.error());
  auto out = std::make_shared<Output>();
  out->writer = std::make_unique<LineWriter>(std::shared_ptr<rotatingWriter>(std::move(*writer)));
  out->version = cfg.version;
  g_output = std::move(out);
  return {};
}

void Flush() {
  std::shared_ptr<const Output> out;
  {
    std::shared_lock lock(g_mu);
    out = g_output;
  }
  if (out) out->writer->Sync();
}

core::Status Close() {
  std::lock_guard lock(g_mu);
  std::shared_ptr<const Output> out = std::move(g_output);
  g_output.reset();
  if (!out) return {};
  out->writer->Sync();
  return out->writer->file().Close();
}

namespace {

void logSorted(const core::Context& ctx, std::string_view level, std::string_view module,
               std::string_view action, std::span<const FieldView> fields,
               std::string_view stage, std::string_view message) {
  const bool fatal = level == "fatal";
  const bool batched = t_batch.open && !fatal;
  // A batch holds the destinations already: the line needs no reference of its own.
  std::shared_ptr<const Output> out;
  const Output* dest = nullptr;
  {
    std::shared_lock lock(g_mu);
    dest = g_output.get();
    if (dest == nullptr) return;
    if (!batched || t_batch.out.get() != dest) out = g_output;
  }
  if (batched) {
    appendEvent(t_batch.lines, ctx, loggerNow(), level, module, action, fields, stage, message,
                dest->version);
    t_batch.lines += '\n';
    if (!t_batch.out) t_batch.out = std::move(out);
    return;
  }
  std::string line;
  line.reserve(512);
  appendEvent(line, ctx, loggerNow(), level, module, action, fields, stage, message,
              dest->version);
  line += '\n';
  out->writer->Append(line);
  // The process may be about to end: a fatal line is on disk before Log returns.
  if (fatal) out->writer->Sync();
}

}  // namespace

void Log(const core::Context& ctx, std::string_view level, std::string_view module,
         std::string_view action, Fields fields, std::string_view stage,
         std::string_view message) {
  const SortedFields sorted(fields);
  logSorted(ctx, level, module, action, sorted.get(), stage, message);
}

void LogViews(const core::Context& ctx, std::string_view level, std::string_view module,
              std::string_view action, std::span<const FieldView> fields,
              std::string_view stage, std::string_view message) {
  const SortedFields sorted(fields);
  logSorted(ctx, level, module, action, sorted.get(), stage, message);
}

LineBatch::LineBatch() : outermost_(!t_batch.open) { t_batch.open = true; }

LineBatch::~LineBatch() {
  if (!outermost_) return;
  t_batch.open = false;
  std::shared_ptr<const Output> out = std::move(t_batch.out);
  t_batch.out.reset();
  // The buffer keeps its room for the thread's next batch, unless one batch made it large.
  if (out && !t_batch.lines.empty()) out->writer->Append(t_batch.lines);
  t_batch.lines.clear();
  if (t_batch.lines.capacity() > (64u << 10)) std::string().swap(t_batch.lines);
}

void Info(const core::Context& ctx, std::string_view module, std::string_view action,
          std::string_view stage, Fields fields, std::string_view message) {
  Log(ctx, "info", module, action, std::move(fields), stage, message);
}

void Warn(const core::Context& ctx, std::string_view module, std::string_view action,
          std::string_view stage, Fields fields, std::string_view message) {
  Log(ctx, "warn", module, action, std::move(fields), stage, message);
}

void Error(const core::Context& ctx, std::string_view module, std::string_view action,
           std::string_view stage, Fields fields, std::string_view message) {
  Log(ctx, "error", module, action, std::move(fields), stage, message);
}

void Fatal(const core::Context& ctx, std::string_view module, std::string_view action,
           std::string_view stage, Fields fields, std::string_view message) {
  Log(ctx, "fatal", module, action, std::move(fields), stage, message);
}

core::Context ContextWithRequestMeta(const core::Context& ctx, std::string trace_id,
                                     std::string session_id, std::string client_module,
                                     std::string client_action) {
  // Values not given here stay those of the parent context.
  core::RequestMeta meta = ctx.Meta();
  meta.trace_id = trace_id.empty() ? NewTraceID() : std::move(trace_id);
  if (!session_id.empty()) meta.session_id = std::move(session_id);
  if (!client_module.empty()) meta.client_module = std::move(client_module);
  if (!client_action.empty()) meta.client_action = std::move(client_action);
  return ctx.WithMeta(std::move(meta));
}

// Every request makes a trace id: the random bytes come from a small per-thread supply
// that RAND_bytes refills, rather than from a RAND_bytes call each, which takes the
// generator's lock and checks for a fork every time.
std::string randomID() {
  constexpr std::size_t kIDBytes = 8;
  thread_local unsigned char pool[256];
  thread_local std::size_t next = sizeof pool;
  if (next + kIDBytes > sizeof pool) {
    if (!core::RandomBytes(pool, sizeof pool)) return core::RandomHex(kIDBytes);
    next = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kIDBytes * 2, '0');
  for (std::size_t i = 0; i < kIDBytes; ++i) {
    const unsigned char b = pool[next + i];
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  next += kIDBytes;
  return out;
}
std::string NewTraceID() { return "tr_" + randomID(); }
std::string NewSessionID() { return "sess_" + randomID(); }

std::string TraceIDFromContext(const core::Context& ctx) { return ctx.Meta().trace_id; }
std::string SessionIDFromContext(const core::Context& ctx) { return ctx.Meta().session_id; }
std::string ClientModuleFromContext(const core::Context& ctx) {
  return ctx.Meta().client_module;
}
std::string ClientActionFromContext(const core::Context& ctx) {
  return ctx.Meta().client_action;
}

void SetClockForTest(std::function<core::TimePoint()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock_set.store(static_cast<bool>(clock), std::memory_order_release);
  g_clock = std::move(clock);
}

}  // namespace tarnwick::observability
