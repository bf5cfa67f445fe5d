/*
 * Converts the engine's records to JSON and reads document information back from it. Each writer
 * builds its nested array first and then moves it into the outer object, whose keys keep the order
 * they are assigned in. Fields at their empty or zero value are partly left out, so a reader has
 * to take an absent key as that default. DocumentInfoFromJSON does so, and its key names must stay
 * in step with the matching ToJSON.
 */
#include "pdfium/records.h"

namespace tarnwick::pdfium {

using core::OrderedJson;

core::OrderedJson ToJSON(const DocumentInfo& info) {
  OrderedJson outline = OrderedJson::array();
  for (const auto& item : info.Outline) {
    OrderedJson o;
    o["id"] = item.ID;
    o["title"] = item.Title;
    // The key is written even without a target, as null, which the reader turns back into an empty
    // optional.
    o["pageNumber"] = item.PageNumber ? OrderedJson(*item.PageNumber) : OrderedJson(nullptr);
    o["level"] = item.Level;
    outline.push_back(std::move(o));
  }
  OrderedJson j;
  j["engine"] = info.Engine;
  j["resourceId"] = info.ResourceID;
  j["pageCount"] = info.PageCount;
  j["defaultWidth"] = info.DefaultWidth;
  j["defaultHeight"] = info.DefaultHeight;
  j["outline"] = std::move(outline);
  if (!info.CacheVersion.empty()) j["cacheVersion"] = info.CacheVersion;
  return j;
}

// Absent keys take defaults, so an empty object gives a DocumentInfo with zero pages rather than
// nothing. A present key of the wrong type, such as a string for pageCount, makes value() throw
// and rejects the whole record.
std::optional<DocumentInfo> DocumentInfoFromJSON(const core::Json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    DocumentInfo info;
    info.Engine = j.value("engine", std::string(kEngineName));
    info.ResourceID = j.value("resourceId", "");
    info.PageCount = j.value("pageCount", 0);
    info.DefaultWidth = j.value("defaultWidth", 0.0);
    info.DefaultHeight = j.value("defaultHeight", 0.0);
    info.CacheVersion = j.value("cacheVersion", "");
    // A missing or non-array outline is read as an empty one, but an entry that is not an object
    // throws in value() and rejects everything.
    if (auto it = j.find("outline"); it != j.end() && it->is_array()) {
      for (const auto& o : *it) {
        OutlineItem item;
        item.ID = o.value("id", "");
        item.Title = o.value("title", "");
        // Null, absent and fractional values all leave PageNumber empty instead of throwing.
        if (auto p = o.find("pageNumber"); p != o.end() && p->is_number_integer()) {
          item.PageNumber = p->get<int>();
        }
        item.Level = o.value("level", 1);
        info.Outline.push_back(std::move(item));
      }
    }
    return info;
  } catch (const std::exception&) {
    return std::nullopt;  // a key of the wrong type: the entry is not ours
  }
}

namespace {

OrderedJson boundsJSON(const Bounds& b) {
  OrderedJson j;
  j["left"] = b.Left;
  j["top"] = b.Top;
  j["right"] = b.Right;
  j["bottom"] = b.Bottom;
  return j;
}

}  // namespace

core::OrderedJson ToJSON(const PageText& t) {
  OrderedJson rects = OrderedJson::array();
  for (const auto& r : t.Rects) {
    OrderedJson o;
    o["text"] = r.Text;
    o["pointRect"] = boundsJSON(r.PointRect);
    // Four numbers in braces become a JSON array, in the order they are stored.
    if (r.BBox) o["bbox"] = {(*r.BBox)[0], (*r.BBox)[1], (*r.BBox)[2], (*r.BBox)[3]};
    if (r.PixelRect) o["pixelRect"] = boundsJSON(*r.PixelRect);
    // From here on a key appears only when it differs from its default, which keeps replies with
    // one entry per rectangle small; text and pointRect are always there.
    if (r.IsGenerated) o["isGenerated"] = true;
    if (r.FontSize != 0) o["fontSize"] = r.FontSize;
    if (!r.FontName.empty()) o["fontName"] = r.FontName;
    if (r.FontWeight != 0) o["fontWeight"] = r.FontWeight;
    if (!r.TextColor.empty()) o["textColor"] = r.TextColor;
    if (r.RotationAngle != 0) o["rotationAngle"] = r.RotationAngle;
    if (r.IsBold) o["isBold"] = true;
    rects.push_back(std::move(o));
  }
  OrderedJson j;
  j["engine"] = t.Engine;
  j["resourceId"] = t.ResourceID;
  j["pageNumber"] = t.PageNumber;
  if (t.Width != 0) j["width"] = t.Width;
  if (t.Height != 0) j["height"] = t.Height;
  j["text"] = t.Text;
  j["textStatus"] = t.TextStatus;
  if (t.PointToPixelRatio != 0) j["pointToPixelRatio"] = t.PointToPixelRatio;
  j["rects"] = std::move(rects);
  return j;
}

}  // namespace tarnwick::pdfium
