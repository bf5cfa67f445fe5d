// The page text records every part of the text index works on, and the small box and
// text helpers they share. Boxes are [x0, y0, x1, y1] in PDF points with the origin at
// the page's bottom-left corner ("pdf-point-bottom-left"), x0 <= x1 and y0 <= y1.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::pdfindex {

inline constexpr const char* kCoordSystem = "pdf-point-bottom-left";

using BBox = std::array<double, 4>;

// A rectangle of a page image, in pixels.
struct CropOffset {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// A positioned run of text of one page: a native run, an OCR item or a whole line.
struct TextItem {
  std::string ID;
  int Page = 0;
  std::string Text;
  BBox Box{};
  double Confidence = 0;
  std::string Source;  // "native" or "ocr"
  std::string LineID;
  std::string WordID;
  std::string BlockID;
  int DPI = 0;
  int Rotation = 0;
  bool Generated = false;
  bool FlowBreak = false;
  std::string RegionID;
  std::string ColumnID;
  std::optional<CropOffset> Crop;
  std::vector<TextItem> Chars;  // a line's member runs
  // Native characters as the engine gives them, for the line builder's spaces; not
  // stored (a stored line's text already holds its spaces): the box of the character's
  // advance, its font size, and whether the engine had a space just before it.
  std::optional<BBox> AdvanceBox;
  double FontSize = 0;
  bool SpaceBefore = false;
};

struct LayoutRegion {
  std::string ID;
  std::string ColumnID;
  std::string Kind;
  BBox Box{};
  CropOffset ImageRect;
  CropOffset Crop;
  std::optional<double> Confidence;
};

struct LayoutAnalysis {
  int SchemaVersion = 1;
  std::string Strategy;
  double PageWidth = 0, PageHeight = 0;
  int ImageWidth = 0, ImageHeight = 0;
  std::vector<LayoutRegion> Regions;
  std::vector<LayoutRegion> Columns;
  std::vector<LayoutRegion> VerticalSeparators;
  std::vector<LayoutRegion> TextBlocks;
  std::vector<LayoutRegion> Tables;
};

// A page file "%04d.<kind>.json" under "pages".
struct PageItems {
  int Page = 0;
  double Width = 0, Height = 0;
  std::string CoordSystem = kCoordSystem;
  std::optional<LayoutAnalysis> Layout;
  std::vector<TextItem> Items;  // written as null when empty: the page has no line
  int64_t UpdatedAt = 0;
};

// What travels with one page's OCR result into the OCR store.
struct OCRPageMetadata {
  std::string ResourceID;
  std::string SourceImageHash;
  std::string OCREngine;
  std::string OCREngineVersion;
  int DPI = 0;
  int Rotation = 0;
  bool UserCorrected = false;
  bool MixedPage = false;
  std::shared_ptr<const LayoutAnalysis> Layout;
};

core::OrderedJson ToJSON(const CropOffset& c);
core::OrderedJson ToJSON(const TextItem& item);
core::OrderedJson ToJSON(const LayoutRegion& r);
core::OrderedJson ToJSON(const LayoutAnalysis& a);
core::OrderedJson ToJSON(const PageItems& p);

// Readers of what the writers above produce. Absent and null fields read as zero values;
// a field of the wrong type fails, as a file that is not ours should.
core::Result<TextItem> TextItemFromJSON(const core::Json& j);
core::Result<LayoutAnalysis> LayoutAnalysisFromJSON(const core::Json& j);
core::Result<PageItems> PageItemsFromJSON(const core::Json& j);

// --- shared helpers (pure) ---

BBox normalizeBBox(double x0, double y0, double x1, double y1);
inline BBox normalizeBBox(const BBox& b) { return normalizeBBox(b[0], b[1], b[2], b[3]); }
// The relative width of a character, 1.0 being a full-width character.
double textIndexRuneWeight(char32_t c);
// The x of position `pos` in a line of characters of these weights laid over `box`.
double textIndexRuneBoundaryX(const std::vector<double>& weights, double total, double pos, const BBox& box);
// The text without white space, lower-cased.
std::string comparableText(std::string_view s);
// The area of the boxes' intersection over the smaller box's area; 0 when that is empty.
double textItemOverlapRatio(const BBox& a, const BBox& b);
// The first text that is not blank, trimmed; "" when none.
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

}  // namespace tarnwick::pdfindex
