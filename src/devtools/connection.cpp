#include "devtools/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <optional>

namespace tarnwick::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A printed PDF comes back in one message as Base64; large documents with images make
// that big, so the cap sits far above any page we print.
constexpr std::size_t kMaxMessageBytes = 512u << 20;
// Events nobody waits for are kept only this far back.
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr auto kPollSlice = std::chrono::milliseconds(50);

core::Error contextError(const core::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return core::MakeError("context canceled", std::string(core::kCancelled));
}

}  // namespace

struct Connection::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<core::Json> events;
  int64_t next_id = 1;
  bool healthy = true;

  // Starts one asynchronous operation and runs the loop until it completes or the
  // context ends; on the latter the socket is cancelled and the stream given up.
  template <class Start>
  core::Status Run(const core::Context& ctx, std::string_view what, Start start) {
    if (!healthy) return core::Fail("devtools connection is closed");
    std::optional<beast::error_code> done;
    start([&done](beast::error_code ec, auto&&...) { done = ec; });
    ioc.restart();
    while (!done) {
      if (ctx.Done()) {
        beast::get_lowest_layer(ws).socket().cancel();
        ioc.restart();
        ioc.run();
        healthy = false;
        return core::Fail(contextError(ctx));
      }
      ioc.run_for(kPollSlice);
    }
    if (*done) {
      healthy = false;
      return core::Fail(std::string(what) + ": " + done->message());
    }
    return {};
  }

  // Reads one message and parses it.
  core::Result<core::Json> Read(const core::Context& ctx) {
    buffer.clear();
    if (auto st = Run(ctx, "devtools read", [&](auto handler) { ws.async_read(buffer, std::move(handler)); }); !st) {
      return core::Fail(st.error());
    }
    auto parsed = core::ParseJSON(beast::buffers_to_string(buffer.data()));
    buffer.clear();
    if (!parsed || !parsed->is_object()) return core::Fail("devtools sent a message that is not a JSON object");
    return std::move(*parsed);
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
  if (impl_->healthy) {
    // Best effort: the browser is ended right after anyway.
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

core::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& host, uint16_t port,
                                                           const std::string& path,
                                                           const core::Context& ctx) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return core::Fail("devtools address " + host + ": " + ec.message());
  const tcp::endpoint endpoint(address, port);
  auto st = impl->Run(ctx, "devtools connect", [&](auto handler) {
    beast::get_lowest_layer(impl->ws).async_connect(endpoint, std::move(handler));
  });
  if (!st) return core::Fail(st.error());
  impl->ws.read_message_max(kMaxMessageBytes);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "tarnwick-devtools");
  }));
  const std::string host_header = address.is_v6() ? "[" + host + "]:" + std::to_string(port)
                                                  : host + ":" + std::to_string(port);
  st = impl->Run(ctx, "devtools handshake", [&](auto handler) {
    impl->ws.async_handshake(host_header, path, std::move(handler));
  });
  if (!st) return core::Fail(st.error());
  impl->ws.text(true);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

core::Result<core::Json> Connection::Call(std::string_view method, core::Json params,
                                          std::string_view session_id, const core::Context& ctx) {
  Impl& m = *impl_;
  const int64_t id = m.next_id++;
  core::Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  const std::string text = core::EncodeJSON(message);
  auto st = m.Run(ctx, "devtools write", [&](auto handler) {
    m.ws.async_write(asio::buffer(text), std::move(handler));
  });
  if (!st) return core::Fail(st.error());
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
