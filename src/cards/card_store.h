#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnwick::index {

// Readies the flash-card store: fails when the index database is not open.
core::Status InitCardStore();

// Renames a tag in every card's tag list. The cards themselves are not stored yet, so
// there is nothing to rename and this always succeeds.
core::Status RenameCardTagReferences(std::string_view old_name, std::string_view new_name);

// From asset file name to the references "card:<deck id>:<card id>" of the cards whose
// image names that asset. No cards are stored yet, so the map is empty.
core::Result<std::map<std::string, std::vector<std::string>>> CollectCardAssetRefs();

}  // namespace tarnwick::index
