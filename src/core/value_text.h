// The text a loosely typed property value prints as.
#pragma once

#include <string>

#include "core/json.h"

namespace tarnwick::core {

// A string as it stands, "true"/"false", a number in FormatShortestNumber's form, "<nil>"
// for null, and lists and maps as compact JSON.
std::string PrintedValueText(const Json& v);

}  // namespace tarnwick::core
