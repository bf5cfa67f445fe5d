// Generated ids. All randomness comes from the cryptographic source (RAND_bytes).
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::core {

// n characters of "abcdefghijklmnopqrstuvwxyz0123456789", each drawn uniformly; if the
// random source fails for a character, ((unix nanos) + counter + i) mod 36 is used,
// with a process-wide counter raised before each such use.
std::string RandomString(std::size_t n);
// Local time as "%04d%02d%02d%02d%02d%02d-" followed by RandomString(7): 22 characters.
std::string GenerateID();
// `bytes` random bytes as lower-case hex, high nibble first; on failure of the random
// source, the current Unix time in nanoseconds in base 36.
std::string RandomHex(std::size_t bytes);
// Fills the buffer from the cryptographic source; false when it failed.
bool RandomBytes(void* buf, std::size_t n);

}  // namespace tarnwick::core
