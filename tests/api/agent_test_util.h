// Helpers for the assistant's route tests: reading server-sent events and opening a
// streamed chat on a raw connection.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/fake_endpoint.h"
#include "support/http_client.h"

namespace tarnwick::api::testing {

struct SSEEvent {
  std::string event;
  core::Json data;
  bool operator==(const SSEEvent&) const = default;
};

inline void PrintTo(const SSEEvent& e, std::ostream* os) { *os << e.event << " " << e.data.dump(); }

// The "event:"/"data:" frames in a reply body or in raw bytes (chunk framing sits only
// between frames, since every frame is flushed on its own).
inline std::vector<SSEEvent> SSEEvents(const std::string& text) {
  std::vector<SSEEvent> out;
  std::size_t pos = 0;
  while ((pos = text.find("event: ", pos)) != std::string::npos) {
    const std::size_t name_end = text.find('\n', pos);
    if (name_end == std::string::npos) break;
    SSEEvent e{text.substr(pos + 7, name_end - pos - 7), nullptr};
    pos = name_end + 1;
    if (text.compare(pos, 6, "data: ") != 0) continue;
    const std::size_t data_end = text.find('\n', pos);
    auto j = core::ParseJSON(text.substr(pos + 6, data_end - pos - 6));
    if (j) e.data = *j;
    out.push_back(std::move(e));
    pos = data_end;
  }
  return out;
}

// Sends POST /api/agent/chat/stream on a raw connection; the reply is read by the caller.
inline std::unique_ptr<tarnwick::testing::RawConnection> OpenChatStream(uint16_t port, const core::Json& body) {
  auto conn = std::make_unique<tarnwick::testing::RawConnection>("127.0.0.1", port);
  const std::string text = core::EncodeJSON(body);
  conn->SendText("POST /api/agent/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  return conn;
}

}  // namespace tarnwick::api::testing
