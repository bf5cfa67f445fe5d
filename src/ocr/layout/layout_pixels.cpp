/*
 * Turns a page picture into two byte planes, grey and class bits, and answers from them whether a
 * pixel looks like pale lettering. FromPix and FromRGB size both planes first and then fill them
 * by the same index, so position i in one plane belongs to position i in the other. Opaque rows
 * take a fast integer path, and pixels with alpha go through the 16-bit premultiplied colour. The
 * lettering tests read just these planes: lightTextGroundCounts sums dark neighbours for a whole
 * row, and isPDFOCRLightTextPixel probes around one pixel.
 */
#include "ocr/layout/layout_pixels.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstring>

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
  // The three rows must not overlap, as __restrict promises the compiler. For example (200, 60,
  // 60) has chroma 140 and grey 102, so its class is 4 | 16 | 32 = 52: ink, coloured, and dark
  // enough to be ground.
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

// Negative sizes become 0, which leaves an image that empty() reports. The product is taken in
// size_t because width times height of a large page could overflow int.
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

// A null picture or a failed conversion gives an empty image instead of an error, so callers have
// to check empty().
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
  // Alpha is asked of the given picture, not of the converted copy, so whatever the conversion
  // puts in the fourth byte is not used for premultiplying.
  const bool alpha = pixGetSpp(const_cast<Pix*>(image)) == 4;
  const int w = pixGetWidth(src), h = pixGetHeight(src), wpl = pixGetWpl(src);
  out.allocate(w, h);
  const l_uint32* data = pixGetData(src);
  for (int y = 0; y < h; ++y) {
    // Rows are stepped by leptonica's words per line, while the planes are packed by width; the
    // two offsets are kept apart for that reason.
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

// A buffer shorter than width * height * 3 gives an empty image, and surplus bytes are ignored.
// Each triple is packed with red in the top byte, the layout FromPix reads, so both sources share
// one conversion.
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

void pdfOCRLayoutImage::lightTextGroundCounts(int y, std::vector<std::uint8_t>& counts) const {
  counts.assign(static_cast<std::size_t>(std::max(0, width_)), 0);
  if (y < 0 || y >= height_) return;
  std::uint8_t* out = counts.data();
  auto addRow = [&](int ny, int shift) {
    if (ny < 0 || ny >= height_) return;
    const std::uint8_t* cls = classRow(ny);
    // out[x] += bit of cls[x + shift], for the x whose probe lies in the image.
    // Eight pixels at a time in one 64-bit word: the counts stay under 13, so no byte
    // carries into the next.
    const int from = std::max(0, -shift), to = std::min(width_, width_ - shift);
    int x = from;
    for (; x + 8 <= to; x += 8) {
      std::uint64_t bits, sum;
      std::memcpy(&bits, cls + x + shift, 8);
      std::memcpy(&sum, out + x, 8);
      // Bit 5 of each class byte moves to bit 0 of the same byte, and the mask removes what slid
      // in from the neighbouring byte.
      sum += (bits >> 5) & 0x0101010101010101ULL;
      std::memcpy(out + x, &sum, 8);
    }
    for (; x < to; ++x) out[x] += (cls[x + shift] >> 5) & 1;
  };
  static_assert(kGrayBelow174 == 1 << 5);
  for (int d : {2, 4, 6}) {
    addRow(y, -d);
    addRow(y, d);
    addRow(y - d, 0);
    addRow(y + d, 0);
  }
}

bool pdfOCRLayoutImage::isPDFOCRColoredTextBackgroundPixel(int x, int y, int center_gray) const {
  return coloredBackgroundAt(index(x, y), center_gray);
}

// Four coloured probes settle it at once, whatever the white count. With two or three, at most
// four probes may be white: three coloured and five white is refused. Probes outside the image
// count for neither side, so a pixel near the border has fewer chances.
bool pdfOCRLayoutImage::isPDFOCRLightTextPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  if (!(classes(x, y) & kLightTextCandidate)) return false;
  const int center = gray(x, y);
  int colored = 0, white = 0;
  auto probe = [&](std::size_t n) {
    const std::uint8_t c = class_[n];
    if (c & kWhitePanelPixel) {
      ++white;
      return false;
    }
    return coloredBackgroundAt(n, center) && ++colored >= 4;
  };
  const std::size_t i = index(x, y);
  if (x >= 6 && y >= 6 && x + 6 < width_ && y + 6 < height_) {
    // Inside the margin every probe lies in the image.
    const std::ptrdiff_t row = width_;
    const std::ptrdiff_t offsets[12] = {-2, 2, -2 * row, 2 * row, -4, 4, -4 * row, 4 * row, -6, 6, -6 * row, 6 * row};
    for (std::ptrdiff_t d : offsets) {
      if (probe(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + d))) return true;
    }
  } else {
    for (const auto& d : kProbes) {
      const int nx = x + d[0], ny = y + d[1];
      if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
      if (probe(index(nx, ny))) return true;
    }
  }
  return colored >= 2 && white <= 4;
}

}  // namespace tarnwick::ocr
