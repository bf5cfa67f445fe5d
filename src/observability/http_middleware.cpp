/*
 * Wraps request handling in three steps that share one Context and go on through c.Next(): one
 * gives the request its trace id, one logs its start and finish, one turns exceptions into a
 * logged reply. The order matters. The trace step goes first, because the log lines take their ids
 * from c.ctx and the error reply reads the stored "traceId". The recovery step belongs inside the
 * logging step, whose finish record is written only if c.Next() returns normally. ClientIP and
 * RedactQuery prepare values for the start record.
 */
#include "observability/http_middleware.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <sstream>

#define BOOST_STACKTRACE_LINK  // symbolised in process by the linked libbacktrace variant
#include <boost/stacktrace.hpp>
#include <fmt/core.h>
#include <fmt/format.h>

#include "core/unicode.h"
#include "observability/logger.h"

namespace tarnwick::observability {

namespace {

bool ValidIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise; the 16 bytes hold the
  // larger, IPv6 form.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The result is a view into the request, valid only while its route and path strings stay
// unchanged.
std::string_view RouteOf(const http::Request& req) { return req.route.empty() ? req.path : req.route; }

bool IsSecretParam(std::string_view name) {
  for (std::string_view s : {"token", "key", "apiKey", "secret", "password"}) {
    if (name == s) return true;
  }
  return false;
}

}  // namespace

std::string ClientIP(const http::Request& req) {
  std::string xff = req.headers.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::vector<std::string> parts;
    bool all_valid = true;
    std::size_t start = 0;
    while (start <= xff.size()) {
      std::size_t comma = xff.find(',', start);
      std::string_view piece = core::TrimSpace(std::string_view(xff).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!ValidIP(piece)) {
        all_valid = false;
        break;
      }
      parts.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (all_valid && !parts.empty()) return parts.front();
  }
  std::string real(core::TrimSpace(req.headers.Get("X-Real-IP")));
  if (!real.empty() && ValidIP(real)) return real;
  return req.remote_addr;
}

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  // Pieces are rejoined with the same separators, so a query without secrets comes out unchanged,
  // including empty pieces and a trailing "&".
  while (start <= raw_query.size()) {
    std::size_t amp = raw_query.find('&', start);
    std::string_view piece = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string decoded;
    // The decoded name is compared but the raw one is written: "a=1&to%6Ben=x&b" becomes
    // "a=1&to%6Ben=***&b". A piece without "=" has no value to hide and is copied.
    if (eq != std::string_view::npos && http::DecodeQueryComponent(name, decoded) && IsSecretParam(decoded)) {
      out.append(name);
      out += "=***";
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

void TraceMiddleware(http::Context& c) {
  auto header = [&](std::string_view name) { return std::string(core::TrimSpace(c.req.headers.Get(name))); };
  c.ctx = ContextWithRequestMeta(c.ctx, header("X-Trace-Id"), header("X-Session-Id"),
                                 header("X-Client-Module"), header("X-Client-Action"));
  // Read back from the context, since the id may have just been generated there.
  const std::string trace_id = TraceIDFromContext(c.ctx);
  // Set before c.Next(), so that the header is in place when a later step writes the reply.
  c.w.Header().Set("X-Trace-Id", trace_id);
  c.Set("traceId", trace_id);
  c.Next();
}

void RequestLoggingMiddleware(http::Context& c) {
  // An inline request ends within microseconds: its lines go out together.
  std::optional<LineBatch> batch;
  // The batch closes when this function ends, after the finish record, and then hands both lines
  // to the writer in one append.
  if (c.req.runs_inline) batch.emplace();
  const auto started = std::chrono::steady_clock::now();
  // Every request logs these two lines: the fields are views of the request's own
  // strings rather than a map of JSON copies.
  std::string_view route = RouteOf(c.req);
  std::string_view method = c.req.method;
  std::string_view path = c.req.path;
  {
    const std::string query = RedactQuery(c.req.raw_query);
    const std::string user_agent = c.req.headers.Get("User-Agent");
    const std::string remote = ClientIP(c.req);
    const FieldView start[] = {
        {"resourceType", std::string_view("http")},
        {"resourceId", route},
        {"method", method},
        {"path", path},
        {"route", route},
        {"query", std::string_view(query)},
        {"userAgent", std::string_view(user_agent)},
        {"remoteAddr", std::string_view(remote)},
    };
    // The line is encoded before LogViews returns, so the views may point at strings local to this
    // block.
    LogViews(c.ctx, "info", "api", "http.request", start, "start", "HTTP 请求开始");
  }

  c.Next();

  // Taken again: the handler holds the request and could have replaced its strings.
  route = RouteOf(c.req);
  method = c.req.method;
  path = c.req.path;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int status = c.w.Status();
  std::string errors;
  for (std::size_t i = 0; i < c.Errors().size(); ++i) {
    fmt::format_to(std::back_inserter(errors), "Error #{:02d}: {}\n", i + 1, c.Errors()[i]);
  }
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), "{} {} -> {}", method, route, status);
  std::string_view level = "info";
  std::string_view reason;
  // The first match wins: a 503 after two seconds is an error without a reason, and a 404 after
  // 1300 ms is "slow_request", not "client_error". Exactly 1200 ms is not slow.
  if (status >= 500) {
    level = "error";
  } else if (elapsed > std::chrono::milliseconds(1200)) {
    level = "warn";
    reason = "slow_request";
  } else if (status >= 400) {
    level = "warn";
    reason = "client_error";
  }
  // The duration is passed in nanoseconds and the logger cuts it to whole milliseconds; below 1 ms
  // it becomes 0 and the key is left out.
  std::array<FieldView, 12> fields{{
      {"resourceType", std::string_view("http")},
      {"resourceId", route},
      {"durationMs", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)},
      {"statusCode", static_cast<int64_t>(status)},
      {"method", method},
      {"path", path},
      {"route", route},
      {"responseSize", static_cast<int64_t>(c.w.Size())},
      {"success", status < 400},
  }};
  // Must equal the number of entries filled in above. At most two more follow, since "error" needs
  // a status of 500 or more and "reason" a lower one.
  std::size_t n = 9;
  if (!errors.empty()) fields[n++] = {"errors", std::string_view(errors)};
  // A failed request carries its errors' text as "error" too.
  if (status >= 500) fields[n++] = {"error", std::string_view(errors)};
  if (!reason.empty()) fields[n++] = {"reason", reason};
  LogViews(c.ctx, level, "api", "http.request", std::span<const FieldView>(fields.data(), n), "finish",
           std::string_view(message.data(), message.size()));
}

void RecoveryMiddleware(http::Context& c) {
  std::string failure;
  try {
    c.Next();
    return;
  } catch (const std::exception& e) {
    // Copied, because the exception object is gone once the handler ends.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  const std::string stack = trace.str();
  Error(c.ctx, "api", "http.request", "panic",
        Fields{{"resourceType", "http"},
               {"resourceId", c.req.route},
               {"method", c.req.method},
               {"path", c.req.path},
               {"reason", "panic"},
               {"panic", failure},
               {"stack", stack},
               {"success", false}},
        "HTTP 请求发生 panic");
  // Written to stderr as well, since the logger drops lines while it is not initialised.
  std::fprintf(stderr, "[Recovery] panic recovered: %s\n%s\n", failure.c_str(), stack.c_str());
  c.Abort();
  // Once body bytes have gone out, the JSON would be appended to a partial reply, so that reply is
  // left as it is.
  if (!c.w.Written() || c.w.Size() == 0) {
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = false;
    body["error"] = "internal server error";
    body["traceId"] = c.Get("traceId");
    c.JSON(500, body);
  }
}

}  // namespace tarnwick::observability
