// Pictures of printed text for the OCR tests and benchmarks: lines drawn with the
// system's CJK sans-serif font, black on white, encoded as PNG.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <leptonica/allheaders.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::testing {

inline constexpr const char* kCJKFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// The code points of a UTF-8 text.
inline std::u32string CodePoints(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

// `lines` drawn `px` pixels high, one below the other from the top left, on a white
// picture `width` pixels wide (as high as the lines need, or `height` when larger).
inline std::string TextPNG(const std::vector<std::string>& lines, int width, int px = 40, int height = 0) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&lib) != 0) throw std::runtime_error("freetype");
  // Face 2 of the collection is the simplified-Chinese one.
  if (FT_New_Face(lib, kCJKFont, 2, &face) != 0) throw std::runtime_error(std::string("font ") + kCJKFont);
  FT_Set_Pixel_Sizes(face, 0, px);
  const int line_height = px * 2;
  const int h = std::max(height, static_cast<int>(lines.size()) * line_height + px * 2);
  Pix* pix = pixCreate(width, h, 8);
  pixSetAllArbitrary(pix, 255);
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    int pen = px;
    const int baseline = px * 2 + static_cast<int>(l) * line_height;
    for (char32_t c : CodePoints(lines[l])) {
      if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
      const FT_Bitmap& bm = face->glyph->bitmap;
      for (unsigned y = 0; y < bm.rows; ++y) {
        for (unsigned x = 0; x < bm.width; ++x) {
          const int X = pen + face->glyph->bitmap_left + static_cast<int>(x);
          const int Y = baseline - face->glyph->bitmap_top + static_cast<int>(y);
          if (X < 0 || Y < 0 || X >= width || Y >= h) continue;
          const int ink = bm.buffer[y * bm.pitch + x];
          l_uint32* row = data + Y * wpl;
          SET_DATA_BYTE(row, X, std::min<int>(GET_DATA_BYTE(row, X), 255 - ink));
        }
      }
      pen += static_cast<int>(face->glyph->advance.x >> 6);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  l_uint8* png = nullptr;
  size_t size = 0;
  pixWriteMemPng(&png, &size, pix, 0);
  pixDestroy(&pix);
  std::string out(reinterpret_cast<const char*>(png), size);
  lept_free(png);
  return out;
}

}  // namespace tarnwick::testing
