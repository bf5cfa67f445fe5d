#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "support/temp_dir.h"

namespace tarnwick::testing {

// A history journal's first line names its pending.json by the CRC-32 of that file's
// bytes, which hold ids and paths that two data directories compared by a test write
// differently. Where the line names the pending.json beside the journal, it reads as
// "<names its pending.json>"; any other line stays as it is, so that a journal naming
// another file still shows.
inline std::string WithJournalNameChecked(const std::filesystem::path& journal, std::string text) {
  const std::filesystem::path pending = journal.parent_path() / "pending.json";
  if (!std::filesystem::exists(pending)) return text;
  const std::string bytes = ReadFile(pending);
  const auto crc = crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  const std::string line = fmt::format("{{\"pending\":{}}}\n", crc);
  if (text.starts_with(line)) text.replace(0, line.size() - 1, "<names its pending.json>");
  return text;
}

}  // namespace tarnwick::testing
