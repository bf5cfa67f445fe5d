// Percent-decoding of URL components.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

// Decodes "%XX" escapes (and "+" as a blank when `plus_as_space`, as in a query); false on
// a malformed escape, `out` then holding a partial result.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space);

}  // namespace tarnwick::core
