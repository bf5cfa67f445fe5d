#include "index/tag_catalog.h"

#include "core/unicode.h"
#include "filesys/tags.h"
#include "filesys/trash/trash_tags.h"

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

core::Result<std::set<std::string>> ListTrashedTagKeys() {
  auto tags = filesys::ListTrashedTags();
  if (!tags) return core::Fail(tags.error());
  std::set<std::string> keys;
  for (const filesys::Tag& t : *tags) {
    for (const std::string& text : {t.ID, t.Name}) {
      if (std::string key = filesys::normalizeTagTrashKey(text); !key.empty()) keys.insert(std::move(key));
    }
  }
  return keys;
}

}  // namespace tarnwick::index
