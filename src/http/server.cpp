#include "http/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/core.h>

#include "core/ids.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "http/worker_pool.h"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::shared_ptr<const OpenFile> OpenFile::Open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const OpenFile>(fd);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string ReasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto code = static_cast<bhttp::status>(status);
  if (bhttp::to_status_class(code) == bhttp::status_class::unknown) return {};
  const auto reason = bhttp::obsolete_reason(code);
  if (reason == "<unknown-status>") return {};
  return std::string(reason.data(), reason.size());
}

namespace {

std::string StatusText(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(reason.data(), reason.size());
}

// The text changes once a second, so each I/O thread formats it once per second and
// answers every other reply of that second from its own copy.
std::string HttpDate() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    formatted_at = t;
  }
  return text;
}

bool BodyAllowed(int status, const std::string& method) {
  if (method == "HEAD") return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// A temporary file for a large request body, removed with the request.
struct SpoolFile {
  std::filesystem::path path;
  ~SpoolFile() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const Router& r, std::string h, std::string p, int threads)
      : router(r), host(std::move(h)), port(std::move(p)), io_threads(threads < 1 ? 1 : threads),
        acceptor(io) {
    for (int i = 1; i < io_threads; ++i) more_loops.push_back(std::make_unique<asio::io_context>(1));
  }

  const Router& router;
  std::string host, port;
  int io_threads;
  // One event loop per I/O thread, each run by its own thread only: a loop shared by
  // several threads hands every readiness event from the thread in epoll to another
  // through a futex. A connection stays on the loop it was accepted onto.
  asio::io_context io{1};  // the first loop; it also runs the acceptor
  std::vector<std::unique_ptr<asio::io_context>> more_loops;
  std::size_t next_loop = 0;  // accept handler only (it runs on `io` alone)
  tcp::acceptor acceptor;

  asio::io_context& NextLoop() {
    std::size_t i = next_loop++ % (more_loops.size() + 1);
    return i == 0 ? io : *more_loops[i - 1];
  }
  template <class F>
  void EachLoop(F&& f) {
    f(io);
    for (auto& l : more_loops) f(*l);
  }
  uint16_t bound_port = 0;
  std::atomic<bool> listening{false};
  std::atomic<bool> closing{false};
  std::atomic<int64_t> write_timeout_ms{kDefaultWriteTimeout.count()};
  std::atomic<int64_t> read_timeout_ms{kDefaultReadTimeout.count()};
  std::atomic<int64_t> idle_timeout_ms{kDefaultIdleTimeout.count()};

  std::chrono::milliseconds WriteTimeout() const {
    return std::chrono::milliseconds(write_timeout_ms.load());
  }
  std::chrono::milliseconds ReadTimeout() const { return std::chrono::milliseconds(read_timeout_ms.load()); }
  std::chrono::milliseconds IdleTimeout() const { return std::chrono::milliseconds(idle_timeout_ms.load()); }

  // Guards the connection set; each connection reports idle/active state changes.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mu

  void Accept();
  void Remove(const std::shared_ptr<Connection>& c);
  // Once no thread runs the I/O loop any more: closes everything and runs what is left of
  // the loop, so that the connections and the handlers holding them are freed.
  void Release();
};

