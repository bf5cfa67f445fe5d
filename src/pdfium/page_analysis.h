// Page-object analysis: what a page is made of (images, text, vector graphics,
// annotations) as rectangles with counts and coverage, without rendering it. The engine
// process walks the object tree and sends it flat (RawPageObjects); everything else here
// is pure, so the rules are tested from tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarnwick::pdfium {

inline constexpr const char* kPageAnalysisCacheVersion = "v4";
// Forms nested deeper than this are not looked into.
inline constexpr int kMaxFormDepth = 8;

struct PageRegion {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;  // points, page space, origin bottom-left
  std::string Kind;
  std::string Source;
  int Depth = 0;
  int ObjectIndex = 0;
  int64_t Pixels = 0;
  double Confidence = 0;
};

struct PageStats {
  int ObjectCount = 0;
  int ImageObjectCount = 0;
  int TextObjectCount = 0;
  int PathObjectCount = 0;
  int ShadingObjectCount = 0;
  int FormObjectCount = 0;
  int FormImageObjectCount = 0;
  bool IsNearFullPageImage = false;
  double ImageCoverage = 0, TextCoverage = 0, VectorCoverage = 0, AnnotationCoverage = 0;
  bool HasNativeText = false;
  int64_t AnalysisCompletedAtUnix = 0;
};

struct PageAnalysis {
  int SchemaVersion = 1;
  std::string CacheVersion = kPageAnalysisCacheVersion;
  std::string ResourceID;
  std::string SourceKey;
  int PageNumber = 0;
  double PageWidth = 0, PageHeight = 0;
  std::vector<PageRegion> ImageRegions, TextRects, VectorRegions, AnnotationRegions;
  PageStats Stats;
  std::string CachedAt;  // RFC 3339 with fractional seconds
};

core::OrderedJson ToJSON(const PageAnalysis& a);
// Reads what ToJSON wrote; nothing when the value does not have that shape.
std::optional<PageAnalysis> PageAnalysisFromJSON(const core::Json& j);

// One page object as the engine found it, in pre-order: a form's objects follow it.
struct RawPageObject {
  int Type = 0;             // the library's type code
  int Index = 0;            // among its parent's objects
  bool HasBounds = false;
  double Left = 0, Bottom = 0, Right = 0, Top = 0;
  int64_t Pixels = -1;      // images: width × height of the data; -1 when unknown
  int Children = -1;        // forms: how many objects follow as its own; -1 when uncounted
};
struct RawRect {
  double Left = 0, Bottom = 0, Right = 0, Top = 0;
};
struct RawPageObjects {
  int PageCount = 0;
  double Width = 0, Height = 0;
  int ObjectCount = 0;
  std::vector<RawPageObject> Objects;
  std::vector<RawRect> Annotations;
};

// Fills the page size, the object and annotation regions and the counts.
void populatePDFPageObjectAnalysis(const RawPageObjects& raw, PageAnalysis& out);
// The region of a rectangle, with its corners put in order and clamped to the page.
PageRegion normalizePageRegion(PageRegion r, double page_width, double page_height);
double regionArea(const PageRegion& r);
// Sum of the areas (overlaps counted twice) over the page's, capped at 1, 4 decimals.
double coverageRatio(const std::vector<PageRegion>& regions, double page_width, double page_height);
// Halves away from zero.
double roundFloat(double value, int decimals);
// Coverages and the near-full-page verdict from the region lists.
void finishPageStats(PageAnalysis& a);

}  // namespace tarnwick::pdfium
