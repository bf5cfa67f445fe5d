// Content hashes as the stores record them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// SHA-1 of the bytes as 40 lower-case hexadecimal digits (content-derived ids, not security).
std::string SHA1Hex(std::string_view data);

}  // namespace tarnwick::core
