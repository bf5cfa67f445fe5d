// The trace, request-log and recovery steps of the request chain.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace tarnwick::observability {

// Reads X-Trace-Id, X-Session-Id, X-Client-Module and X-Client-Action into the request
// context (a new trace id when none), echoes "X-Trace-Id" and stores "traceId".
void TraceMiddleware(http::Context& c);
// Writes the "http.request" start and finish records of every request.
void RequestLoggingMiddleware(http::Context& c);
// Turns an unexpected failure in a later step into a logged 500 reply.
void RecoveryMiddleware(http::Context& c);

// The client's address: the first X-Forwarded-For address when that header holds only
// valid IP addresses, else a valid X-Real-IP, else the peer address.
std::string ClientIP(const http::Request& req);
// The raw query with the values of secret-bearing parameters ("token", "key", "apiKey",
// "secret", "password") replaced by "***".
std::string RedactQuery(std::string_view raw_query);

}  // namespace tarnwick::observability
