// File names sent by clients; the scratch folders live in core.
#pragma once

#include <string>
#include <string_view>

#include "core/scratch_dir.h"

namespace tarnwick::api {

using core::ScratchDir;
using core::writePrivateFile;

// The last element of a file name sent by a client, split at "/" and "\" and trimmed;
// empty when that is "", "." or "..", which must never become a file name.
std::string clientFileBaseName(std::string_view name);

}  // namespace tarnwick::api