// One client connection. Reads and writes run on the connection's strand; the handler
// runs on a worker thread and hands its writes to the strand, waiting for each.
class Connection : public std::enable_shared_from_this<Connection>, public ResponseWriter {
 public:
  Connection(std::shared_ptr<Server::Impl> server, asio::io_context& loop, tcp::socket socket)
      : server_(std::move(server)),
        strand_(asio::make_strand(loop)),
        stream_(std::move(socket)),
        send_timer_(strand_),
        idle_timer_(strand_) {}
  ~Connection() override = default;

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string();
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) {
      local_addr_ = local.address().to_string();
      local_port_ = local.port();
    }
    asio::dispatch(strand_, [self = shared_from_this()] { self->ReadHeader(); });
  }

  // True while the connection waits for a request with nothing buffered: shutdown may
  // close it at once.
  bool Idle() const { return idle_.load(); }

  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
  }

  // Closes the socket without the strand; only when no thread runs the I/O loop.
  void CloseForRelease() {
    closed_ = true;
    idle_ = false;
    idle_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Cancels the running request (shutdown deadline passed).
  void CancelRequest() {
    std::lock_guard lock(ctx_mu_);
    if (request_ctx_) request_ctx_->Cancel(core::MakeError("server shutting down", std::string(core::kCancelled)));
  }

  // ResponseWriter ------------------------------------------------------------------
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (headers_sent_) return;
    status_ = status;
    if (size_ < 0) size_ = 0;
  }
  bool Write(std::string_view data) override {
    if (size_ < 0) size_ = 0;
    if (broken_ || file_) return false;  // a file body ends the reply
    if (!BodyAllowed(status_, request_.method)) {
      size_ += static_cast<int64_t>(data.size());
      return true;
    }
    body_.append(data);
    size_ += static_cast<int64_t>(data.size());
    if (headers_sent_ && body_.size() >= (1u << 16)) return Flush();
    return true;
  }
  bool WriteOwned(std::string data) override {
    // The first body bytes of a buffered reply become its body as they are.
    if (body_.empty() && !headers_sent_ && !broken_ && !file_ && BodyAllowed(status_, request_.method)) {
      if (size_ < 0) size_ = 0;
      size_ += static_cast<int64_t>(data.size());
      body_ = std::move(data);
      return true;
    }
    return Write(data);
  }
  bool Flush() override {
    if (size_ < 0) size_ = 0;
    if (broken_) return false;
    // An inline handler runs on the strand, where waiting for a write would never end:
    // what it flushes goes out with the rest of the reply (so does a file body's head).
    if (inline_ || file_) return true;
    std::string out;
    if (!headers_sent_) {
      streaming_ = true;
      chunked_ = !headers_.Has("Content-Length") && request_.version >= 11 &&
                 BodyAllowed(status_, request_.method);
      if (!chunked_ && !headers_.Has("Content-Length")) keep_alive_ = false;
      if (chunked_) headers_.Set("Transfer-Encoding", "chunked");
      out = SerializeHead();
      headers_sent_ = true;
    }
    if (!body_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
      body_.clear();
    }
    if (out.empty()) return true;
    return SendAndWait(std::move(out));
  }
  // The file is only opened here; its bytes go out with sendfile(2) from the I/O thread
  // once the handler is done, after the head, without a copy through user space and
  // without the handler's thread waiting on the client.
  bool SendFile(const std::filesystem::path& file, uint64_t offset, uint64_t length) override {
    if (size_ < 0) size_ = 0;
    if (headers_sent_ || broken_ || file_) return false;
    auto open = OpenFile::Open(file);
    if (!open) return false;
    return SendFile(std::move(open), offset, length);
  }
  bool SendFile(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) override {
    if (size_ < 0) size_ = 0;
    if (headers_sent_ || broken_ || file_ || !file) return false;
    headers_.Set("Content-Length", std::to_string(length));
    if (BodyAllowed(status_, request_.method) && length > 0) {
      file_ = std::move(file);
      file_offset_ = offset;
      file_left_ = length;
      size_ += static_cast<int64_t>(length);
    }
    return true;
  }
  int Status() const override { return status_; }
  bool Written() const override { return size_ >= 0; }
  int64_t Size() const override { return size_; }

 private:
  void ReadHeader() {
    if (server_->closing.load()) {
      CloseOnStrand();
      return;
    }
    ResetRequestState();
    idle_ = buffer_.size() == 0;
    if (idle_) {
      WaitForRequest();
      return;
    }
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(boost::none);
    // The whole head within the read time-out, however slowly its bytes come.
    stream_.expires_after(server_->ReadTimeout());
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             asio::bind_executor(strand_, [self = shared_from_this()](
                                                              beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             }));
  }

  // Nothing buffered: the first bytes of the next request are awaited by the monitor
  // read (which also notices a client that leaves), under the idle time-out; they go
  // through ReadHeader again once they arrive.
  void WaitForRequest() {
    const uint64_t wait = ++idle_wait_;
    idle_timer_.expires_after(server_->IdleTimeout());
    idle_timer_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (!ec && self->idle_wait_ == wait && self->idle_ && !self->handler_running_) self->CloseOnStrand();
    });
    MonitorClient();
  }

  void ResetRequestState() {
    request_ = Request{};
    headers_ = Headers{};
    body_.clear();
    status_ = 200;
    size_ = -1;
    headers_sent_ = false;
    streaming_ = false;
    chunked_ = false;
    broken_ = false;
    keep_alive_ = true;
    spool_.reset();
    file_parser_.reset();
    inline_ = false;
    inline_if_ = nullptr;
    route_ = nullptr;
    CloseFile();
    final_head_.reset();
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    stream_.expires_never();
    if (ec) {
      if (ec == beast::error::timeout) CloseOnStrand();  // the stream is closed already
      else if (ec == bhttp::error::header_limit) WriteSimpleAndClose(431, "Request Header Fields Too Large");
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted && ec != asio::error::eof)
        WriteSimpleAndClose(400, "Bad Request");
      else CloseOnStrand();
      return;
    }
    auto& h = parser_->get();
    request_.method = std::string(h.method_string());
    request_.target = std::string(h.target());
    request_.version = h.version();
    request_.remote_addr = remote_addr_;
    request_.local_addr = local_addr_;
    request_.local_port = local_port_;
    for (const auto& f : h) {
      request_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    request_.host = request_.headers.Get("Host");
    keep_alive_ = h.keep_alive();

    // The only transfer coding understood is a lone "chunked"; framing any other way
    // (by a length the coding was meant to override, say) would let the rest of the body
    // run as a request of its own, so the connection ends here.
    int codings = 0;
    bool chunked_only = true;
    for (const auto& f : h) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      ++codings;
      if (!core::EqualFold(core::TrimSpace(f.value()), "chunked")) chunked_only = false;
    }
    if (codings > 1 || !chunked_only) {
      WriteSimpleAndClose(400, "Bad Request");
      return;
    }

    // Decode the target: origin form, or an absolute URL from a proxy-style client.
    std::string_view target = request_.target;
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed || target.empty()) {
      WriteSimpleAndClose(400, "Bad Request");
      return;
    }
    request_.path = std::string(parsed->path());
    if (parsed->encoded_path().empty()) request_.path = "/";
    request_.raw_query = std::string(parsed->encoded_query());

    // The route is found once: its options decide here, the same route serves below.
    route_ = server_->router.Find(request_.method, request_.path, &request_.params);
    const RouteOptions& options = Router::OptionsOf(route_);
    const uint64_t limit = options.max_body_bytes;
    inline_ = options.runs_inline;
    inline_if_ = options.inline_if ? &options.inline_if : nullptr;
    request_.runs_inline = inline_;
    auto length = parser_->content_length();
    if (length && *length > limit) {
      WriteSimpleAndClose(413, "Request Entity Too Large");
      return;
    }
    if (EqualsIgnoreCase(request_.headers.Get("Expect"), "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(server_->WriteTimeout());
      asio::async_write(stream_, asio::buffer(*cont),
                        asio::bind_executor(strand_, [cont](beast::error_code, std::size_t) {}));
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    bool spool = !length || *length > kSpoolBodyBytes;
    if (spool) {
      spool_ = std::make_unique<SpoolFile>();
      std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-body-XXXXXX").string();
      int fd = mkstemp(tmpl.data());
      if (fd < 0) {
        WriteSimpleAndClose(500, "Internal Server Error");
        return;
      }
      ::close(fd);
      spool_->path = tmpl;
      file_parser_.emplace(std::move(*parser_));
      file_parser_->body_limit(limit);
      beast::error_code fec;
      file_parser_->get().body().open(tmpl.c_str(), beast::file_mode::write, fec);
      if (fec) {
        WriteSimpleAndClose(500, "Internal Server Error");
        return;
      }
    } else {
      parser_->body_limit(limit);
    }
    ReadBody();
  }

  // Reads the body piece by piece, each under the read time-out: a large body may take
  // as long as it needs while it keeps coming, a stalled one ends the connection.
  void ReadBody() {
    auto on_piece = asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnBody(ec);
    });
    stream_.expires_after(server_->ReadTimeout());
    if (file_parser_) bhttp::async_read_some(stream_, buffer_, *file_parser_, std::move(on_piece));
    else bhttp::async_read_some(stream_, buffer_, *parser_, std::move(on_piece));
  }

  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      stream_.expires_never();
      WriteSimpleAndClose(413, "Request Entity Too Large");
      return;
    }
    if (ec) {
      CloseOnStrand();
      return;
    }
    if (!(file_parser_ ? file_parser_->is_done() : parser_->is_done())) {
      ReadBody();
      return;
    }
    stream_.expires_never();
    Dispatch();
  }

  void Dispatch() {
    if (file_parser_) {
      beast::error_code ec;
      file_parser_->get().body().close();
      request_.body_file = spool_->path;
      request_.body_size = std::filesystem::file_size(spool_->path, ec);
    } else {
      request_.body = std::move(parser_->get().body());
      request_.body_size = request_.body.size();
    }
    // The route may answer this one from memory: it decides now, on the strand.
    if (!inline_ && inline_if_) {
      inline_ = (*inline_if_)(request_);
      request_.runs_inline = inline_;
    }
    handler_running_ = true;
    {
      std::lock_guard lock(ctx_mu_);
      request_ctx_.emplace(core::Context::Background().WithCancel());
    }
    // A short handler runs right here, on the connection's strand; nothing else of this
    // connection can happen meanwhile, so its reply is written at once.
    if (inline_) {
      RunHandler();
      return;
    }
    // Watch the socket while the handler runs: EOF means the client went away. Bytes
    // that arrive instead (a pipelined request) stay in the buffer for the next parse;
    // a client that already pipelined is not watched.
    if (buffer_.size() == 0) MonitorClient();
    WorkerPool::Shared().Submit([self = shared_from_this()] { self->RunHandler(); });
  }

  void MonitorClient() {
    if (monitor_pending_) return;
    monitor_pending_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096),
        asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->OnMonitor(ec, n);
        }));
  }

  void OnMonitor(beast::error_code ec, std::size_t n) {
    monitor_pending_ = false;
    ++idle_wait_;  // whatever came, the idle wait (if any) is over
    idle_timer_.cancel();
    if (ec) {
      client_gone_ = true;
      {
        std::lock_guard lock(ctx_mu_);
        if (request_ctx_) request_ctx_->Cancel(core::MakeError("client disconnected", std::string(core::kCancelled)));
      }
      if (!handler_running_) CloseOnStrand();
      return;
    }
    buffer_.commit(n);
    if (!handler_running_ && !writing_final_) ReadHeader();
  }

  void RunHandler() {
    core::Context ctx;
    {
      std::lock_guard lock(ctx_mu_);
      ctx = *request_ctx_;
    }
    server_->router.Serve(request_, *this, ctx, route_);
    Finish();
  }

  // Completes the reply on the handler thread (the strand itself for an inline handler).
  void Finish() {
    std::string out, body;
    if (!headers_sent_) {
      if (size_ < 0) size_ = 0;
      if (BodyAllowed(status_, request_.method) || request_.method == "HEAD") {
        if (!headers_.Has("Content-Length"))
          headers_.Set("Content-Length", std::to_string(request_.method == "HEAD" ? size_ : static_cast<int64_t>(body_.size())));
        if (!headers_.Has("Content-Type") && !body_.empty())
          headers_.Set("Content-Type", "text/plain; charset=utf-8");
      }
      out = SerializeHead();
      // The body goes out after the head as it is: a large one is not copied behind it.
      body = std::move(body_);
      body_.clear();
      headers_sent_ = true;
    } else if (streaming_) {
      if (!body_.empty()) Flush();
      if (chunked_) out = "0\r\n\r\n";
    }
    {
      std::lock_guard lock(ctx_mu_);
      request_ctx_.reset();
    }
    if (body.size() < (1u << 16)) {
      out += body;  // a small body rides in the head's buffer, one write
      body.clear();
    }
    auto data = std::make_shared<std::string>(std::move(out));
    auto rest = std::make_shared<std::string>(std::move(body));
    if (inline_) {
      WriteFinal(std::move(data), std::move(rest));
      return;
    }
    asio::post(strand_, [self = shared_from_this(), data, rest] { self->WriteFinal(data, rest); });
  }

  // `data` and then `body` are the reply's last bytes (a file reply's head, its body empty).
  void WriteFinal(std::shared_ptr<std::string> data, std::shared_ptr<std::string> body) {
    handler_running_ = false;
    if (closed_) {
      server_->Remove(shared_from_this());
      return;
    }
    if (broken_ || client_gone_) {
      CloseOnStrand();
      return;
    }
    if (file_) {
      *data += *body;  // what was written before the file, as the head's end
      final_head_ = std::move(data);
      head_sent_ = 0;
      SendHeadAndFile();
      return;
    }
    // A small reply mostly fits the socket's buffer at once: written straight away, it
    // needs no time-out timer and no trip through the event loop. Only what is left
    // goes the asynchronous way, under the write time-out.
    beast::error_code ec;
    std::size_t sent = 0;
    const std::array<asio::const_buffer, 2> both{asio::buffer(*data), asio::buffer(*body)};
    if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, ec);
    if (!ec) sent = stream_.socket().write_some(both, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      CloseOnStrand();
      return;
    }
    if (sent == data->size() + body->size()) {
      AfterFinalWrite({});
      return;
    }
    writing_final_ = true;
    stream_.expires_after(server_->WriteTimeout());
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> left(both);
    left.consume(sent);
    asio::async_write(stream_, left,
                      asio::bind_executor(strand_, [self = shared_from_this(), data, body](
                                                       beast::error_code ec, std::size_t) {
                        self->stream_.expires_never();
                        self->writing_final_ = false;
                        self->AfterFinalWrite(ec);
                      }));
  }

  void CloseFile() { file_.reset(); }

  // Writes the head, then the file with sendfile(2), as far as the socket takes them;
  // waits for room under the write time-out when it is full. A turn sends a bounded
  // amount, so that a fast client of a large file does not hold the I/O thread.
  void SendHeadAndFile() {
    writing_final_ = false;
    beast::error_code ec;
    if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, ec);
    if (ec) return FailFileSend();
    const int sock = stream_.socket().native_handle();
    while (head_sent_ < final_head_->size()) {
      const ssize_t n = ::send(sock, final_head_->data() + head_sent_, final_head_->size() - head_sent_,
                               MSG_NOSIGNAL | MSG_MORE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      if (n <= 0) return FailFileSend();
      head_sent_ += static_cast<std::size_t>(n);
    }
    uint64_t turn = 0;
    while (file_left_ > 0) {
      if (turn >= kFileBytesPerTurn) {
        writing_final_ = true;
        asio::post(strand_, [self = shared_from_this()] {
          if (!self->closed_) self->SendHeadAndFile();
        });
        return;
      }
      off_t off = static_cast<off_t>(file_offset_);
      const ssize_t n = ::sendfile(sock, file_->fd(), &off, static_cast<std::size_t>(std::min(file_left_, kFileBytesPerTurn)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      if (n <= 0) return FailFileSend();  // 0: the file shrank, the reply cannot be completed
      file_offset_ += static_cast<uint64_t>(n);
      file_left_ -= static_cast<uint64_t>(n);
      turn += static_cast<uint64_t>(n);
    }
    CloseFile();
    final_head_.reset();
    AfterFinalWrite({});
  }

  void WaitWritable() {
    writing_final_ = true;
    const uint64_t wait = ++send_wait_;
    send_timer_.expires_after(server_->WriteTimeout());
    send_timer_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (!ec && self->send_wait_ == wait) self->CloseOnStrand();  // ends the wait below
    });
    stream_.socket().async_wait(tcp::socket::wait_write,
                                asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
                                  ++self->send_wait_;
                                  self->send_timer_.cancel();
                                  if (ec || self->closed_) return self->FailFileSend();
                                  self->SendHeadAndFile();
                                }));
  }

  void FailFileSend() {
    writing_final_ = false;
    keep_alive_ = false;
    CloseFile();
    final_head_.reset();
    CloseOnStrand();
  }

  void AfterFinalWrite(beast::error_code ec) {
    if (ec || !keep_alive_ || server_->closing.load()) {
      CloseOnStrand();
      return;
    }
    // A pending monitor read doubles as the wait for the next request.
    ReadHeader();
  }

  std::string SerializeHead() {
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", request_.version >= 11 ? 1 : 0, status_,
                                  StatusText(status_));
    if (!headers_.Has("Date")) out += "Date: " + HttpDate() + "\r\n";
    for (const auto& [k, v] : headers_.All()) {
      out += k;
      out += ": ";
      // A line break in a value would end the header there and start another.
      for (char ch : v) out += ch == '\r' || ch == '\n' ? ' ' : ch;
      out += "\r\n";
    }
    if (!keep_alive_ || server_->closing.load()) out += "Connection: close\r\n";
    else if (request_.version < 11) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
  }

  // Called from the handler thread: hands bytes to the strand and waits for the write.
  bool SendAndWait(std::string bytes) {
    if (broken_) return false;
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    asio::post(strand_, [self = shared_from_this(), data, done] {
      if (self->closed_) {
        done->set_value(false);
        return;
      }
      self->stream_.expires_after(self->server_->WriteTimeout());
      asio::async_write(self->stream_, asio::buffer(*data),
                        asio::bind_executor(self->strand_, [self, data, done](beast::error_code ec, std::size_t) {
                          self->stream_.expires_never();
                          done->set_value(!ec);
                        }));
    });
    // The time-out closes the socket, which ends the write; the margin covers an I/O
    // loop that stopped (shutdown) and will never run the write at all.
    bool ok = false;
    if (fut.wait_for(server_->WriteTimeout() + std::chrono::seconds(5)) == std::future_status::ready) {
      try {
        ok = fut.get();
      } catch (const std::future_error&) {
        ok = false;
      }
    }
    if (!ok) {
      broken_ = true;
      keep_alive_ = false;
    }
    return ok;
  }

  void WriteSimpleAndClose(int status, const char* text) {
    keep_alive_ = false;
    auto data = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n{}",
                    status, StatusText(status), std::strlen(text), text));
    stream_.expires_after(server_->WriteTimeout());
    asio::async_write(stream_, asio::buffer(*data),
                      asio::bind_executor(strand_, [self = shared_from_this(), data](beast::error_code, std::size_t) {
                        self->stream_.expires_never();
                        self->CloseOnStrand();
                      }));
  }

  void CloseOnStrand() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    idle_timer_.cancel();  // its wait holds this connection
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (handler_running_) return;  // WriteFinal removes us once the handler is done
    server_->Remove(shared_from_this());
  }

  friend struct Server::Impl;
  std::shared_ptr<Server::Impl> server_;
  asio::strand<asio::io_context::executor_type> strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  std::string local_addr_;
  uint16_t local_port_ = 0;

  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::unique_ptr<SpoolFile> spool_;

  // Strand state.
  bool monitor_pending_ = false;
  bool writing_final_ = false;
  bool closed_ = false;
  std::atomic<bool> idle_{false};
  std::atomic<bool> handler_running_{false};
  std::atomic<bool> client_gone_{false};

  std::mutex ctx_mu_;
  std::optional<core::Context> request_ctx_;  // guarded by ctx_mu_

  // Reply state: written by the handler thread only while a handler runs.
  Request request_;
  Headers headers_;
  std::string body_;
  int status_ = 200;
  int64_t size_ = -1;
  bool headers_sent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  std::atomic<bool> broken_{false};
  bool keep_alive_ = true;
  // The route runs inline (set on the strand before the handler starts).
  bool inline_ = false;
  // The route found for the request being served (owned by the router); null for none.
  const Router::Route* route_ = nullptr;
  // The route's decision per request, when it has one (owned by the router).
  const std::function<bool(Request&)>* inline_if_ = nullptr;
  // A file body to send after the head: opened by the handler (or held open by the
  // route), sent on the strand.
  std::shared_ptr<const OpenFile> file_;
  uint64_t file_offset_ = 0;
  uint64_t file_left_ = 0;
  std::shared_ptr<std::string> final_head_;
  std::size_t head_sent_ = 0;
  asio::steady_timer send_timer_;
  uint64_t send_wait_ = 0;  // strand only: tells a stale time-out from the current one
  asio::steady_timer idle_timer_;
  uint64_t idle_wait_ = 0;  // strand only: the same for the idle time-out
  static constexpr uint64_t kFileBytesPerTurn = 4u << 20;
};

