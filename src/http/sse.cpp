#include "http/sse.h"

#include <string>

#include "http/worker_pool.h"

namespace tarnwick::http {

void SSEWriter::Begin(std::string_view content_type) {
  // A stream lives as long as its client: it must not hold a place of the bounded pool.
  WorkerPool::LeaveCurrentPool();
  auto& h = c_.w.Header();
  h.Set("Content-Type", content_type);
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  c_.w.WriteHeader(200);
}

bool SSEWriter::Send(std::string_view event, const core::OrderedJson& data) {
  std::string frame;
  frame.reserve(64);
  frame += "event: ";
  frame += event;
  frame += "\ndata: ";
  frame += core::EncodeJSON(data);
  frame += "\n\n";
  if (!c_.w.Write(frame)) return false;
  return c_.w.Flush();
}

}  // namespace tarnwick::http
