// Images sent by clients for recognition (plain base64 or a data URL, at most 20 MiB
// decoded), and POST /api/ocr/recognize.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/context.h"

namespace tarnwick::api {

inline constexpr std::size_t kMaxOCRImageBytes = 20u << 20;

// Fails with "image is required", "invalid base64 image" or "image is too large: %d bytes"
// (code kInvalid).
core::Result<std::string> decodeOCRImage(std::string_view image);

// The text of one picture: from the vision model of the request's "ai" setting when it
// names one, else from the local OCR pipeline through a private temporary file.
void handleOCRRecognize(http::Context& c);

}  // namespace tarnwick::api
