/*
 * Turns the page text records into JSON and back, and does the box, character width and text
 * comparison sums that go with them. Writers nest as the records do: a page writes its layout and
 * its items, an item writes its member runs. Readers walk the same tree with the same keys, so a
 * key renamed on one side must be renamed on the other. Each reader gathers field errors in a
 * JSONFields and checks it once at the end, so a record comes back whole or as a failure. Nothing
 * here keeps state between calls.
 */
#include "pdfindex/records.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "core/unicode.h"
#include "pdfcache/cache.h"
#include "pdfindex/json_fields.h"

namespace tarnwick::pdfindex {

namespace {

// Field errors pile up in f and are looked at once, after the last field, so the reads need no
// checks of their own.
core::Result<LayoutRegion> regionFromJSON(const core::Json& j) {
  JSONFields f(j);
  LayoutRegion r;
  f.get("id", r.ID);
  f.get("columnId", r.ColumnID);
  f.get("kind", r.Kind);
  readBox(f, "bbox", r.Box);
  // Both rectangles are plain members of a region, so whether they were present is not looked at,
  // unlike the optional crop of a TextItem.
  bool present = false;
  readCrop(f, "imageRect", r.ImageRect, present);
  readCrop(f, "cropOffset", r.Crop, present);
  // Confidence stays unset when the field is missing, which keeps "no score" apart from a stored
  // score of 0.
  if (f.find("confidence")) {
    double c = 0;
    f.get("confidence", c);
    r.Confidence = c;
  }
  if (!f.ok()) return core::Fail(f.error());
  return r;
}

// Appends the regions under key to out; a missing key is no error and leaves out as it was.
// Failures are recorded in f as well as returned, which is why LayoutAnalysisFromJSON can ignore
// the result and test f.ok() at its end. A bad element may leave earlier ones in out, but the
// record holding them is then dropped.
bool readRegions(JSONFields& f, const char* key, std::vector<LayoutRegion>& out) {
  const core::Json* v = f.find(key);
  if (!v) return true;
  if (!v->is_array()) {
    f.fail(key, "list");
    return false;
  }
  for (const auto& e : *v) {
    auto r = regionFromJSON(e);
    if (!r) {
      f.fail(key, "list of regions");
      return false;
    }
    out.push_back(std::move(*r));
  }
  return true;
}

// With always set, an empty list is written as [] instead of being left out; ToJSON for a layout
// asks this for "regions" alone.
void putRegions(core::OrderedJson& o, const char* key, const std::vector<LayoutRegion>& rs, bool always) {
  if (rs.empty() && !always) return;
  core::OrderedJson a = core::OrderedJson::array();
  for (const auto& r : rs) a.push_back(ToJSON(r));
  o[key] = std::move(a);
}

// Kana and Hangul syllables are settled by two code ranges. Han characters lie scattered over
// several blocks, so they are found by their script property; U+4E00, for one, misses both ranges
// and is matched by the lookup.
bool isHanKanaHangul(char32_t c) {
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF)) return true;
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

}  // namespace

core::OrderedJson ToJSON(const CropOffset& c) {
  core::OrderedJson o;
  o["x"] = c.X;
  o["y"] = c.Y;
  o["width"] = c.Width;
  o["height"] = c.Height;
  return o;
}

// Fields at their zero or empty value are mostly left out to keep the files small, and the
// reader's defaults bring them back. Rotation is written even when 0. The members of a line go
// through this same function, so they carry the same fields as the line.
core::OrderedJson ToJSON(const TextItem& t) {
  core::OrderedJson o;
  o["id"] = t.ID;
  o["page"] = t.Page;
  o["text"] = t.Text;
  o["bbox"] = boxJSON(t.Box);
  if (t.Confidence != 0) o["confidence"] = t.Confidence;
  o["source"] = t.Source;
  if (!t.LineID.empty()) o["lineId"] = t.LineID;
  if (!t.WordID.empty()) o["wordId"] = t.WordID;
  if (!t.BlockID.empty()) o["blockId"] = t.BlockID;
  if (t.DPI != 0) o["dpi"] = t.DPI;
  o["rotation"] = t.Rotation;
  if (t.Generated) o["generated"] = true;
  if (t.FlowBreak) o["flowBreak"] = true;
  if (!t.RegionID.empty()) o["regionId"] = t.RegionID;
  if (!t.ColumnID.empty()) o["columnId"] = t.ColumnID;
  if (t.Crop) o["cropOffset"] = ToJSON(*t.Crop);
  if (!t.Chars.empty()) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& c : t.Chars) a.push_back(ToJSON(c));
    o["chars"] = std::move(a);
  }
  return o;
}

