#include "devtools/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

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
  // One message on the wire at a time.
  std::mutex write_mu;

  // Guards everything below but the read buffer; `arrived` wakes waiters when the reader
  // handed something on or gave up its turn.
  std::mutex mu;
  std::condition_variable arrived;
  bool reading = false;                    // one thread reads the stream at a time
  std::map<int64_t, core::Json> replies;   // replies for commands still awaited
  std::set<int64_t> awaited;
  std::map<std::string, std::deque<core::Json>, std::less<>> events;  // by session
  int64_t next_id = 1;
  std::optional<core::Error> broken;       // why the stream became unusable

  // Owned by the thread whose turn it is to read.
  std::string in;            // bytes read and not yet taken as messages
  std::size_t scanned = 0;   // `in` holds no NUL before this offset

  void BreakLocked(core::Error why) {
    if (!broken) broken = std::move(why);
  }
  void Break(core::Error why) {
    std::lock_guard lock(mu);
    BreakLocked(std::move(why));
  }
  core::Error BrokenLocked() const { return broken.value_or(core::MakeError("devtools connection is closed")); }

  core::Status Write(const std::string& text, const core::Context& ctx) {
    std::lock_guard wlock(write_mu);
    {
      std::lock_guard lock(mu);
      if (broken) return core::Fail("devtools connection is closed");
    }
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
          if (sent > 0) Break(core::MakeError("devtools write was cut short"));
          return core::Fail(contextError(ctx));
        }
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        Break(core::MakeError("devtools pipe closed"));
        return core::Fail("devtools pipe closed");
      }
      core::Error e = core::SystemError("devtools write", errno);
      Break(e);
      return core::Fail(e);
    }
    return {};
  }

  // Reads up to the next NUL and parses what came before it; only the reader calls it. A
  // wait the context ends keeps what was read, so the stream stays usable.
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
      if (in.size() > kMaxMessageBytes) return broke("devtools message is too large");
      const std::size_t have = in.size();
      in.resize(have + kReadChunk);
      const ssize_t n = ::recv(fd, in.data() + have, kReadChunk, MSG_DONTWAIT);
      in.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      // A peer that closed with our command unread resets the stream: closed all the same.
      if (n == 0 || errno == ECONNRESET) return broke("devtools pipe closed");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(fd, POLLIN, ctx)) return core::Fail(contextError(ctx));
        continue;
      }
      core::Error e = core::SystemError("devtools read", errno);
      Break(e);
      return core::Fail(e);
    }
  }

  core::Result<core::Json> broke(std::string text) {
    Break(core::MakeError(text));
    return core::Fail(std::move(text));
  }

  // Files a message where its waiter looks: a reply under its id (dropped when nobody
  // awaits it any more), an event under its session.
  void DispatchLocked(core::Json message) {
    if (auto id = message.find("id"); id != message.end()) {
      if (id->is_number_integer() && awaited.contains(id->get<int64_t>())) {
        replies.emplace(id->get<int64_t>(), std::move(message));
      }
      return;
    }
    auto s = message.find("sessionId");
    std::string session = s != message.end() && s->is_string() ? s->get<std::string>() : std::string();
    auto& queue = events[session];
    if (queue.size() >= kMaxQueuedEvents) queue.pop_front();
    queue.push_back(std::move(message));
  }

  // Waits until `take` finds what the caller waits for, reading the stream whenever no
  // other waiter is, until the stream breaks or the context ends.
  core::Result<core::Json> Await(const std::function<std::optional<core::Json>()>& take, const core::Context& ctx) {
    std::unique_lock lock(mu);
    for (;;) {
      if (auto got = take()) return std::move(*got);
      if (broken) return core::Fail(BrokenLocked());
      if (ctx.Done()) return core::Fail(contextError(ctx));
      if (reading) {
        arrived.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
        continue;
      }
      reading = true;
      lock.unlock();
      auto message = Read(ctx);
      lock.lock();
      reading = false;
      if (message) DispatchLocked(std::move(*message));
      arrived.notify_all();
      if (!message && !broken && !ctx.Done()) return core::Fail(message.error());
    }
  }
};

namespace {

bool isEvent(const core::Json& m, std::string_view method) {
  auto it = m.find("method");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == method;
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
  int64_t id = 0;
  {
    std::lock_guard lock(m.mu);
    id = m.next_id++;
    m.awaited.insert(id);
  }
  auto forget = [&] {
    std::lock_guard lock(m.mu);
    m.awaited.erase(id);
    m.replies.erase(id);
  };
  core::Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = core::EncodeJSON(message);
  text.push_back('\0');
  if (auto st = m.Write(text, ctx); !st) {
    forget();
    return core::Fail(st.error());
  }
  auto reply = m.Await(
      [&]() -> std::optional<core::Json> {
        auto it = m.replies.find(id);
        if (it == m.replies.end()) return std::nullopt;
        core::Json r = std::move(it->second);
        m.replies.erase(it);
        m.awaited.erase(id);
        return r;
      },
      ctx);
  if (!reply) {
    forget();
    return core::Fail(reply.error());
  }
  if (auto err = reply->find("error"); err != reply->end() && err->is_object()) {
    return core::Fail(err->value("message", std::string("devtools error")) + " (" +
                      std::to_string(err->value("code", int64_t{0})) + ")");
  }
  auto result = reply->find("result");
  return result != reply->end() && result->is_object() ? *result : core::Json::object();
}

core::Result<core::Json> Connection::WaitEvent(std::string_view method, std::string_view session_id,
                                               const core::Context& ctx) {
  Impl& m = *impl_;
  return m.Await(
      [&]() -> std::optional<core::Json> {
        auto q = m.events.find(session_id);
        if (q == m.events.end()) return std::nullopt;
        for (auto it = q->second.begin(); it != q->second.end(); ++it) {
          if (isEvent(*it, method)) {
            core::Json params = paramsOf(*it);
            q->second.erase(it);
            return params;
          }
        }
        return std::nullopt;
      },
      ctx);
}

void Connection::DropEvents(std::string_view session_id) {
  std::lock_guard lock(impl_->mu);
  if (auto q = impl_->events.find(session_id); q != impl_->events.end()) impl_->events.erase(q);
}

bool Connection::Healthy() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->broken;
}

}  // namespace tarnwick::devtools