void Server::Impl::Accept() {
  asio::io_context& loop = NextLoop();
  acceptor.async_accept(asio::make_strand(loop), [self = shared_from_this(), &loop](
                                                     beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!self->closing.load() && ec != asio::error::operation_aborted) {
        // Transient accept failures (e.g. out of descriptors): keep accepting.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        self->Accept();
      }
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(self, loop, std::move(socket));
    {
      std::lock_guard lock(self->mu);
      self->connections.insert(conn);
    }
    conn->Start();
    self->Accept();
  });
}

void Server::Impl::Remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.erase(c);
  cv.notify_all();
}

Server::Server(const Router& router, std::string host, std::string port, int io_threads)
    : impl_(std::make_shared<Impl>(router, std::move(host), std::move(port), io_threads)) {}

void Server::Impl::Release() {
  boost::system::error_code ec;
  acceptor.close(ec);
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu);
    open.swap(connections);
  }
  for (const auto& c : open) c->CloseForRelease();
  open.clear();
  // The aborted operations complete now and drop their references.
  EachLoop([](asio::io_context& l) {
    l.restart();
    while (l.poll() > 0) {
    }
  });
}

Server::~Server() {
  impl_->closing = true;
  impl_->EachLoop([](asio::io_context& l) { l.stop(); });
  impl_->Release();
}

