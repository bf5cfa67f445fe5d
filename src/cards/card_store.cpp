#include "cards/card_store.h"

#include "index/workspace_index.h"

namespace tarnwick::index {

core::Status InitCardStore() {
  if (!IndexOpen()) return core::Fail("sql: database is closed");
  // The built-in ungrouped deck arrives with the card store itself.
  return {};
}

core::Status RenameCardTagReferences(std::string_view /*old_name*/, std::string_view /*new_name*/) {
  return {};
}

core::Result<std::map<std::string, std::vector<std::string>>> CollectCardAssetRefs() {
  return std::map<std::string, std::vector<std::string>>{};
}

}  // namespace tarnwick::index
