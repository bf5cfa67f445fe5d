// An HTTP/1.1 listener on Boost.Beast serving one Router. Connections are read and
// written asynchronously on a few I/O threads, each with an event loop of its own. A
// route that declares itself inline (RouteOptions::runs_inline: a small reply computed
// from memory) runs on the I/O thread the request arrived on; every other handler runs
// on the shared worker pool, so a handler that waits never stalls other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace tarnwick::http {

// Bodies larger than this are spooled to a temporary file instead of memory.
inline constexpr uint64_t kSpoolBodyBytes = 8ull << 20;
// How long one write to a client may take before the connection is given up: a client
// that stops reading would otherwise hold the handler's thread for ever. A stream whose
// client keeps reading is never affected, as each write completes.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{30000};
// How long a client may take to send a request's head, and to send each further piece
// of its body (after a "100 Continue" too): a client that stalls part-way would
// otherwise hold its connection, and the spool file of its body, for ever.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{30000};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{120000};

class Server {
 public:
  // `host` is a host name or IP (IPv6 without brackets), `port` a decimal port ("0" picks
  // a free one).
  Server(const Router& router, std::string host, std::string port, int io_threads = 2);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown(). Returns an error with code "server_closed" after
  // a shutdown, any other error when binding or serving failed.
  core::Status ListenAndServe();
  // Binds only (so tests and start-up know the port before serving); ListenAndServe then
  // serves on the bound socket.
  core::Status Listen();
  // Stops accepting, closes idle connections and waits for active requests until the
  // deadline; requests still running then are cancelled.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Take effect for writes, reads and waits started afterwards.
  void SetWriteTimeout(std::chrono::milliseconds timeout);
  void SetReadTimeout(std::chrono::milliseconds timeout);
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  // The bound port once Listen succeeded.
  uint16_t Port() const;
  // "host:port", with an IPv6 host in brackets.
  std::string Address() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "host:port", bracketing a host that contains ":".
std::string JoinHostPort(const std::string& host, const std::string& port);
// The standard reason phrase of an HTTP status code ("Conflict" for 409); empty for a code
// without one.
std::string ReasonPhrase(int status);

}  // namespace tarnwick::http