core::Status Server::Listen() {
  if (impl_->listening.load()) return {};
  try {
    tcp::resolver resolver(impl_->io);
    std::string host = impl_->host.empty() ? "0.0.0.0" : impl_->host;
    auto results = resolver.resolve(host, impl_->port, tcp::resolver::passive | tcp::resolver::numeric_service);
    boost::system::error_code ec;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      impl_->acceptor.open(ep.protocol(), ec);
      if (ec) continue;
      impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(true), ec);
      impl_->acceptor.bind(ep, ec);
      if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) break;
      boost::system::error_code ignored;
      impl_->acceptor.close(ignored);
    }
    if (ec || !impl_->acceptor.is_open()) {
      return core::Fail(fmt::format("listen tcp {}: bind: {}", Address(), ec ? ec.message() : "no address"));
    }
    impl_->bound_port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("listen tcp {}: {}", Address(), e.what()));
  }
  impl_->listening = true;
  return {};
}

core::Status Server::ListenAndServe() {
  if (impl_->closing.load()) return core::Fail("http: Server closed", "server_closed");
  if (auto st = Listen(); !st) return st;
  impl_->Accept();
  std::vector<std::thread> threads;
  auto guard = asio::make_work_guard(impl_->io);
  for (auto& l : impl_->more_loops) {
    threads.emplace_back([loop = l.get()] {
      auto loop_guard = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  impl_->io.run();
  for (auto& t : threads) t.join();
  return core::Fail("http: Server closed", "server_closed");
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->closing = true;
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::unique_lock lock(impl_->mu);
  while (true) {
    for (const auto& c : impl_->connections) {
      if (c->Idle()) c->Close();
    }
    if (impl_->connections.empty()) break;
    if (impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  // Past the deadline: cancel what still runs so that its handler threads end.
  for (const auto& c : impl_->connections) {
    c->CancelRequest();
    c->Close();
  }
  lock.unlock();
  impl_->EachLoop([](asio::io_context& l) { l.stop(); });
}

void Server::SetWriteTimeout(std::chrono::milliseconds timeout) {
  impl_->write_timeout_ms = timeout.count() < 1 ? 1 : timeout.count();
}

void Server::SetReadTimeout(std::chrono::milliseconds timeout) {
  impl_->read_timeout_ms = timeout.count() < 1 ? 1 : timeout.count();
}

void Server::SetIdleTimeout(std::chrono::milliseconds timeout) {
  impl_->idle_timeout_ms = timeout.count() < 1 ? 1 : timeout.count();
}

uint16_t Server::Port() const { return impl_->bound_port; }

std::string Server::Address() const {
  return JoinHostPort(impl_->host, impl_->bound_port ? std::to_string(impl_->bound_port) : impl_->port);
}

}  // namespace tarnwick::http
