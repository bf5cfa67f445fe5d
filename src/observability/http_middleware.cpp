#include "observability/http_middleware.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>

#define BOOST_STACKTRACE_LINK  // symbolised in process by the linked libbacktrace variant
#include <boost/stacktrace.hpp>
#include <fmt/core.h>

#include "core/unicode.h"
#include "observability/logger.h"

namespace tarnwick::observability {

namespace {

bool ValidIP(std::string_view s) {
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string RouteOf(const http::Request& req) { return req.route.empty() ? req.path : req.route; }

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
  while (start <= raw_query.size()) {
    std::size_t amp = raw_query.find('&', start);
    std::string_view piece = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string decoded;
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
  const std::string trace_id = TraceIDFromContext(c.ctx);
  c.w.Header().Set("X-Trace-Id", trace_id);
  c.Set("traceId", trace_id);
  c.Next();
}

void RequestLoggingMiddleware(http::Context& c) {
  // An inline request ends within microseconds: its lines go out together.
  std::optional<LineBatch> batch;
  if (c.req.runs_inline) batch.emplace();
  const auto started = std::chrono::steady_clock::now();
  const std::string route = RouteOf(c.req);
  Info(c.ctx, "api", "http.request", "start",
       Fields{{"resourceType", "http"},
              {"resourceId", route},
              {"method", c.req.method},
              {"path", c.req.path},
              {"route", route},
              {"query", RedactQuery(c.req.raw_query)},
              {"userAgent", c.req.headers.Get("User-Agent")},
              {"remoteAddr", ClientIP(c.req)}},
       "HTTP 请求开始");

  c.Next();

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int status = c.w.Status();
  Fields fields{{"resourceType", "http"},
                {"resourceId", route},
                {"durationMs", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)},
                {"statusCode", status},
                {"method", c.req.method},
                {"path", c.req.path},
                {"route", route},
                {"responseSize", c.w.Size()},
                {"success", status < 400}};
  std::string errors;
  for (std::size_t i = 0; i < c.Errors().size(); ++i) {
    errors += fmt::format("Error #{:02d}: {}\n", i + 1, c.Errors()[i]);
  }
  if (!errors.empty()) fields["errors"] = core::Json(errors);
  const std::string message = fmt::format("{} {} -> {}", c.req.method, route, status);
  if (status >= 500) {
    core::Error err = core::MakeError(errors);
    Error(c.ctx, "api", "http.request", "finish", FieldsWithError(fields, err), message);
  } else if (elapsed > std::chrono::milliseconds(1200)) {
    fields["reason"] = core::Json("slow_request");
    Warn(c.ctx, "api", "http.request", "finish", std::move(fields), message);
  } else if (status < 400) {
    Info(c.ctx, "api", "http.request", "finish", std::move(fields), message);
  } else {
    fields["reason"] = core::Json("client_error");
    Warn(c.ctx, "api", "http.request", "finish", std::move(fields), message);
  }
}

void RecoveryMiddleware(http::Context& c) {
  std::string failure;
  try {
    c.Next();
    return;
  } catch (const std::exception& e) {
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
  std::fprintf(stderr, "[Recovery] panic recovered: %s\n%s\n", failure.c_str(), stack.c_str());
  c.Abort();
  if (!c.w.Written() || c.w.Size() == 0) {
    core::OrderedJson body = core::OrderedJson::object();
    body["ok"] = false;
    body["error"] = "internal server error";
    body["traceId"] = c.Get("traceId");
    c.JSON(500, body);
  }
}

}  // namespace tarnwick::observability