core::OrderedJson ToJSON(const LayoutRegion& r) {
  core::OrderedJson o;
  o["id"] = r.ID;
  if (!r.ColumnID.empty()) o["columnId"] = r.ColumnID;
  o["kind"] = r.Kind;
  o["bbox"] = boxJSON(r.Box);
  o["imageRect"] = ToJSON(r.ImageRect);
  o["cropOffset"] = ToJSON(r.Crop);
  if (r.Confidence) o["confidence"] = *r.Confidence;
  return o;
}

core::OrderedJson ToJSON(const LayoutAnalysis& a) {
  core::OrderedJson o;
  o["schemaVersion"] = a.SchemaVersion;
  o["strategy"] = a.Strategy;
  o["pageWidth"] = a.PageWidth;
  o["pageHeight"] = a.PageHeight;
  o["imageWidth"] = a.ImageWidth;
  o["imageHeight"] = a.ImageHeight;
  putRegions(o, "regions", a.Regions, true);
  putRegions(o, "columns", a.Columns, false);
  putRegions(o, "verticalSeparators", a.VerticalSeparators, false);
  putRegions(o, "textBlocks", a.TextBlocks, false);
  putRegions(o, "tables", a.Tables, false);
  return o;
}

core::OrderedJson ToJSON(const PageItems& p) {
  core::OrderedJson o;
  o["page"] = p.Page;
  o["width"] = p.Width;
  o["height"] = p.Height;
  o["coordSystem"] = p.CoordSystem;
  if (p.Layout) o["layoutAnalysis"] = ToJSON(*p.Layout);
  if (p.Items.empty()) {
    o["items"] = nullptr;
  } else {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& t : p.Items) a.push_back(ToJSON(t));
    o["items"] = std::move(a);
  }
  o["updatedAt"] = p.UpdatedAt;
  return o;
}

core::Result<TextItem> TextItemFromJSON(const core::Json& j) {
  JSONFields f(j);
  TextItem t;
  f.get("id", t.ID);
  f.get("page", t.Page);
  f.get("text", t.Text);
  readBox(f, "bbox", t.Box);
  f.get("confidence", t.Confidence);
  f.get("source", t.Source);
  f.get("lineId", t.LineID);
  f.get("wordId", t.WordID);
  f.get("blockId", t.BlockID);
  f.get("dpi", t.DPI);
  f.get("rotation", t.Rotation);
  f.get("generated", t.Generated);
  f.get("flowBreak", t.FlowBreak);
  f.get("regionId", t.RegionID);
  f.get("columnId", t.ColumnID);
  CropOffset crop;
  bool has_crop = false;
  readCrop(f, "cropOffset", crop, has_crop);
  if (has_crop) t.Crop = crop;
  if (const core::Json* chars = f.find("chars")) {
    if (!chars->is_array()) {
      f.fail("chars", "list");
    } else {
      for (const auto& c : *chars) {
        auto ci = TextItemFromJSON(c);
        // A bad member run fails the whole item at once, with the run's own error and not one
        // recorded in f.
        if (!ci) return core::Fail(ci.error());
        t.Chars.push_back(std::move(*ci));
      }
    }
  }
  if (!f.ok()) return core::Fail(f.error());
  return t;
}

core::Result<LayoutAnalysis> LayoutAnalysisFromJSON(const core::Json& j) {
  JSONFields f(j);
  LayoutAnalysis a;
  // The struct starts at version 1; clearing it first lets a file without the field read as 0 and
  // not pass for version 1.
  a.SchemaVersion = 0;
  f.get("schemaVersion", a.SchemaVersion);
  f.get("strategy", a.Strategy);
  f.get("pageWidth", a.PageWidth);
  f.get("pageHeight", a.PageHeight);
  f.get("imageWidth", a.ImageWidth);
  f.get("imageHeight", a.ImageHeight);
  readRegions(f, "regions", a.Regions);
  readRegions(f, "columns", a.Columns);
  readRegions(f, "verticalSeparators", a.VerticalSeparators);
  readRegions(f, "textBlocks", a.TextBlocks);
  readRegions(f, "tables", a.Tables);
  if (!f.ok()) return core::Fail(f.error());
  return a;
}

