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

// A 32-bit pixel (r, g, b, a from the high byte down) as 16-bit alpha-premultiplied
// channels, alpha taken as opaque unless the image carries one.
struct premultipliedRGB16 {
  std::uint64_t R = 0, G = 0, B = 0;
};
inline premultipliedRGB16 premultipliedRGB16Of(std::uint32_t px, bool alpha) {
  const std::uint64_t a = (alpha ? (px & 0xff) : 255) * 0x101;
  auto comp = [&](int shift) { return ((px >> shift) & 0xff) * 0x101ULL * a / 0xffff; };
  return {comp(24), comp(16), comp(8)};
}
// The 8-bit luma of 16-bit channels (weights 0.299, 0.587, 0.114 in 16.16 fixed point).
inline int premultipliedLuma8(const premultipliedRGB16& c) {
  return static_cast<int>((19595 * c.R + 38470 * c.G + 7471 * c.B + 32768) >> 24);
}

// (g − 128) × 1.65 + 128, rounded half away from zero, clamped to 0..255, then 255 − v
// when inverted.
int pdfOCRContrastGray(int g, bool inverted);

// The image as 8-bit grey (luma of the premultiplied colour), contrast-stretched and
// optionally inverted, written as PNG.
core::Status writePDFOCRContrastImage(const Pix* image, const std::filesystem::path& path, bool inverted);

}  // namespace tarnwick::ocr
