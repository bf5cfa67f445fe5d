// The DevTools connection to a browser started with "--remote-debugging-pipe": the
// browser reads commands from its descriptor 3 and writes replies and events to its
// descriptor 4, each message one JSON text followed by a NUL byte. Here both are one end
// of a stream socket pair, so a write to a browser that is gone fails instead of raising
// SIGPIPE. Commands get numbered replies; events come on the browser itself or on a page
// session attached in flat mode. Every wait runs under the caller's context, so a passed
// deadline or a client that went away ends it at once. Nobody else can reach the
// browser: it listens on no port.
//
// Thread-safe: several jobs drive their own sessions over one browser at once. Whoever
// waits reads the stream for everyone, and hands on the replies and events it finds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::devtools {

class Connection {
 public:
  // Takes over `fd`, the parent's end of the browser's pipe.
  static std::unique_ptr<Connection> OverPipe(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the command (to the session when `session_id` is not empty) and waits for its
  // reply: the "result" object, or the protocol's error as "<message> (<code>)".
  core::Result<core::Json> Call(std::string_view method, core::Json params,
                                std::string_view session_id, const core::Context& ctx);
  // Waits for an event of that method on that session; events that arrived while a
  // reply was awaited count. Returns the event's "params".
  core::Result<core::Json> WaitEvent(std::string_view method, std::string_view session_id,
                                     const core::Context& ctx);
  // Forgets the events received so far for that session.
  void DropEvents(std::string_view session_id);
  // False once the browser closed its end or a write was cut short: the stream is then
  // unusable.
  bool Healthy() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::devtools