core::Result<PageItems> PageItemsFromJSON(const core::Json& j) {
  JSONFields f(j);
  PageItems p;
  // Cleared for the same reason: a file that names no coordinate system must not appear to name
  // the default one.
  p.CoordSystem.clear();
  f.get("page", p.Page);
  f.get("width", p.Width);
  f.get("height", p.Height);
  f.get("coordSystem", p.CoordSystem);
  if (const core::Json* la = f.find("layoutAnalysis")) {
    auto a = LayoutAnalysisFromJSON(*la);
    if (!a) return core::Fail(a.error());
    p.Layout = std::move(*a);
  }
  if (const core::Json* items = f.find("items")) {
    if (!items->is_array()) {
      f.fail("items", "list");
    } else {
      for (const auto& e : *items) {
        auto t = TextItemFromJSON(e);
        if (!t) return core::Fail(t.error());
        p.Items.push_back(std::move(*t));
      }
    }
  }
  f.get("updatedAt", p.UpdatedAt);
  if (!f.ok()) return core::Fail(f.error());
  return p;
}

// Sorts each axis on its own, so corners may come in any order: (5, 9, 2, 4) gives {2, 4, 5, 9}.
BBox normalizeBBox(double x0, double y0, double x1, double y1) {
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// The order of the tests matters: '1' and 'l' must meet the narrow list before the digit and
// letter tests, which would give them 0.62 and 0.68 instead of 0.36. A '7' falls through to 0.62,
// and what no test claims, such as '-', gets 0.52.
double textIndexRuneWeight(char32_t c) {
  if (core::IsSpace(c)) return 0.35;
  if (isHanKanaHangul(c)) return 1.0;
  switch (c) {
    case 'i': case 'l': case 'I': case '1': case '|': case '.':
    case ',': case ';': case ':': case '\'': case '`': case '!':
      return 0.36;
    case 'm': case 'w': case 'M': case 'W': case '@': case '#': case '%': case '&':
      return 0.95;
    default:
      break;
  }
  if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) return 0.62;
  if (u_isalpha(static_cast<UChar32>(c))) return 0.68;
  return 0.52;
}

double textIndexRuneBoundaryX(const std::vector<double>& weights, double total, double pos, const BBox& box) {
  const double whole = std::floor(pos);
  const double frac = pos - whole;
  double before = 0;
  const auto n = static_cast<std::ptrdiff_t>(weights.size());
  // Clamped while still a double, because converting an out-of-range double to an integer is
  // undefined. A negative pos becomes -1 and adds no weight; one past the end adds them all.
  const auto w = static_cast<std::ptrdiff_t>(std::clamp(whole, -1.0, static_cast<double>(n) + 1));
  for (std::ptrdiff_t i = 0; i < std::min(w, n); ++i) before += weights[static_cast<std::size_t>(i)];
  if (w >= 0 && w < n) before += frac * weights[static_cast<std::size_t>(w)];
  double ratio;
  if (total > 0) {
    ratio = before / total;
  } else {
    // No usable widths: spread the positions evenly by count.
    ratio = n > 0 ? pos / static_cast<double>(n) : 0;
  }
  ratio = std::clamp(ratio, 0.0, 1.0);
  return box[0] + ratio * std::max(0.0, box[2] - box[0]);
}

// Bytes are copied from s one decoded character at a time, so multi-byte characters stay whole: "A
// b" and "ab" both give "ab".
std::string comparableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    char32_t r = core::DecodeRune(s, i, &len);
    if (!core::IsSpace(r)) out.append(s.substr(i, len));
    i += len;
  }
  return core::ToLower(out);
}

// Dividing by the smaller area makes a box lying wholly inside a larger one score 1, however large
// the other is. For [0,0,10,10] and [8,0,12,5] the shared area is 2 * 5 = 10 and the smaller box
// has 20, giving 0.5.
double textItemOverlapRatio(const BBox& a0, const BBox& b0) {
  const BBox a = normalizeBBox(a0), b = normalizeBBox(b0);
  const double iw = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const double ih = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const double area_a = std::max(0.0, a[2] - a[0]) * std::max(0.0, a[3] - a[1]);
  const double area_b = std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]);
  const double smaller = std::min(area_a, area_b);
  // A box without width or height has no area to divide by.
  if (smaller <= 0) return 0;
  return iw * ih / smaller;
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  return pdfcache::firstNonEmpty(texts);
}

}  // namespace tarnwick::pdfindex
