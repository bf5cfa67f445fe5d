// The tag catalogue: resolves a tag id or a tag name (in any letter case) to the tag's
// name, from the workspace's tag list.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/error.h"

namespace tarnwick::index {

// For every listed tag with a non-blank name: its trimmed id and its lower-cased trimmed
// name each map to its trimmed name; later tags overwrite earlier ones.
core::Result<std::map<std::string, std::string>> relationTagCatalog();

}  // namespace tarnwick::index
