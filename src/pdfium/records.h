// The records the PDF engine gives to the rest of the system, and its size refusal.
// Boxes are in PDF points with the origin at the page's lower left corner.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tarnwick::pdfium {

inline constexpr const char* kEngineName = "pdfium-webassembly";
inline constexpr const char* kFullInfoVersion = "v5-outline-info";
inline constexpr const char* kFastInfoVersion = "v1-fast-info";
// Carried by the failures to get an engine at all (none free in time, none could start):
// they say nothing about the document asked for.
inline constexpr std::string_view kEngineUnavailableCode = "pdf_engine_unavailable";

struct OutlineItem {
  std::string ID;
  std::string Title;
  std::optional<int> PageNumber;  // null when the bookmark has no usable target
  int Level = 1;
};

struct DocumentInfo {
  std::string Engine = kEngineName;
  std::string ResourceID;
  int PageCount = 0;
  double DefaultWidth = 0;
  double DefaultHeight = 0;
  std::vector<OutlineItem> Outline;
  std::string CacheVersion;
};

core::OrderedJson ToJSON(const DocumentInfo& info);
// Reads what ToJSON wrote; nothing when the value does not have that shape.
std::optional<DocumentInfo> DocumentInfoFromJSON(const core::Json& j);

struct Bounds {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct PageTextRect {
  std::string Text;
  Bounds PointRect;
  std::optional<std::array<double, 4>> BBox;
  std::optional<Bounds> PixelRect;  // never filled by this engine
  bool IsGenerated = false;
  double FontSize = 0;
  std::string FontName;
  int FontWeight = 0;
  std::string TextColor;
  double RotationAngle = 0;
  bool IsBold = false;
  // x0, y0, x1, y1 of the character's advance over the font's ascent and descent: where
  // the next character of the same word starts. Not part of the reply; the line
  // builder decides spaces from it.
  std::optional<std::array<double, 4>> LooseBox;
};

struct PageText {
  std::string Engine = kEngineName;
  std::string ResourceID;
  int PageNumber = 0;
  double Width = 0;
  double Height = 0;
  std::string Text;
  std::string TextStatus;  // "native-empty", "native-ok" or "native-failed"
  double PointToPixelRatio = 0;
  std::vector<PageTextRect> Rects;
};

core::OrderedJson ToJSON(const PageText& text);

struct RenderedPage {
  std::string ContentType;  // "image/jpeg" or "image/png"
  std::string Bytes;
  int Width = 0;
  int Height = 0;
  double PointToPixelRatio = 0;
};
// Joiners of an identical render in flight receive the leader's very record.
using RenderedPagePtr = std::shared_ptr<const RenderedPage>;

// The refusal of a PDF above PDFIUM_MAX_SOURCE_BYTES; it travels as the `detail` of a
// core::Error whose text is Message and whose code is Code.
struct MemoryLimitError {
  std::string Code = "pdf_memory_limit";
  std::string Message;
  int64_t LimitBytes = 0;
  int64_t ActualBytes = 0;
};

}  // namespace tarnwick::pdfium
