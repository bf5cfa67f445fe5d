// The process's one structured logger: one JSON object per line, to standard output and
// to a rotating file in the log folder, written by a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"

namespace tarnwick::observability {

// A field value: any JSON value, or a duration (lifted "durationMs" becomes whole
// milliseconds; a duration left in "meta" is written as whole nanoseconds).
using FieldValue = std::variant<core::Json, std::chrono::nanoseconds>;
using Fields = std::map<std::string, FieldValue>;

// A field by reference, for a caller on a hot path (the request log) that should not build
// a Fields map for every line. Text, integers and booleans are written as the Json values
// holding them would be, a Json given by pointer (it must outlive the call) as Fields
// writes it; the line is the one Log writes for the equivalent Fields. The order does not
// matter; of two fields with the same key the first counts, as in a Fields initializer.
struct FieldView {
  using Value = std::variant<std::string_view, int64_t, bool, std::chrono::nanoseconds,
                             const core::Json*>;
  std::string_view key;
  Value value;
};

Fields CloneFields(const Fields* fields);
// A copy with "error" set to the error's text.
Fields FieldsWithError(const Fields& fields, const core::Error* err);
inline Fields FieldsWithError(const Fields& fields, const core::Error& err) {
  return FieldsWithError(fields, &err);
}

struct Config {
  std::string app_name;          // file-name prefix source; default "tarnwick-backend"
  std::string version;           // written into every line as "version"
  std::filesystem::path log_dir; // default "data/logs" under the working directory
  int64_t max_file_bytes = 0;    // <= 0: 50 MiB
};

core::Status Init(const Config& config);
// Writes what is still on its way and closes the file.
core::Status Close();
// Returns once every line logged before the call is written (lines go out from a
// writer thread of their own, a moment after Log returns).
void Flush();

// Levels: "info", "warn", "error", "fatal" (none ends the process).
void Log(const core::Context& ctx, std::string_view level, std::string_view module,
         std::string_view action, Fields fields, std::string_view stage,
         std::string_view message);
// Log with the fields as views (see FieldView).
void LogViews(const core::Context& ctx, std::string_view level, std::string_view module,
              std::string_view action, std::span<const FieldView> fields,
              std::string_view stage, std::string_view message);
void Info(const core::Context& ctx, std::string_view module, std::string_view action,
          std::string_view stage, Fields fields, std::string_view message);
void Warn(const core::Context& ctx, std::string_view module, std::string_view action,
          std::string_view stage, Fields fields, std::string_view message);
void Error(const core::Context& ctx, std::string_view module, std::string_view action,
           std::string_view stage, Fields fields, std::string_view message);
void Fatal(const core::Context& ctx, std::string_view module, std::string_view action,
           std::string_view stage, Fields fields, std::string_view message);

// Holds the lines this thread logs while it lives and writes them together when it
// ends, one write per destination instead of one per line ("fatal" lines still go out
// at once). For a request that takes microseconds, whose start and finish lines would
// otherwise cost two writes each. Batches on one thread nest into the outermost one.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

 private:
  bool outermost_;
};

// A child context carrying the meta; an empty trace id becomes NewTraceID(), the other
// three are kept only when not empty.
core::Context ContextWithRequestMeta(const core::Context& ctx, std::string trace_id,
                                     std::string session_id, std::string client_module,
                                     std::string client_action);
std::string NewTraceID();    // "tr_" + randomID()
std::string NewSessionID();  // "sess_" + randomID()
std::string randomID();      // 16 lower-case hex digits
std::string TraceIDFromContext(const core::Context& ctx);
std::string SessionIDFromContext(const core::Context& ctx);
std::string ClientModuleFromContext(const core::Context& ctx);
std::string ClientActionFromContext(const core::Context& ctx);

// --- internals exposed for tests -------------------------------------------------------

// "Note Taker_2.0" -> "note-taker-2-0"; empty -> "app".
std::string sanitizeLogPrefix(std::string_view app_name);
// Builds the line (without the trailing line feed) as Log would, at time `ts`.
std::string EncodeEvent(const core::Context& ctx, core::TimePoint ts, std::string_view level,
                        std::string_view module, std::string_view action, Fields fields,
                        std::string_view stage, std::string_view message,
                        std::string_view version);
// The same for fields given as views.
std::string EncodeEventViews(const core::Context& ctx, core::TimePoint ts,
                             std::string_view level, std::string_view module,
                             std::string_view action, std::span<const FieldView> fields,
                             std::string_view stage, std::string_view message,
                             std::string_view version);
// Replaces the clock the logger and the rotating writer use (tests only; empty restores).
void SetClockForTest(std::function<core::TimePoint()> clock);
// Keeps at most 8 files and 256 MiB of "<prefix>-*.log" files in `dir`, never touching
// `current`.
void pruneRotatingLogs(const std::filesystem::path& dir, std::string_view prefix,
                       const std::filesystem::path& current);

}  // namespace tarnwick::observability
