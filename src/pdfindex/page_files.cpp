#include "pdfindex/page_files.h"

#include "pdfindex/cache.h"

namespace tarnwick::pdfindex {

core::OrderedJson ToJSON(const TextCachePage& p) {
  core::OrderedJson o;
  o["pageIndex"] = p.PageIndex;
  o["width"] = p.Width;
  o["height"] = p.Height;
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& it : p.Items) {
    core::OrderedJson e;
    e["text"] = it.Text;
    e["x"] = it.X;
    e["y"] = it.Y;
    e["width"] = it.Width;
    e["height"] = it.Height;
    e["fontSize"] = it.FontSize;
    if (!it.Source.empty()) e["source"] = it.Source;
    items.push_back(std::move(e));
  }
  o["items"] = std::move(items);
  o["updatedAt"] = p.UpdatedAt;
  return o;
}

TextCachePage textCachePageFromPageItems(const PageItems& page) {
  TextCachePage out;
  out.PageIndex = page.Page;
  out.Width = page.Width;
  out.Height = page.Height;
  out.UpdatedAt = page.UpdatedAt;
  for (const auto& item : page.Items) {
    const double w = item.Box[2] - item.Box[0];
    const double h = item.Box[3] - item.Box[1];
    if (item.Text.empty() || !(w > 0) || !(h > 0)) continue;
    out.Items.push_back({item.Text, item.Box[0], item.Box[1], w, h, h, item.Source});
  }
  return out;
}

core::Status writePageItems(std::string_view hash, std::string_view kind, const PageItems& page) {
  auto path = pageJSONPath(hash, page.Page, kind);
  if (!path) return core::Fail(path.error());
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  return writeJSONAtomic(*path, ToJSON(page));
}

core::Status writeTextCachePage(std::string_view hash, const PageItems& page) {
  auto path = textCachePath(hash, page.Page);
  if (!path) return core::Fail(path.error());
  if (auto ok = ensureCacheDirs(hash); !ok) return ok;
  return writeJSONAtomic(*path, ToJSON(textCachePageFromPageItems(page)));
}

core::Result<PageItems> readPageItems(std::string_view hash, int page, std::string_view kind) {
  auto path = pageJSONPath(hash, page, kind);
  if (!path) return core::Fail(path.error());
  auto j = readJSONFile(*path);
  if (!j) return core::Fail(j.error());
  return PageItemsFromJSON(*j);
}

}  // namespace tarnwick::pdfindex
