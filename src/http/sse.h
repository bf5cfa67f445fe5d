#pragma once

#include <string_view>

#include "core/json.h"
#include "http/context.h"

namespace tarnwick::http {

// A server-sent event stream on one reply: each frame is "event: <name>\n",
// "data: <compact JSON>\n" and an empty line, flushed to the client at once.
class SSEWriter {
 public:
  explicit SSEWriter(Context& c) : c_(c) {}
  // Sets the stream headers; the status goes out with the first frame.
  void Begin(std::string_view content_type = "text/event-stream");
  // Sends one frame; false when the client can no longer be written to. A value that
  // cannot be encoded is skipped and counts as sent.
  bool Send(std::string_view event, const core::OrderedJson& data);

 private:
  Context& c_;
};

}  // namespace tarnwick::http
