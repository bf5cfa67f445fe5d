// Images sent by clients for recognition: plain base64 or a data URL, at most 20 MiB
// decoded.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::api {

inline constexpr std::size_t kMaxOCRImageBytes = 20u << 20;

// Fails with "image is required", "invalid base64 image" or "image is too large: %d bytes"
// (code kInvalid).
core::Result<std::string> decodeOCRImage(std::string_view image);

}  // namespace tarnwick::api
