/*
 * A small HTTP server on a loopback port that lets tests script replies and inspect the requests
 * received. One thread accepts connections and gives each its own worker, which reads a single
 * request, records it, runs the handler and closes the socket. mu_ guards the recorded requests,
 * the open sockets and the worker list. Shutdown depends on order: stop accepting, unblock the
 * workers, then join them without holding the lock.
 */
#include "support/fake_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tarnwick::testing {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads one request (head and Content-Length body); false on EOF or a malformed head.
bool ReadRequest(int fd, FakeRequest& out) {
  std::string buf;
  char chunk[65536];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t pos = buf.find("\r\n");
        const std::string line = buf.substr(0, pos);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        out.method = line.substr(0, sp1);
        // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the target is the 3 characters
        // from 5, "/v1".
        out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        pos += 2;
        while (pos < head_end) {
          // The search cannot fail: the last field ends at head_end, where the blank-line marker
          // begins, and the loop stops after it.
          const std::size_t e = buf.find("\r\n", pos);
          const std::string field = buf.substr(pos, e - pos);
          const auto colon = field.find(':');
          if (colon != std::string::npos) {
            std::string v = field.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            out.headers.Add(field.substr(0, colon), v);
          }
          pos = e + 2;
        }
        // The 4 skips the blank-line marker: with head_end 100 and a length of 5, the body starts
        // at 104 and want is 109. A length without digits parses as 0, meaning no body.
        want = head_end + 4 + std::strtoull(out.headers.Get("Content-Length").c_str(), nullptr, 10);
      }
    }
    // Checked before receiving again, because one recv may have brought both head and body. Bytes
    // beyond want are dropped.
    if (head_end != std::string::npos && buf.size() >= want) {
      out.body = buf.substr(head_end + 4, want - head_end - 4);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds limit each wait for more bytes, not the whole request.
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool FakeConnection::Write(std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false result instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeConnection::Reply(int status, std::string_view content_type, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return Write(head) && Write(body);
}

// Sends no Content-Length, so the client reads the body until the connection closes. The handler
// adds pieces with Write and ends the stream by returning, after which Serve closes the socket.
bool FakeConnection::BeginStream(int status, std::string_view content_type) {
  return Write("HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
               "\r\nContent-Type: " + std::string(content_type) + "\r\nConnection: close\r\n\r\n");
}

bool FakeConnection::WaitPeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides when to
    // give up. Data the client still sends is read and discarded.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream or reset: the client is gone
  }
}

FakeEndpoint::FakeEndpoint(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is already listening, so clients can connect as soon as the constructor returns.
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;  // closed by the destructor
      // The socket is registered before its worker starts, and Serve needs the same lock to remove
      // it, so removal cannot come first.
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeEndpoint::~FakeEndpoint() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // After this join no new sockets or workers can appear, so the lists below are complete.
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Unblocks handlers still writing to a client that stopped reading.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Serve takes mu_ as its last step, so joining while holding the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeEndpoint::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<FakeRequest> FakeEndpoint::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEndpoint::Serve(int fd) {
  FakeRequest req;
  if (ReadRequest(fd, req)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test that has received its reply finds the request
      // in Requests().
      requests_.push_back(req);
    }
    FakeConnection conn(fd);
    // Runs without the lock, so handlers for several connections may overlap and must guard any
    // state they share.
    handler_(req, conn);
  }
  // Closing and removing the socket under one lock keeps the destructor from shutting down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace tarnwick::testing
