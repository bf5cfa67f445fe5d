/*
 * Sorts the raw object list of a page into image, text, vector and annotation regions, measures
 * how much of the page each group covers, and converts the result to and from JSON.
 * populatePDFPageObjectAnalysis comes first: it sets the page size and runs ObjectWalk, which
 * clips each box to the page and adds regions and counts to the shared PageAnalysis.
 * finishPageStats then derives the coverage ratios from those regions, so it has to run after they
 * are complete. The JSON functions only carry the record and compute nothing.
 */
#include "pdfium/page_analysis.h"

#include <algorithm>
#include <cmath>

#include "pdfium/pdfium_api.h"

namespace tarnwick::pdfium {

using core::OrderedJson;

namespace {

// An empty list is written as null, which regionsFrom reads back as empty. Coordinates are always
// written, the other fields only when they differ from zero or empty. Leaving them out loses
// nothing, since the reader fills in the same defaults.
OrderedJson regionsJSON(const std::vector<PageRegion>& list) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& r : list) {
    OrderedJson o;
    o["x1"] = r.X1;
    o["y1"] = r.Y1;
    o["x2"] = r.X2;
    o["y2"] = r.Y2;
    if (!r.Kind.empty()) o["kind"] = r.Kind;
    if (!r.Source.empty()) o["source"] = r.Source;
    if (r.Depth != 0) o["depth"] = r.Depth;
    if (r.ObjectIndex != 0) o["objectIndex"] = r.ObjectIndex;
    if (r.Pixels != 0) o["pixels"] = r.Pixels;
    if (r.Confidence != 0) o["confidence"] = r.Confidence;
    out.push_back(std::move(o));
  }
  return out;
}

// An element that is not an object makes value() throw. This is left to PageAnalysisFromJSON,
// which then rejects the whole record.
std::vector<PageRegion> regionsFrom(const core::Json& j) {
  std::vector<PageRegion> out;
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    PageRegion r;
    r.X1 = o.value("x1", 0.0);
    r.Y1 = o.value("y1", 0.0);
    r.X2 = o.value("x2", 0.0);
    r.Y2 = o.value("y2", 0.0);
    r.Kind = o.value("kind", "");
    r.Source = o.value("source", "");
    r.Depth = o.value("depth", 0);
    r.ObjectIndex = o.value("objectIndex", 0);
    r.Pixels = o.value("pixels", int64_t{0});
    r.Confidence = o.value("confidence", 0.0);
    out.push_back(std::move(r));
  }
  return out;
}

// Walks the engine's pre-order list. The depth comes from the walk itself, never from
// the reply, and skipping a subtree needs no recursion.
class ObjectWalk {
 public:
  // Keeps references to both arguments, so the list and the analysis must outlive the walk, and
  // the list must not change during it.
  ObjectWalk(const std::vector<RawPageObject>& objs, PageAnalysis& out) : objs_(objs), out_(out) {}

  bool done() const { return pos_ >= objs_.size(); }

  // Collects the object at the current position with its subtree; whether an image was
  // found in it.
  bool collect(int depth, const char* source) {
    // Must not be called once done() is true. Each call moves past at least one record, which is
    // what lets the caller's loop end.
    const RawPageObject& o = objs_[pos_];
    if (depth > kMaxFormDepth || !o.HasBounds) return skip();
    PageRegion r;
    r.X1 = o.Left;
    r.Y1 = o.Bottom;
    r.X2 = o.Right;
    r.Y2 = o.Top;
    r.Source = source;
    r.Depth = depth;
    r.ObjectIndex = o.Index;
    r = normalizePageRegion(r, out_.PageWidth, out_.PageHeight);
    // Also drops objects with no area left after clipping, together with their children. On a page
    // 600 wide, a box from 700 to 750 is clamped to 600..600 and vanishes, and so does a perfectly
    // flat line. Dropped objects are not counted by type.
    if (regionArea(r) <= 0) return skip();
    // Moved on before the switch, so that for a form the position is already at its first child
    // when the recursion starts.
    ++pos_;
    PageStats& st = out_.Stats;
    switch (o.Type) {
      case kPageObjText:
        ++st.TextObjectCount;
        r.Kind = "text-object";
        r.Confidence = 1;
        out_.TextRects.push_back(std::move(r));
        return false;
      case kPageObjPath:
        ++st.PathObjectCount;
        r.Kind = "path";
        r.Confidence = 0.85;
        out_.VectorRegions.push_back(std::move(r));
        return false;
      case kPageObjImage:
        ++st.ImageObjectCount;
        // A depth above 0 means the image was reached through a form, so it is counted in both
        // totals.
        if (depth > 0) ++st.FormImageObjectCount;
        r.Kind = "image";
        r.Confidence = 1;
        if (o.Pixels >= 0) r.Pixels = o.Pixels;
        out_.ImageRegions.push_back(std::move(r));
        return true;
      case kPageObjShading:
        ++st.ShadingObjectCount;
        r.Kind = "shading";
        r.Confidence = 0.8;
        out_.VectorRegions.push_back(std::move(r));
        return false;
      case kPageObjForm: {
        ++st.FormObjectCount;
        bool image = false;
        // collect must stand first in the `||`. With `image` in front, the first image found would
        // stop further calls, and the remaining children would be taken for siblings of the form.
        // The done() test covers a child count larger than the rest of the list.
        for (int i = 0; i < o.Children && !done(); ++i) image = collect(depth + 1, "form") || image;
        // A form that holds an image at any level adds no region of its own, so the image's area
        // is not also counted as vector content. Without an image the whole form becomes a vector
        // region, next to whatever its children added.
        if (image) return true;
        r.Kind = "form";
        r.Confidence = 0.65;
        out_.VectorRegions.push_back(std::move(r));
        return false;
      }
      default:
        skipChildren(o);
        return false;
    }
  }

