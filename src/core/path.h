#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

// Joins parts taken from outside input under `base`. Refuses (code kInvalid) an empty
// part, ".", "..", an absolute part, a part holding "/" or "\\" or a NUL byte.
Result<std::filesystem::path> CheckedJoin(const std::filesystem::path& base,
                                          std::initializer_list<std::string_view> parts);
// True when `p`, made absolute and normalised lexically, lies inside `base` (or is it).
bool IsWithin(const std::filesystem::path& base, const std::filesystem::path& p);

}  // namespace tarnwick::core
