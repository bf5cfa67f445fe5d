#include "index/tag_catalog.h"

#include "core/unicode.h"
#include "filesys/tags.h"

namespace tarnwick::index {

core::Result<std::map<std::string, std::string>> relationTagCatalog() {
  std::map<std::string, std::string> out;
  // The snapshot, not the tag store's lock: this runs in the index hook, under the saved
  // document's write lock, and a tag delete rewrites documents.
  const std::shared_ptr<const std::vector<filesys::Tag>> tags = filesys::TagListSnapshot();
  for (const filesys::Tag& t : *tags) {
    const std::string name(core::TrimSpace(t.Name));
    if (name.empty()) continue;
    if (std::string_view id = core::TrimSpace(t.ID); !id.empty()) out[std::string(id)] = name;
    out[core::ToLower(name)] = name;
  }
  return out;
}

}  // namespace tarnwick::index