 private:
  bool skip() {
    skipChildren(objs_[pos_++]);
    return false;
  }
  void skipChildren(const RawPageObject& o) {
    // Counts the records still to be passed. For a form with two children, the first a form with
    // three, it goes 2, then 1 + 3 = 4, and reaches 0 after five records. The sum is 64-bit
    // because many large child counts could overflow an int, and negative counts are taken as 0.
    int64_t remaining = o.Type == kPageObjForm ? std::max(0, o.Children) : 0;
    while (remaining > 0 && !done()) {
      const RawPageObject& c = objs_[pos_++];
      --remaining;
      if (c.Type == kPageObjForm) remaining += std::max(0, c.Children);
    }
  }

  const std::vector<RawPageObject>& objs_;
  PageAnalysis& out_;
  std::size_t pos_ = 0;
};

}  // namespace

// Keys come out in the order they are set here. Their names must match those in
// PageAnalysisFromJSON, where an unknown name is silently ignored and a missing one becomes a
// default.
OrderedJson ToJSON(const PageAnalysis& a) {
  const PageStats& s = a.Stats;
  OrderedJson stats;
  stats["objectCount"] = s.ObjectCount;
  stats["imageObjectCount"] = s.ImageObjectCount;
  stats["textObjectCount"] = s.TextObjectCount;
  stats["pathObjectCount"] = s.PathObjectCount;
  stats["shadingObjectCount"] = s.ShadingObjectCount;
  stats["formObjectCount"] = s.FormObjectCount;
  stats["formImageObjectCount"] = s.FormImageObjectCount;
  stats["isNearFullPageImage"] = s.IsNearFullPageImage;
  stats["imageCoverage"] = s.ImageCoverage;
  stats["textCoverage"] = s.TextCoverage;
  stats["vectorCoverage"] = s.VectorCoverage;
  stats["annotationCoverage"] = s.AnnotationCoverage;
  stats["hasNativeText"] = s.HasNativeText;
  stats["analysisCompletedAtUnix"] = s.AnalysisCompletedAtUnix;
  OrderedJson j;
  j["schemaVersion"] = a.SchemaVersion;
  j["cacheVersion"] = a.CacheVersion;
  j["resourceId"] = a.ResourceID;
  j["sourceKey"] = a.SourceKey;
  j["pageNumber"] = a.PageNumber;
  j["pageWidth"] = a.PageWidth;
  j["pageHeight"] = a.PageHeight;
  j["imageRegions"] = regionsJSON(a.ImageRegions);
  j["textRects"] = regionsJSON(a.TextRects);
  j["vectorRegions"] = regionsJSON(a.VectorRegions);
  j["annotationRegions"] = regionsJSON(a.AnnotationRegions);
  j["pageStats"] = std::move(stats);
  j["cachedAt"] = a.CachedAt;
  return j;
}

