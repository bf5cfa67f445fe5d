// Pictures handed to the OCR core: the re-encoding of uploaded images, the decoding of
// page images, and the grey contrast variants written for a second reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

struct Pix;

namespace tarnwick::ocr {

// Above this many pixels (by the header) an image is not decoded: a small, highly
// compressed file could otherwise take gigabytes once decoded.
inline constexpr std::int64_t kMaxDecodedImagePixels = 50'000'000;

struct pixDeleter {
  void operator()(Pix* p) const;
};
using decodedImage = std::unique_ptr<Pix, pixDeleter>;

// PNG, JPEG or GIF bytes decoded; anything else, or a header over the pixel limit, fails.
core::Result<decodedImage> decodeOCRImageBytes(std::string_view bytes);

// PNG, JPEG and GIF pictures re-encoded as JPEG at quality 95 (".jpg"); anything else,
// or a picture too large to decode, goes unchanged as ".png".
std::pair<std::string, std::string> normalizeOCRRuntimeImage(std::string bytes);

// The image file decoded by its content.
core::Result<decodedImage> decodePDFOCRSourceImage(const std::filesystem::path& path);

// (g − 128) × 1.65 + 128, rounded half away from zero, clamped to 0..255, then 255 − v
// when inverted.
int pdfOCRContrastGray(int g, bool inverted);

// The image as 8-bit grey (luma of the premultiplied colour), contrast-stretched and
// optionally inverted, written as PNG.
core::Status writePDFOCRContrastImage(const Pix* image, const std::filesystem::path& path, bool inverted);

}  // namespace tarnwick::ocr
