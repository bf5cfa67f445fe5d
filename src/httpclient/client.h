// The process's one outgoing HTTP client (chat endpoints, web pages, remote stores).
// Every call runs under a request context: cancelling it, or its deadline passing,
// aborts connecting, sending and reading at once, and the call fails with the
// context's own error. There is no time-out of its own. Connections, DNS answers and TLS
// sessions are shared between calls; calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/headers.h"

namespace tarnwick::httpclient {

enum class RedirectPolicy {
  kFollow,      // follow every http(s) redirect
  kSameOrigin,  // follow only redirects that keep scheme, host and port
  kNone,        // answer the redirect itself
};

inline constexpr int kMaxRedirects = 10;

// A request body read piece by piece (a file being uploaded) instead of held whole:
// `length` bytes, sent with that Content-Length. `read` fills up to n bytes of buf and gives
// how many it wrote (0 only at the end) or an error, which ends the call with that error;
// `rewind` starts the body over, for a redirect that repeats the request (none given: such
// a redirect is answered as it is).
struct BodySource {
  std::int64_t length = 0;
  std::function<core::Result<std::size_t>(char* buf, std::size_t n)> read;
  std::function<core::Status()> rewind;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name given twice is sent twice.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from here and `body` is not sent.
  std::shared_ptr<BodySource> body_source;
  // Sends the path exactly as written ("/./", "//" and escapes kept), for requests whose
  // path is signed byte for byte (S3).
  bool path_as_is = false;
  // Calls that carry a credential use kSameOrigin, so that a redirect cannot hand the
  // credential to another host or downgrade it to plain http.
  RedirectPolicy redirects = RedirectPolicy::kFollow;

  // Guards for calls to addresses taken from outside input (remote assets):
  // - check_redirect sees every redirect target before it is followed, with the number of
  //   requests made so far; an error ends the call with that error;
  // - check_address sees the numeric address of every connection the call opens, before
  //   it connects (IPv6 without brackets); an error refuses that address, and when no
  //   address of the host is left the call fails with that error;
  // - connect_timeout bounds each connection attempt (zero: the context alone rules);
  // - env_proxy false ignores the standard proxy variables, so that connections go
  //   straight to the checked addresses;
  // - share_connections false neither reuses another call's connection (opened without
  //   this call's checks) nor leaves this call's for others.
  std::function<core::Status(int requests_so_far, const std::string& target)> check_redirect;
  std::function<core::Status(const std::string& address)> check_address;
  std::chrono::milliseconds connect_timeout{0};
  bool env_proxy = true;
  bool share_connections = true;
};

// The head of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  std::string reason;  // the status line's reason phrase; empty when it had none (HTTP/2)
  http::Headers headers;
  std::string url;  // the address that answered
};

struct Response {
  ResponseHead head;
  std::string body;       // at most the cap given to Do
  bool too_large = false; // the body went on past the cap; reading stopped there
};

// Sends the request and reads at most `max_body_bytes` of the final response's body. A
// longer body is not an error here: the call stops reading and sets `too_large`.
// Transport failures, a cancelled context and too many redirects are errors.
core::Result<Response> Do(const core::Context& ctx, const Request& req, std::size_t max_body_bytes);

// Sends the request and hands the final response's body to `on_body` piece by piece as
// it arrives, on the calling thread; the head is known with the first piece. `on_body`
// returns false to stop reading (the call then succeeds). Returns the final head; a
// reply without body never calls `on_body`.
using BodyFn = std::function<bool(const ResponseHead& head, std::string_view piece)>;
core::Result<ResponseHead> Stream(const core::Context& ctx, const Request& req, const BodyFn& on_body);

// The URL as error texts and log lines may show it: the user info (name and password)
// is dropped, every query value becomes "***" (a query item without "=" as a whole),
// and the fragment goes. Keys, passwords and signed tokens travel there; host, path and
// query names are what a reader needs to tell calls apart. Works on any text, parsable
// or not, since a malformed address is just as likely to hold a secret.
std::string RedactURL(std::string_view url);

// True when two absolute URLs name the same scheme, host and port (default ports filled
// in, scheme and host compared without regard to case).
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace tarnwick::httpclient
