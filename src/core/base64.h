#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Strict decoding: padding required, no white space, no bits left over in the last
// character. Errors carry code kInvalid.
Result<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace tarnwick::core
