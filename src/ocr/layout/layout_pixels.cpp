#include "ocr/layout/layout_pixels.h"

#include <leptonica/allheaders.h>

#include <algorithm>

namespace tarnwick::ocr {

namespace {

// The probe offsets of the light-text class, nearest first.
constexpr int kProbes[12][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-4, 0}, {4, 0},
                                {0, -4}, {0, 4}, {-6, 0}, {6, 0}, {0, -6}, {0, 6}};

// One row of opaque pixels (the 8-bit channels come back unchanged from the 16-bit
// ones), in 32-bit arithmetic without branches: reading the page is most of the cost of
// its layout.
void classifyOpaqueRow(const l_uint32* __restrict row, std::uint8_t* __restrict grey, std::uint8_t* __restrict cls,
                       int w) {
  for (int x = 0; x < w; ++x) {
    const std::uint32_t px = row[x];
    const std::uint32_t r = px >> 24, g = (px >> 16) & 0xff, b = (px >> 8) & 0xff;
    const std::uint32_t luma = opaqueLuma8(r, g, b);
    grey[x] = static_cast<std::uint8_t>(luma);
    cls[x] = pdfOCRPixelClassOf(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b), static_cast<int>(luma));
  }
}

}  // namespace

rgba8 rgba8Of(const premultipliedRGB16& c) {
  return {static_cast<int>(c.R >> 8), static_cast<int>(c.G >> 8), static_cast<int>(c.B >> 8)};
}

void pdfOCRLayoutImage::allocate(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  const std::size_t n = static_cast<std::size_t>(width_) * height_;
  gray_.assign(n, 0);
  class_.assign(n, 0);
}

void pdfOCRLayoutImage::set(std::size_t i, const rgba8& c, int gray) {
  gray_[i] = static_cast<std::uint8_t>(gray);
  class_[i] = pdfOCRPixelClassOf(c, gray);
}

pdfOCRLayoutImage pdfOCRLayoutImage::FromPix(const Pix* image) {
  pdfOCRLayoutImage out;
  if (!image) return out;
  Pix* src = const_cast<Pix*>(image);
  decodedImage converted;
  if (pixGetDepth(src) != 32) {
    converted.reset(pixConvertTo32(src));
    if (!converted) return out;
    src = converted.get();
  }
  const bool alpha = pixGetSpp(const_cast<Pix*>(image)) == 4;
  const int w = pixGetWidth(src), h = pixGetHeight(src), wpl = pixGetWpl(src);
  out.allocate(w, h);
  const l_uint32* data = pixGetData(src);
  for (int y = 0; y < h; ++y) {
    const l_uint32* row = data + static_cast<std::size_t>(y) * wpl;
    const std::size_t base = out.index(0, y);
    if (!alpha) {
      classifyOpaqueRow(row, out.gray_.data() + base, out.class_.data() + base, w);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const premultipliedRGB16 c = premultipliedRGB16Of(row[x], alpha);
      out.set(base + x, rgba8Of(c), premultipliedLuma8(c));
    }
  }
  return out;
}

pdfOCRLayoutImage pdfOCRLayoutImage::FromRGB(int width, int height, const std::vector<std::uint8_t>& rgb) {
  pdfOCRLayoutImage out;
  if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return out;
  out.allocate(width, height);
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    const std::uint32_t px = (std::uint32_t{rgb[3 * i]} << 24) | (std::uint32_t{rgb[3 * i + 1]} << 16) |
                             (std::uint32_t{rgb[3 * i + 2]} << 8) | 0xff;
    const premultipliedRGB16 c = premultipliedRGB16Of(px, false);
    out.set(i, rgba8Of(c), premultipliedLuma8(c));
  }
  return out;
}

bool pdfOCRLayoutImage::isPDFOCRColoredTextBackgroundPixel(int x, int y, int center_gray) const {
  const int g = gray(x, y);
  if (center_gray - g <= 41 || g >= 174) return false;
  if (classes(x, y) & kChromaAtLeast24) return true;
  return g <= 109;
}

bool pdfOCRLayoutImage::isPDFOCRLightTextPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  if (!(classes(x, y) & kLightTextCandidate)) return false;
  const int center = gray(x, y);
  int colored = 0, white = 0;
  for (const auto& d : kProbes) {
    const int nx = x + d[0], ny = y + d[1];
    if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
    if (isPDFOCRWhitePanelPixel(nx, ny)) {
      ++white;
      continue;
    }
    if (isPDFOCRColoredTextBackgroundPixel(nx, ny, center)) {
      if (++colored >= 4) return true;
    }
  }
  return colored >= 2 && white <= 4;
}

}  // namespace tarnwick::ocr
