#include "pdfindex/page_files.h"

#include "pdfindex/cache.h"

namespace tarnwick::pdfindex {

core::Status writePageItems(std::string_view hash, std::string_view kind, const PageItems& page) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  auto p = pageJSONPath(hash, page.Page, kind);
  if (!p) return core::Fail(p.error());
  return writeJSONAtomic(*p, ToJSON(page));
}

core::Result<PageItems> readPageItems(std::string_view hash, int page, std::string_view kind) {
  auto p = pageJSONPath(hash, page, kind);
  if (!p) return core::Fail(p.error());
  auto j = readJSONFile(*p);
  if (!j) return core::Fail(j.error());
  return PageItemsFromJSON(*j);
}

core::Status writeTextCachePage(std::string_view hash, const PageItems& page) {
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& it : page.Items) {
    const double w = it.Box[2] - it.Box[0], h = it.Box[3] - it.Box[1];
    if (it.Text.empty() || w <= 0 || h <= 0) continue;
    core::OrderedJson o;
    o["text"] = it.Text;
    o["x"] = it.Box[0];
    o["y"] = it.Box[1];
    o["width"] = w;
    o["height"] = h;
    o["fontSize"] = h;
    if (!it.Source.empty()) o["source"] = it.Source;
    items.push_back(std::move(o));
  }
  core::OrderedJson o;
  o["pageIndex"] = page.Page;
  o["width"] = page.Width;
  o["height"] = page.Height;
  o["items"] = std::move(items);
  o["updatedAt"] = page.UpdatedAt;
  auto p = textCachePath(hash, page.Page);
  if (!p) return core::Fail(p.error());
  return writeJSONAtomic(*p, o);
}

}  // namespace tarnwick::pdfindex
