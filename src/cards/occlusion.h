// Image-occlusion proposals on a PDF page: runs of text printed in a chosen (or any
// saturated) colour, and light filled bands of a chosen colour on the rendered page,
// merged where they overlap or neighbour and put in reading order. Pure functions over
// the page text and the decoded page image the caller hands in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tarnwick::cards {

inline constexpr int kMaxOcclusionScanPages = 30;
// Each colour runs the detectors once more over every page and adds its own candidates
// before they are merged, so the list is bounded like the pages.
inline constexpr int kMaxOcclusionScanColors = 64;
inline constexpr int kDefaultOcclusionTolerance = 72;

// A box in page points, y growing upward from the page's bottom edge.
struct PDFAnnotationRectX {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  bool operator==(const PDFAnnotationRectX&) const = default;
};

struct pdfSmartOcclusionCandidate {
  std::string ID;
  std::string Detector;
  int PageNumber = 0;
  double PageWidth = 0;
  double PageHeight = 0;
  std::vector<PDFAnnotationRectX> Rects;
  PDFAnnotationRectX AnchorRect;
  std::string Color;
  std::string Text;
};
core::OrderedJson ToJSON(const pdfSmartOcclusionCandidate& c);

// One character of the page text: its text, its box's corners as the engine gives them,
// and its colour text ("#RRGGBB", "#RRGGBBAA" or empty).
struct occlusionPageChar {
  std::string Text;
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  std::string Color;
};
struct occlusionPageText {
  double Width = 0;
  double Height = 0;
  std::vector<occlusionPageChar> Chars;
};

// A decoded page image, three bytes a pixel, rows top to bottom.
struct occlusionImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> RGB;
};
// The largest page image the block detector decodes.
inline constexpr int64_t kMaxOcclusionImagePixels = 50'000'000;
// Decodes a rendered page (PNG or JPEG) into `into`, reusing its buffer; false, with
// `into` emptied, when the bytes are neither or do not decode.
bool decodeOcclusionImage(std::string_view bytes, occlusionImage& into);

using rgb = std::array<int, 3>;
// "#" dropped once, then trimmed; eight characters cut to six; six hexadecimal digits.
std::optional<rgb> parseHexRGB(std::string_view text);
// The colour list of a request: "colors", or "textColor" alone when that list is empty;
// trimmed, lower-cased, parseable and without repeats of one spelling.
std::vector<std::string> normalizeSmartColors(const std::vector<std::string>& colors, std::string_view text_color);
// 72 for 0 or less, at most 255.
int normalizeOcclusionTolerance(int64_t tolerance);

bool smartTextColorMatches(std::string_view char_color, const std::optional<rgb>& target, int tolerance);
// The index of the nearest colour within the tolerance (the first on a tie), or none.
std::optional<std::size_t> closestSmartColor(const rgb& pixel, const std::vector<rgb>& colors, int tolerance);
bool isSmartHighlightFillColor(const rgb& color);

PDFAnnotationRectX pdfTextRectToAnnotationRect(double left, double top, double right, double bottom);
PDFAnnotationRectX pdfAnnotationRectsBounds(const std::vector<PDFAnnotationRectX>& rects);
double pdfSmartRectArea(const PDFAnnotationRectX& r);
double pdfSmartRectIntersectionArea(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b);
PDFAnnotationRectX pdfSmartRectUnion(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b);
double pdfSmartRectOverlapRatio(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b);
double pdfSmartRectContainedRatio(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b);
bool pdfSmartRectsAreDenseNeighbors(const PDFAnnotationRectX& a, const PDFAnnotationRectX& b);
bool smartTextRectsAdjacent(const PDFAnnotationRectX& prev, const PDFAnnotationRectX& next);

// One run over the page for one colour (none: any saturated colour).
std::vector<pdfSmartOcclusionCandidate> scanPDFTextColorOcclusions(int page, const occlusionPageText& text,
                                                                   std::string_view color, int tolerance);
// One run per colour in order, or one run without a target when the list is empty.
std::vector<pdfSmartOcclusionCandidate> scanPDFTextColorOcclusionsForColors(int page, const occlusionPageText& text,
                                                                            const std::vector<std::string>& colors,
                                                                            int tolerance);
std::vector<pdfSmartOcclusionCandidate> scanPDFHighlightBlockOcclusions(int page, const occlusionPageText& text,
                                                                        const occlusionImage& image,
                                                                        const std::vector<std::string>& colors,
                                                                        int tolerance);

bool shouldMergePDFSmartOcclusion(const pdfSmartOcclusionCandidate& a, const pdfSmartOcclusionCandidate& b);
pdfSmartOcclusionCandidate mergePDFSmartOcclusion(const pdfSmartOcclusionCandidate& a,
                                                  const pdfSmartOcclusionCandidate& b);
std::vector<pdfSmartOcclusionCandidate> dedupePDFSmartOcclusions(std::vector<pdfSmartOcclusionCandidate> candidates);

}  // namespace tarnwick::cards
