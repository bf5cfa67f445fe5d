// gzip framing over zlib, for files the system writes compressed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

inline bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

// `level` as zlib takes it: -1 its default, 9 the smallest output.
Result<std::string> GzipBytes(std::string_view data, int level = -1);
// Fails with kInvalid on bad or truncated data and on output beyond max_out bytes, so a
// small hostile file cannot inflate into all of memory.
Result<std::string> GunzipBytes(std::string_view data, std::size_t max_out = std::size_t(1) << 30);

}  // namespace tarnwick::core
