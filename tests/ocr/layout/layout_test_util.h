// What the layout tests compare: a region as "id|column|kind|x,y,width,height|confidence"
// with its rectangle in image pixels.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pdfindex/records.h"
#include "pdfrender/service.h"

namespace tarnwick::ocr::testing {

// A page-image record of this size in pixels.
inline pdfrender::CachedPageImage Record(int width, int height) {
  pdfrender::CachedPageImage r;
  r.Width = width;
  r.Height = height;
  return r;
}

inline std::string Describe(const pdfindex::LayoutRegion& r) {
  return fmt::format("{}|{}|{}|{},{},{},{}|{}", r.ID, r.ColumnID, r.Kind, r.ImageRect.X, r.ImageRect.Y,
                     r.ImageRect.Width, r.ImageRect.Height, r.Confidence ? *r.Confidence : 0.0);
}
inline std::vector<std::string> Describe(const std::vector<pdfindex::LayoutRegion>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(Describe(r));
  return out;
}

}  // namespace tarnwick::ocr::testing
