#include "devtools/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>

namespace tarnwick::devtools {

namespace {

// A printed PDF comes back in one message as Base64; large documents with images make
// that big, so the cap sits far above any page we print.
constexpr std::size_t kMaxMessageBytes = 512u << 20;
// Events nobody waits for are kept only this far back.
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr int kPollSliceMs = 50;
constexpr std::size_t kReadChunk = 256u << 10;

core::Error contextError(const core::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return core::MakeError("context canceled", std::string(core::kCancelled));
}

// Waits until `fd` is ready for `events` or the context ends (false).
bool waitReady(int fd, short events, const core::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, kPollSliceMs);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the read or write reports it
  }
}

}  // namespace

struct Connection::Impl {
  int fd = -1;
  std::string in;            // bytes read and not yet taken as messages
  std::size_t scanned = 0;   // `in` holds no NUL before this offset
  std::deque<core::Json> events;
  int64_t next_id = 1;
  bool healthy = true;

  core::Status Write(const std::string& text, const core::Context& ctx) {
    if (!healthy) return core::Fail("devtools connection is closed");
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(fd, POLLOUT, ctx)) {
          // Half a message is on its way: nothing can follow it.
          if (sent > 0) healthy = false;
          return core::Fail(contextError(ctx));
        }
        continue;
      }
      healthy = false;
      if (errno == EPIPE || errno == ECONNRESET) return core::Fail("devtools pipe closed");
      return core::Fail(core::SystemError("devtools write", errno));
    }
    return {};
  }

  // Reads up to the next NUL and parses what came before it. A wait the context ends
  // keeps what was read, so the stream stays usable.
  core::Result<core::Json> Read(const core::Context& ctx) {
    for (;;) {
      if (const auto nul = in.find('\0', scanned); nul != std::string::npos) {
        auto parsed = core::ParseJSON(std::string_view(in).substr(0, nul));
        in.erase(0, nul + 1);
        scanned = 0;
        if (!parsed || !parsed->is_object()) return core::Fail("devtools sent a message that is not a JSON object");
        return std::move(*parsed);
      }
      scanned = in.size();
      if (!healthy) return core::Fail("devtools connection is closed");
      if (in.size() > kMaxMessageBytes) {
        healthy = false;
        return core::Fail("devtools message is too large");
      }
      const std::size_t have = in.size();
      in.resize(have + kReadChunk);
      const ssize_t n = ::recv(fd, in.data() + have, kReadChunk, MSG_DONTWAIT);
      in.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      // A peer that closed with our command unread resets the stream: closed all the same.
      if (n == 0 || errno == ECONNRESET) {
        healthy = false;
        return core::Fail("devtools pipe closed");
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(fd, POLLIN, ctx)) return core::Fail(contextError(ctx));
        continue;
      }
      healthy = false;
      return core::Fail(core::SystemError("devtools read", errno));
    }
  }

  void Queue(core::Json message) {
    if (events.size() >= kMaxQueuedEvents) events.pop_front();
    events.push_back(std::move(message));
  }
};

namespace {

bool isEvent(const core::Json& m, std::string_view method, std::string_view session) {
  auto it = m.find("method");
  if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>() != method) return false;
  auto s = m.find("sessionId");
  const std::string got = s != m.end() && s->is_string() ? s->get<std::string>() : std::string();
  return got == session;
}

core::Json paramsOf(const core::Json& m) {
  auto it = m.find("params");
  return it != m.end() && it->is_object() ? *it : core::Json::object();
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<Connection> Connection::OverPipe(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

core::Result<core::Json> Connection::Call(std::string_view method, core::Json params,
                                          std::string_view session_id, const core::Context& ctx) {
  Impl& m = *impl_;
  const int64_t id = m.next_id++;
  core::Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = core::EncodeJSON(message);
  text.push_back('\0');
  if (auto st = m.Write(text, ctx); !st) return core::Fail(st.error());
  for (;;) {
    auto reply = m.Read(ctx);
    if (!reply) return core::Fail(reply.error());
    auto rid = reply->find("id");
    if (rid == reply->end()) {
      m.Queue(std::move(*reply));
      continue;
    }
    if (!rid->is_number_integer() || rid->get<int64_t>() != id) continue;
    if (auto err = reply->find("error"); err != reply->end() && err->is_object()) {
      return core::Fail(err->value("message", std::string("devtools error")) + " (" +
                        std::to_string(err->value("code", int64_t{0})) + ")");
    }
    auto result = reply->find("result");
    return result != reply->end() && result->is_object() ? *result : core::Json::object();
  }
}

core::Result<core::Json> Connection::WaitEvent(std::string_view method, std::string_view session_id,
                                               const core::Context& ctx) {
  Impl& m = *impl_;
  for (auto it = m.events.begin(); it != m.events.end(); ++it) {
    if (isEvent(*it, method, session_id)) {
      core::Json params = paramsOf(*it);
      m.events.erase(it);
      return params;
    }
  }
  for (;;) {
    auto message = m.Read(ctx);
    if (!message) return core::Fail(message.error());
    if (isEvent(*message, method, session_id)) return paramsOf(*message);
    if (message->find("id") == message->end()) m.Queue(std::move(*message));
  }
}

void Connection::DropEvents() { impl_->events.clear(); }

bool Connection::Healthy() const { return impl_->healthy; }

}  // namespace tarnwick::devtools