// Missing keys give default values, but a present key of the wrong type rejects the record. The
// schema and cache versions are only copied, not compared, so a caller that cares about them has
// to check them.
std::optional<PageAnalysis> PageAnalysisFromJSON(const core::Json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    PageAnalysis a;
    a.SchemaVersion = j.value("schemaVersion", 0);
    a.CacheVersion = j.value("cacheVersion", "");
    a.ResourceID = j.value("resourceId", "");
    a.SourceKey = j.value("sourceKey", "");
    a.PageNumber = j.value("pageNumber", 0);
    a.PageWidth = j.value("pageWidth", 0.0);
    a.PageHeight = j.value("pageHeight", 0.0);
    if (auto it = j.find("imageRegions"); it != j.end()) a.ImageRegions = regionsFrom(*it);
    if (auto it = j.find("textRects"); it != j.end()) a.TextRects = regionsFrom(*it);
    if (auto it = j.find("vectorRegions"); it != j.end()) a.VectorRegions = regionsFrom(*it);
    if (auto it = j.find("annotationRegions"); it != j.end()) a.AnnotationRegions = regionsFrom(*it);
    // Unlike a wrong type inside it, a pageStats that is not an object is tolerated, and the stats
    // keep their defaults.
    if (auto it = j.find("pageStats"); it != j.end() && it->is_object()) {
      const auto& s = *it;
      PageStats& st = a.Stats;
      st.ObjectCount = s.value("objectCount", 0);
      st.ImageObjectCount = s.value("imageObjectCount", 0);
      st.TextObjectCount = s.value("textObjectCount", 0);
      st.PathObjectCount = s.value("pathObjectCount", 0);
      st.ShadingObjectCount = s.value("shadingObjectCount", 0);
      st.FormObjectCount = s.value("formObjectCount", 0);
      st.FormImageObjectCount = s.value("formImageObjectCount", 0);
      st.IsNearFullPageImage = s.value("isNearFullPageImage", false);
      st.ImageCoverage = s.value("imageCoverage", 0.0);
      st.TextCoverage = s.value("textCoverage", 0.0);
      st.VectorCoverage = s.value("vectorCoverage", 0.0);
      st.AnnotationCoverage = s.value("annotationCoverage", 0.0);
      st.HasNativeText = s.value("hasNativeText", false);
      st.AnalysisCompletedAtUnix = s.value("analysisCompletedAtUnix", int64_t{0});
    }
    a.CachedAt = j.value("cachedAt", "");
    return a;
  } catch (const std::exception&) {
    return std::nullopt;  // a key of the wrong type: not a record of ours
  }
}

void populatePDFPageObjectAnalysis(const RawPageObjects& raw, PageAnalysis& out) {
  // The size has to be set before the walk, because collect clips each box against it.
  out.PageWidth = raw.Width;
  out.PageHeight = raw.Height;
  out.Stats.ObjectCount = raw.ObjectCount;
  ObjectWalk walk(raw.Objects, out);
  while (!walk.done()) walk.collect(0, "page");
  for (const auto& a : raw.Annotations) {
    PageRegion r;
    r.X1 = a.Left;
    r.Y1 = a.Bottom;
    r.X2 = a.Right;
    r.Y2 = a.Top;
    r.Kind = "annotation";
    r.Source = "pdf-annotation";
    r.Confidence = 1;
    r = normalizePageRegion(r, raw.Width, raw.Height);
    // Clipping can leave nothing of an annotation that lies off the page, and such a one is not
    // listed.
    if (regionArea(r) > 0) out.AnnotationRegions.push_back(std::move(r));
  }
}

// Orders the corners first, then clips them. On a 600 x 400 page, the corners (700, -10) and (500,
// 50) become 500..600 by 0..50. The inner max keeps the upper limit from falling below 0, which
// std::clamp does not allow.
PageRegion normalizePageRegion(PageRegion r, double pw, double ph) {
  auto clamp = [](double v, double hi) { return std::clamp(v, 0.0, std::max(0.0, hi)); };
  const double x1 = std::min(r.X1, r.X2), x2 = std::max(r.X1, r.X2);
  const double y1 = std::min(r.Y1, r.Y2), y2 = std::max(r.Y1, r.Y2);
  r.X1 = clamp(x1, pw);
  r.X2 = clamp(x2, pw);
  r.Y1 = clamp(y1, ph);
  r.Y2 = clamp(y2, ph);
  return r;
}

double regionArea(const PageRegion& r) { return std::max(0.0, r.X2 - r.X1) * std::max(0.0, r.Y2 - r.Y1); }

// Adds up the areas without removing overlaps, so two identical regions count twice; the cap at 1
// keeps the result a ratio. On a 600 x 800 page, two regions of 120,000 each give 240,000 /
// 480,000 = 0.5.
double coverageRatio(const std::vector<PageRegion>& regions, double pw, double ph) {
  const double page = pw * ph;
  // Written as a negation so that a NaN size is caught along with zero and negative ones, before
  // the division.
  if (!(page > 0)) return 0;
  double sum = 0;
  for (const auto& r : regions) sum += regionArea(r);
  return roundFloat(std::min(1.0, sum / page), 4);
}

// Shifts the wanted digits in front of the point, rounds and shifts back: 0.123456 with 4 decimals
// becomes 1234.56, then 1235, then 0.1235. Halves go away from zero.
double roundFloat(double value, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(value * f) / f;
}

void finishPageStats(PageAnalysis& a) {
  PageStats& s = a.Stats;
  s.ImageCoverage = coverageRatio(a.ImageRegions, a.PageWidth, a.PageHeight);
  s.TextCoverage = coverageRatio(a.TextRects, a.PageWidth, a.PageHeight);
  s.VectorCoverage = coverageRatio(a.VectorRegions, a.PageWidth, a.PageHeight);
  s.AnnotationCoverage = coverageRatio(a.AnnotationRegions, a.PageWidth, a.PageHeight);
  // Compares the ratio already rounded to four decimals, so 0.81996 becomes 0.82 and passes. It is
  // a sum over all images, so several smaller ones can reach the limit together.
  s.IsNearFullPageImage = s.ImageCoverage >= 0.82;
}

}  // namespace tarnwick::pdfium
