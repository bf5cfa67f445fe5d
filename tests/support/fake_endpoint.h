// A tiny HTTP/1.1 server on a loopback ephemeral port that stands in for remote
// services (chat endpoints, web pages) in tests. Each connection is served on its own
// thread by the test's handler, which writes the raw reply bytes itself, so it can
// stream, pause between pieces or break the connection. Every connection is closed
// after one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/headers.h"

namespace tarnwick::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  // Sends bytes at once; false when the peer has gone.
  bool Write(std::string_view data);
  // A complete reply with Content-Length.
  bool Reply(int status, std::string_view content_type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra = {});
  // Starts a reply whose body ends when the connection closes.
  bool BeginStream(int status, std::string_view content_type);
  // Waits until the client closes its end; false after the timeout.
  bool WaitPeerClosed(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

class FakeEndpoint {
 public:
  using Handler = std::function<void(const FakeRequest&, FakeConnection&)>;
  explicit FakeEndpoint(Handler handler);
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;
  // The requests received so far, in arrival order.
  std::vector<FakeRequest> Requests() const;

 private:
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
};

}  // namespace tarnwick::testing
