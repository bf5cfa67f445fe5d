#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

// A double-quoted literal in the "%q" style: \a \b \f \n \r \t \v \\ \" escaped,
// printable Unicode kept, other code points as \xNN, \uNNNN or \UNNNNNNNN, invalid
// UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

}  // namespace tarnwick::core
