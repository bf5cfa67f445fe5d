// A small blocking HTTP/1.1 client for end-to-end tests, and a helper that serves a
// router on an ephemeral loopback port in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace tarnwick::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host;  // Host header; default "127.0.0.1:<port>"
};

// Sends one request on a fresh connection and reads the whole reply.
HttpResponse Send(const std::string& host, uint16_t port, const HttpRequest& req,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpResponse Get(uint16_t port, const std::string& target);

// A raw connection for streams: sends a request and reads bytes as they come.
class RawConnection {
 public:
  RawConnection(const std::string& host, uint16_t port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), received_(std::move(o.received_)) { o.fd_ = -1; }
  ~RawConnection();
  bool Connected() const { return fd_ >= 0; }
  void SendText(const std::string& data);
  // Reads until `needle` appears in what was read so far (returned whole), or the
  // timeout passes (what was read so far).
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads whatever arrives within the timeout.
  std::string ReadFor(std::chrono::milliseconds timeout);
  // Reads until the peer closes the connection (true) or the timeout passes (false).
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// Serves a router on 127.0.0.1 with a free port (or the port given) until destroyed.
class TestServer {
 public:
  explicit TestServer(const http::Router& router, std::string host = "127.0.0.1", std::string port = "0");
  ~TestServer();
  uint16_t port() const { return server_->Port(); }
  http::Server& server() { return *server_; }
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

// A loopback port that was free a moment ago, for a listener whose port must be known
// before its router is built.
uint16_t FreeLoopbackPort();

// Path of a built program of this project (from TARNWICK_BUILD_DIR).
std::string BuildPath(const std::string& rel);

}  // namespace tarnwick::testing
