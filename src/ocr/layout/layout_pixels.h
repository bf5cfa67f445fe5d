// The page image as the layout rules read it, and the pixel classes every detector of
// the layout analysis shares. The image is decoded once into two planes of one byte per
// pixel, its grey and its classes, so that the detectors that read the page again and
// again touch three bytes instead of converting a colour each time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ocr/layout/ocr_regions.h"
#include "ocr/ocr_image.h"


namespace tarnwick::ocr {

// Halves rounded away from zero, as every threshold of the layout rules is.
inline int roundHalfAwayFromZero(double v) { return static_cast<int>(std::lround(v)); }

// 8-bit channels of a 16-bit premultiplied colour, each shifted right by 8.
struct rgba8 {
  int R = 0, G = 0, B = 0;
};

// The classes of one pixel's colour: its grey and the class bits below.
enum pdfOCRPixelClass : std::uint8_t {
  kWhitePanelPixel = 1,    // min(r, g, b) >= 226 and chroma <= 36
  kNeutralDarkText = 2,    // grey <= 189 and chroma <= 58
  kInkPixel = 4,           // grey <= 213
  kLightTextCandidate = 8, // grey >= 178 and chroma <= 82 (before its neighbours are probed)
  kChromaAtLeast24 = 16,   // chroma >= 24
  kGrayBelow174 = 32,      // dark enough to be ground for light lettering
};
// Branch-free, so that the loop reading a page can be vectorised.
inline std::uint8_t pdfOCRPixelClassOf(int r, int g, int b, int gray) {
  const int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
  const int chroma = hi - lo;
  return static_cast<std::uint8_t>(((lo >= 226) & (chroma <= 36)) * kWhitePanelPixel |
                                   ((gray <= 189) & (chroma <= 58)) * kNeutralDarkText |
                                   (gray <= 213) * kInkPixel |
                                   ((gray >= 178) & (chroma <= 82)) * kLightTextCandidate |
                                   (chroma >= 24) * kChromaAtLeast24 | (gray < 174) * kGrayBelow174);
}
inline std::uint8_t pdfOCRPixelClassOf(const rgba8& c, int gray) { return pdfOCRPixelClassOf(c.R, c.G, c.B, gray); }

// premultipliedLuma8 of an opaque colour, in 32-bit arithmetic (the weights times 257
// sum to under 2^32 / 255).
inline std::uint32_t opaqueLuma8(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (r * 5035915u + g * 9886790u + b * 1920047u + 32768u) >> 24;
}

class pdfOCRLayoutImage {
 public:
  pdfOCRLayoutImage() = default;
  // The decoded page image (any depth leptonica reads; alpha premultiplied when present).
  static pdfOCRLayoutImage FromPix(const Pix* pix);
  // Pixels given as 8-bit r, g, b already premultiplied (tests, generated pictures).
  static pdfOCRLayoutImage FromRGB(int width, int height, const std::vector<std::uint8_t>& rgb);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  imageRect bounds() const { return {0, 0, width_, height_}; }
  std::uint8_t gray(int x, int y) const { return gray_[index(x, y)]; }
  std::uint8_t classes(int x, int y) const { return class_[index(x, y)]; }
  const std::uint8_t* grayRow(int y) const { return gray_.data() + index(0, y); }
  const std::uint8_t* classRow(int y) const { return class_.data() + index(0, y); }

  bool isPDFOCRWhitePanelPixel(int x, int y) const { return classes(x, y) & kWhitePanelPixel; }
  bool isPDFOCRNeutralDarkTextPixel(int x, int y) const { return classes(x, y) & kNeutralDarkText; }
  bool isPDFOCRInkPixel(int x, int y) const { return classes(x, y) & kInkPixel; }
  // Pale, almost neutral lettering on darker or coloured ground, judged by 12 probes at
  // 2, 4 and 6 px along the axes.
  bool isPDFOCRLightTextPixel(int x, int y) const;
  // For each pixel of row y, how many of its 12 probe points are darker than 174 grey:
  // a pixel with fewer than 2 is no light lettering, whatever its neighbours. Vector
  // friendly, so that a page of grey paper is ruled out without probing each pixel.
  void lightTextGroundCounts(int y, std::vector<std::uint8_t>& counts) const;
  // A probe neighbour that is ground for light lettering of the centre's grey.
  bool isPDFOCRColoredTextBackgroundPixel(int x, int y, int center_gray) const;

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * width_ + x; }
  // Darker than the centre by more than 41 and below 174, and coloured or quite dark.
  bool coloredBackgroundAt(std::size_t i, int center_gray) const {
    const int g = gray_[i];
    if (center_gray - g <= 41 || g >= 174) return false;
    return (class_[i] & kChromaAtLeast24) || g <= 109;
  }
  void allocate(int width, int height);
  void set(std::size_t i, const rgba8& c, int gray);

  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> gray_;
  std::vector<std::uint8_t> class_;
};

// The 8-bit channels and grey of a 16-bit premultiplied colour.
rgba8 rgba8Of(const premultipliedRGB16& c);

}  // namespace tarnwick::ocr
