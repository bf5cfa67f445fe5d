#pragma once

#include <string_view>

#include "core/error.h"

namespace tarnwick::index {

// Readies the flash-card store: fails when the index database is not open.
core::Status InitCardStore();

// Renames a tag in every card's tag list. The cards themselves are not stored yet, so
// there is nothing to rename and this always succeeds.
core::Status RenameCardTagReferences(std::string_view old_name, std::string_view new_name);

}  // namespace tarnwick::index
