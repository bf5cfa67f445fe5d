// The PDFium work of one engine instance on one loaded document. The engine process
// runs these; the benchmark runs them in-process as the baseline of a direct render.
// Nothing here is thread-safe: PDFium is not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "pdfium/engine_channel.h"
#include "pdfium/page_analysis.h"
#include "pdfium/pdfium_api.h"
#include "pdfium/records.h"

namespace tarnwick::pdfium {

struct PageGeometry {
  int PageCount = 0;
  double Width = 0;   // points; 0 when no page was asked or it is out of range
  double Height = 0;
};

// One loaded page with its size in points; closed when dropped.
class LoadedPage {
 public:
  static core::Result<std::unique_ptr<LoadedPage>> Load(const PdfiumApi& api, FPDF_DOCUMENT doc, int index);
  ~LoadedPage();
  LoadedPage(const LoadedPage&) = delete;
  LoadedPage& operator=(const LoadedPage&) = delete;

  FPDF_PAGE page() const { return page_; }
  int index() const { return index_; }
  // The page as shown: its /Rotate applied.
  double width() const { return width_; }
  double height() const { return height_; }
  // A box of the page's own space (the engine's character boxes and object bounds,
  // left, bottom, right, top) in the shown page's space, so that boxes, sizes and
  // images agree on a rotated page.
  void ShowBox(double& left, double& bottom, double& right, double& top) const;

 private:
  LoadedPage(const PdfiumApi& api, FPDF_PAGE page, int index);
  const PdfiumApi& api_;
  FPDF_PAGE page_;
  int index_;
  double width_, height_;
  int quarter_turns_ = 0;  // clockwise, 0..3
};

struct RawBookmark {
  std::string Title;            // as the document has it (UTF-8)
  std::optional<int> PageIndex; // from the bookmark's destination or its action's
  int Level = 1;
};
// The bookmark tree in pre-order. A tree that loops back on itself is cut where it does.
std::vector<RawBookmark> ReadBookmarks(const PdfiumApi& api, FPDF_DOCUMENT doc);

struct CharTable {
  std::vector<engine::CharWire> chars;  // one per character index
  std::string font_names;               // the names the entries point into
  double ratio = 0;                     // pixels per point at the asked pixel size
};
// Every character of a page with its box, font and colour, for a page drawn at w × h.
core::Result<CharTable> ReadPageChars(const PdfiumApi& api, const LoadedPage& page, int w, int h);

// Draws the page fitted into w × h (transparent pages over white, as PNG; others as
// JPEG at quality 92) and gives the encoded image.
core::Result<RenderedPage> DrawPage(const PdfiumApi& api, const LoadedPage& page, int w, int h);

// The page's objects in pre-order (forms looked into down to kMaxFormDepth) and its
// annotation rectangles; fails only when the objects cannot be counted.
core::Result<RawPageObjects> ReadPageObjects(const PdfiumApi& api, const LoadedPage& page);
// The wire form the engine process sends them in, and back (untrusted on the way in).
std::string EncodePageObjects(const RawPageObjects& raw);
core::Result<RawPageObjects> DecodePageObjects(std::string_view payload);

// Encoders, shared with the tests that check what they produce.
core::Result<std::string> EncodeJPEG(const unsigned char* rgbx, int w, int h, int stride, int quality);
core::Result<std::string> EncodePNG(const unsigned char* rgb, int w, int h);

}  // namespace tarnwick::pdfium
