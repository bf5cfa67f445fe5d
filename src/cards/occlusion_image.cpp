// The rendered page as the block detector reads it: decoded straight into one RGB buffer
// that the caller keeps from page to page, so a 30-page scan allocates it once.
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "cards/occlusion.h"

namespace tarnwick::cards {

namespace {

bool isJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3); }
bool isPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

bool sizeFits(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxOcclusionImagePixels; }

bool decodeJPEG(std::string_view bytes, occlusionImage& into) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(tj, src, size, &w, &h, &subsamp, &colorspace) == 0 && sizeFits(w, h);
  if (ok) {
    into.RGB.resize(static_cast<std::size_t>(w) * h * 3);
    ok = tjDecompress2(tj, src, size, into.RGB.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
    into.Width = w;
    into.Height = h;
  }
  tjDestroy(tj);
  return ok;
}

bool decodePNG(std::string_view bytes, occlusionImage& into) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  if (!sizeFits(image.width, image.height)) {
    png_image_free(&image);
    return false;
  }
  // With alpha kept the colour channels come out as stored, never blended with a
  // backdrop; the alpha byte is then dropped in place.
  image.format = PNG_FORMAT_RGBA;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  into.RGB.resize(pixels * 4);
  if (!png_image_finish_read(&image, nullptr, into.RGB.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  uint8_t* d = into.RGB.data();
  for (std::size_t i = 0; i < pixels; ++i) std::memmove(d + 3 * i, d + 4 * i, 3);
  into.RGB.resize(pixels * 3);
  into.Width = w;
  into.Height = h;
  return true;
}

}  // namespace

bool decodeOcclusionImage(std::string_view bytes, occlusionImage& into) {
  const bool ok = isJPEG(bytes) ? decodeJPEG(bytes, into) : isPNG(bytes) && decodePNG(bytes, into);
  if (!ok) {
    into.Width = into.Height = 0;
    into.RGB.clear();
  }
  return ok;
}

}  // namespace tarnwick::cards
