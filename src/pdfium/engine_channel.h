// The wire between the backend and its engine processes: one datagram per message on a
// Unix sequenced-packet socket, holding a small JSON header and at most one attached
// descriptor. Bulk data (encoded page images, character tables, outlines) never goes
// through the socket: it travels in an anonymous shared-memory file whose descriptor is
// attached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::pdfium::engine {

inline constexpr std::string_view kTimeoutCode = "engine_timeout";
inline constexpr std::string_view kClosedCode = "engine_closed";
// Carried besides kClosedCode when the peer ended without taking the message sent to it:
// the send found it gone, or it closed with the message still unread in its queue.
inline constexpr std::string_view kUnreadCode = "engine_unread";

struct Message {
  core::Json header;
  int fd = -1;  // owned by the receiver; -1 when none was attached
};

core::Status Send(int sock, const core::Json& header, int fd = -1);
// Waits at most timeout_ms (below 0: without limit). A peer that went away fails with
// kClosedCode (and kUnreadCode when it left a message of ours unread), a wait that ran out
// with kTimeoutCode.
core::Result<Message> Receive(int sock, int timeout_ms);

// One character of a page's text as the engine process reports it; the character table
// is an array of these followed by the font names they point into.
struct CharWire {
  uint32_t code_point = 0;
  uint32_t flags = 0;  // kChar* bits
  double left = 0, right = 0, bottom = 0, top = 0;
  double loose_left = 0, loose_right = 0, loose_bottom = 0, loose_top = 0;
  double font_size = 0;
  float angle = 0;
  float matrix_c = 0, matrix_d = 0;
  int32_t weight = 0;
  uint32_t font_offset = 0, font_length = 0;
  uint32_t r = 0, g = 0, b = 0, a = 0;
};
inline constexpr uint32_t kCharHasBox = 1;
inline constexpr uint32_t kCharHasFont = 2;
inline constexpr uint32_t kCharHasMatrix = 4;
inline constexpr uint32_t kCharHasColor = 8;
inline constexpr uint32_t kCharGenerated = 16;
inline constexpr uint32_t kCharHasLooseBox = 32;

// Bytes into a fresh shared-memory file (its descriptor), and back out.
core::Result<int> BytesToSharedFile(std::string_view bytes);
core::Result<std::string> ReadSharedFile(int fd, std::size_t size);

}  // namespace tarnwick::pdfium::engine
