/*
 * Decodes image bytes into Leptonica pictures and encodes pictures for OCR, as a JPEG or as a grey
 * PNG with stretched contrast. Bytes from memory and from a file pass the same gate, which checks
 * the signature and the pixel count in the header before the decoder runs, so a small file that
 * declares a huge picture is refused early. Smart owners hold the pictures and encoder buffers, so
 * an early return frees them.
 */
#include "ocr/ocr_image.h"

#include <leptonica/allheaders.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/path.h"
#include "core/scratch_dir.h"
#include "filesys/pdf/pdf_images.h"

namespace tarnwick::ocr {

namespace fs = std::filesystem;

namespace {

// The decoder's own messages would go to our standard error on every bad upload.
void quietDecoder() {
  // The severity is one setting for the whole process, so setting it once is enough.
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

bool knownFormat(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xff\xd8") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a");
}

// The encoders allocate their output with Leptonica's allocator, so it must go back through
// lept_free.
struct lepBytes {
  l_uint8* data = nullptr;
  ~lepBytes() { lept_free(data); }
};

}  // namespace

// pixDestroy gives up one reference and nulls the pointer it is handed, here only the local copy.
void pixDeleter::operator()(Pix* p) const { pixDestroy(&p); }

core::Result<decodedImage> decodeOCRImageBytes(std::string_view bytes) {
  if (!knownFormat(bytes)) return core::Fail("image: unknown format", std::string(core::kInvalid));
  const auto [w, h] = filesys::imageDataDimensions(bytes);
  if (w <= 0 || h <= 0) return core::Fail("image: unreadable header", std::string(core::kInvalid));
  if (w * h > kMaxDecodedImagePixels) {
    return core::Fail("image: " + std::to_string(w) + "x" + std::to_string(h) + " pixels is too large to decode",
                      std::string(core::kInvalid));
  }
  quietDecoder();
  Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (!pix) return core::Fail("image: decoding failed", std::string(core::kInvalid));
  return decodedImage(pix);
}

std::pair<std::string, std::string> normalizeOCRRuntimeImage(std::string bytes) {
  auto image = decodeOCRImageBytes(bytes);
  // On failure the input comes back unchanged, labelled ".png" whatever its real format, and the
  // caller sees no error.
  if (!image) return {std::move(bytes), ".png"};
  decodedImage rgb(pixConvertTo32(image->get()));
  lepBytes out;
  size_t size = 0;
  if (!rgb || pixWriteMemJpeg(&out.data, &size, rgb.get(), 95, 0) != 0 || !out.data) {
    return {std::move(bytes), ".png"};
  }
  return {std::string(reinterpret_cast<const char*>(out.data), size), ".jpg"};
}

core::Result<decodedImage> decodePDFOCRSourceImage(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::FileError("open", path, errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decodeOCRImageBytes(bytes);
}

int pdfOCRContrastGray(int g, bool inverted) {
  // Stretches the distance from 128 by 1.65: 100 becomes 81.8, rounded to 82, or 173 when
  // inverted. Inputs up to 50 end at 0 and those from 205 at 255.
  double v = std::round((g - 128) * 1.65 + 128);  // std::round rounds halves away from zero
  v = std::clamp(v, 0.0, 255.0);
  const int out = static_cast<int>(v);
  return inverted ? 255 - out : out;
}

core::Status writePDFOCRContrastImage(const Pix* image, const fs::path& path, bool inverted) {
  if (!image) return core::Fail("missing PDF OCR contrast source image");
  Pix* src = const_cast<Pix*>(image);
  decodedImage rgb(pixConvertTo32(src));
  if (!rgb) return core::Fail("PDF OCR contrast: colour conversion failed");
  // Leptonica marks a picture with an alpha channel by 4 samples per pixel.
  const bool alpha = pixGetSpp(src) == 4;
  const int w = pixGetWidth(rgb.get()), h = pixGetHeight(rgb.get());
  decodedImage grey(pixCreate(w, h, 8));
  if (!grey) return core::Fail("PDF OCR contrast: out of memory");
  const l_uint32* in = pixGetData(rgb.get());
  l_uint32* out = pixGetData(grey.get());
  // Row strides count 32-bit words, not pixels: a grey row 10 pixels wide takes 3 words.
  const int in_wpl = pixGetWpl(rgb.get()), out_wpl = pixGetWpl(grey.get());
  for (int y = 0; y < h; ++y) {
    const l_uint32* row = in + y * in_wpl;
    l_uint32* orow = out + y * out_wpl;
    for (int x = 0; x < w; ++x) {
      const int luma = premultipliedLuma8(premultipliedRGB16Of(row[x], alpha));
      // The macro places the byte by Leptonica's order within a word; plain byte indexing would
      // mix up neighbouring pixels on little-endian machines.
      SET_DATA_BYTE(orow, x, pdfOCRContrastGray(luma, inverted));
    }
  }
  lepBytes png;
  size_t size = 0;
  if (pixWriteMemPng(&png.data, &size, grey.get(), 0) != 0 || !png.data) {
    return core::Fail("PDF OCR contrast: PNG encoding failed");
  }
  // The variants lie in a folder of their own; nobody else needs to read them.
  return core::writePrivateFile(path, std::string_view(reinterpret_cast<const char*>(png.data), size));
}

}  // namespace tarnwick::ocr
