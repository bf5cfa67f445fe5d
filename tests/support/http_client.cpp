/*
 * Speaks HTTP/1.1 over plain blocking sockets, using poll to hold every read to a deadline. Send
 * dials, writes one request, reads until the head is complete, and then lets the status and
 * headers decide how the body is read. RawConnection uses the same dial, write and read helpers
 * but keeps all received bytes in one buffer that grows from call to call. TestServer runs a
 * server on its own thread, which has to be joined before the server object goes away.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "http/headers.h"

namespace tarnwick::testing {

namespace {

// Returns a connected descriptor that the caller must close, or -1. The addresses are tried in the
// resolver's order, so a name with both an IPv6 and an IPv4 address still reaches a server
// listening on just one of them.
int Dial(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once for each type. The family
  // stays unspecified, so both IPv4 and IPv6 are tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* p = res; p; p = p->ai_next) {
    fd = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
    ::close(fd);
    // Keeps a closed descriptor from being returned when the last address fails.
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process. An error is not
// reported; callers notice it by what they then read.
void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads into `buf` until the predicate holds, EOF, or the deadline.
template <class Pred>
void ReadWhile(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline, Pred done) {
  char chunk[65536];
  // The predicate is checked before the first wait, so bytes already in the buffer can satisfy it
  // without touching the socket.
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as expired. Returning here also
    // keeps a negative timeout from reaching poll, where it would mean waiting forever.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads until `body` holds `want` bytes, EOF, or the deadline; the bytes go straight into
// its room.
void ReadInto(int fd, std::string& body, std::size_t want, std::chrono::steady_clock::time_point deadline) {
  // `body` must not be longer than `want` on entry, or the resize would cut it; Send caps the part
  // it copies for this reason.
  std::size_t have = body.size();
  body.resize(want);
  while (have < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, body.data() + have, want - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail after a timeout or an early close, so the size tells how much really
  // arrived.
  body.resize(have);
}

// Returns false and leaves the outputs alone while the blank line is missing. `body_start` is an
// offset into `buf`: for "HTTP/1.1 200 OK\r\n\r\n" the blank line is found at 15 and the body
// starts at 19.
bool ParseHead(const std::string& buf, HttpResponse& out, std::size_t& body_start) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  body_start = end + 4;
  std::size_t line_end = buf.find("\r\n");
  std::string status_line = buf.substr(0, line_end);
  auto sp = status_line.find(' ');
  // atoi stops at the space before the reason phrase, so "HTTP/1.1 404 Not Found" gives 404.
  out.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = line_end + 2;
  // The last header's line break is the first half of the blank line, so after it `pos` is `end` +
  // 2 and the loop stops.
  while (pos < end) {
    std::size_t e = buf.find("\r\n", pos);
    std::string line = buf.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    out.headers.emplace_back(line.substr(0, colon), v);
    pos = e + 2;
  }
  return true;
}

}  // namespace

// The first match wins. A missing header and one with an empty value both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (http::EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

// Status 0 means that no connection was made or no complete head came in time. The timeout counts
// from the end of the write and covers head and body together; a body cut short by it is returned
// as far as it got.
HttpResponse Send(const std::string& host, uint16_t port, const HttpRequest& req,
                  std::chrono::milliseconds timeout) {
  HttpResponse out;
  int fd = Dial(host, port);
  if (fd < 0) return out;
  std::string host_header = req.host;
  if (host_header.empty()) {
    // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" and 8080 give
    // "[::1]:8080".
    host_header = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : req.headers) {
    text += k + ": " + v + "\r\n";
    if (http::EqualsIgnoreCase(k, "Content-Length")) has_length = true;
  }
  // An empty POST still announces length 0. A length given by the caller is kept, even if it
  // disagrees with the body.
  if (!has_length && (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))
    text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + req.body;
  WriteAll(fd, text);
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t body_start = 0;
  ReadWhile(fd, buf, deadline, [&] { return buf.find("\r\n\r\n") != std::string::npos; });
  if (!ParseHead(buf, out, body_start)) {
    ::close(fd);
    return out;
  }
  std::string length = out.Header("Content-Length");
  bool chunked = http::EqualsIgnoreCase(out.Header("Transfer-Encoding"), "chunked");
  // These replies carry no body even when they state a length, so waiting for one would last until
  // the close or the deadline.
  if (req.method == "HEAD" || out.status == 204 || out.status == 304) {
  } else if (!length.empty()) {
    // A body of known length is read straight into its own string: a reply of many
    // megabytes costs the copies the kernel makes, not a chunk's round trip each.
    const std::size_t want = std::stoull(length);
    // The read for the head may have brought in part of the body already; that part is copied
    // first and only the rest is read from the socket.
    out.body.assign(buf, body_start, std::min(want, buf.size() - body_start));
    ReadInto(fd, out.body, want, deadline);
  } else if (chunked) {
    // The search starts two bytes early because an empty chunked body is just "0\r\n\r\n", and the
    // line break before its zero is then the end of the head.
    ReadWhile(fd, buf, deadline, [&] { return buf.find("\r\n0\r\n\r\n", body_start - 2) != std::string::npos; });
    std::size_t pos = body_start;
    while (pos < buf.size()) {
      std::size_t e = buf.find("\r\n", pos);
      if (e == std::string::npos) break;
      std::size_t n = std::stoul(buf.substr(pos, e - pos), nullptr, 16);
      if (n == 0) break;
      out.body += buf.substr(e + 2, n);
      // Skips the size line, the data and the line break after it. In "5\r\nhello\r\n0\r\n\r\n"
      // the first size line ends at 1, so the next one is read at 1 + 2 + 5 + 2 = 10.
      pos = e + 2 + n + 2;
    }
  } else {
    // With neither a length nor chunks, only the close marks the end of the body; the "Connection:
    // close" sent above asks for it.
    ReadWhile(fd, buf, deadline, [] { return false; });
    out.body = buf.substr(body_start);
  }
  ::close(fd);
  return out;
}

HttpResponse Get(uint16_t port, const std::string& target) {
  HttpRequest r;
  r.target = target;
  return Send("127.0.0.1", port, r);
}

RawConnection::RawConnection(const std::string& host, uint16_t port) : fd_(Dial(host, port)) {}
RawConnection::~RawConnection() { Close(); }

void RawConnection::SendText(const std::string& data) {
  if (fd_ >= 0) WriteAll(fd_, data);
}

std::string RawConnection::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  // Each look starts where the previous one could not have found it: reading a large
  // body stays linear.
  std::size_t from = 0;
  if (fd_ >= 0)
    ReadWhile(fd_, received_, std::chrono::steady_clock::now() + timeout, [&] {
      if (received_.find(needle, from) != std::string::npos) return true;
      // Steps back by one byte less than the needle, in case its start has arrived without its
      // end: with 10 bytes read and a needle of 4, the next search starts at 7.
      from = received_.size() < needle.size() ? 0 : received_.size() - needle.size() + 1;
      return false;
    });
  return received_;
}

std::string RawConnection::ReadFor(std::chrono::milliseconds timeout) {
  if (fd_ >= 0) ReadWhile(fd_, received_, std::chrono::steady_clock::now() + timeout, [] { return false; });
  return received_;
}

// A receive error counts as closed too. Bytes that arrive while waiting are kept in the buffer,
// and without an open descriptor the answer is false at once.
bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    received_.append(chunk, static_cast<std::size_t>(n));
  }
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TestServer::TestServer(const http::Router& router, std::string host, std::string port)
    : server_(std::make_unique<http::Server>(router, host, std::move(port))) {
  // Listening before the thread starts lets a bind failure throw from the constructor, on the
  // test's own thread.
  auto st = server_->Listen();
  if (!st) throw std::runtime_error(st.error().text());
  thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
}

TestServer::~TestServer() { Shutdown(); }

// Only the first call acts, so a test may shut down early and the destructor can call this again.
// The join must follow the server's shutdown, since the thread is still using the server until
// then.
void TestServer::Shutdown(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  server_->Shutdown(std::chrono::steady_clock::now() + grace);
  if (thread_.joinable()) thread_.join();
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, which makes the kernel choose a free one; getsockname then reads it
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

std::string BuildPath(const std::string& rel) {
  const char* dir = std::getenv("TARNWICK_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

}  // namespace tarnwick::testing
