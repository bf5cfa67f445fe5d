// One WebSocket connection to a browser's DevTools endpoint, speaking the protocol's JSON
// messages: commands with numbered replies, and events, on the browser itself or on a
// page session attached in flat mode. Every wait runs under the caller's context, so a
// passed deadline or a client that went away ends it at once.
//
// Not thread-safe: one caller drives a connection at a time.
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
  // Connects to ws://host:port<path>.
  static core::Result<std::unique_ptr<Connection>> Dial(const std::string& host, uint16_t port,
                                                        const std::string& path,
                                                        const core::Context& ctx);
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
  // Forgets the events received so far.
  void DropEvents();
  // False once a read or write failed or was cut short: the stream is then unusable.
  bool Healthy() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::devtools
