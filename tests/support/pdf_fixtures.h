// PDFs for the engine's tests and benchmarks. Pages with text and shapes are made by
// PDFium itself in this process; bookmarks, which PDFium cannot write, go into a small
// hand-assembled file.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct TextRun {
  std::string text;  // ASCII or UTF-8
  double x = 72, y = 700;
  float size = 12;
  std::string font = "Helvetica";
  unsigned r = 0, g = 0, b = 0, a = 255;
  double scale = 1;  // a text matrix scale on top of the font size
  int turns = 0;     // quarter turns counter-clockwise of the text's direction
};

struct PageSpec {
  double width = 612, height = 792;
  std::vector<TextRun> runs;
  int rotate = 0;  // quarter turns clockwise the page is shown at (/Rotate)
};

// Saves a document of these pages made with PDFium; its bytes.
std::string MakePDF(const std::vector<PageSpec>& pages);

struct Bookmark {
  std::string title;    // raw bytes of a PDF literal string (parentheses and "\" escaped here)
  int page = 0;         // the target page index
  std::string how = "dest";  // "dest", "action" (a go-to action) or "none"
  std::vector<Bookmark> kids;
};
// A document of `pages` letter pages with these bookmarks. With `transparent`, each page
// is a transparency group holding a half-transparent blue box blended with "Darken"
// (which makes PDFium draw the page on a transparent backdrop; its own page
// creation cannot mark a page so).
std::string MakeOutlinePDF(int pages, const std::vector<Bookmark>& marks, bool transparent = false);

// An image or form XObject for MakeRawPDF: an image of w × h grey pixels, or a form
// with its own content stream and XObjects.
struct XObject {
  bool form = false;
  int w = 1, h = 1;
  std::string content;
  std::vector<std::pair<std::string, XObject>> xobjects;
  std::string pixels;  // an image's grey bytes, rows from the top; empty: all mid grey
};
inline XObject ImageXObject(int w, int h) { return {false, w, h, {}, {}}; }
inline XObject FormXObject(std::string content, std::vector<std::pair<std::string, XObject>> xobjects = {}) {
  return {true, 1, 1, std::move(content), std::move(xobjects)};
}
// A hand-assembled page from raw content: `content` is its content stream drawing the
// named XObjects, `annots` the rectangles of square annotations.
struct RawPage {
  double width = 612, height = 792;
  int rotate = 0;  // degrees, for /Rotate; 0 leaves it out
  std::string content;
  std::vector<std::pair<std::string, XObject>> xobjects;
  std::vector<std::array<double, 4>> annots;
  std::vector<std::pair<std::string, std::string>> fonts;  // resource name, standard font
};
std::string MakeRawPDF(const std::vector<RawPage>& pages);

// A scanned copy of `printed` (horizontal runs) as scanners with OCR write it: one
// page-filling image of the printed page's pixels, `pixels_per_point` to a point, and the
// recognised runs over their words in invisible text (render mode 3). With `rotate` (90,
// 180 or 270) the page is stored turned and shown upright through /Rotate: the image and
// the text are turned back with it.
// Without `text_layer` the page is the image alone, as a plain scanner writes it.
RawPage ScannedPage(const PageSpec& printed, int pixels_per_point, int rotate = 0, bool text_layer = true);

// Writes bytes to a file (creating folders); the path.
std::filesystem::path WritePDF(const std::filesystem::path& p, const std::string& bytes);

// Points the engine at the built backend, whose engine mode a test program lacks.
void UseBuiltEngine();

}  // namespace tarnwick::testing
