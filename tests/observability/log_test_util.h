// Helpers shared by the logger tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/time_format.h"

namespace tarnwick::observability::testutil {

// A local wall-clock time.
inline core::TimePoint LocalTime(int year, int month, int day, int hour, int minute,
                                 int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2026 and 6 (June) are stored as 126 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative flag makes mktime work out whether daylight saving time applies on that date. Zero
  // would claim standard time and could move a summer time by an hour.
  tm.tm_isdst = -1;
  return core::TimePoint(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // directory_iterator gives entries in no set order.
  std::sort(out.begin(), out.end());
  return out;
}

// Splits at newlines: "a\nb\n" and "a\nb" both give {"a", "b"}, and an empty text gives nothing.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace tarnwick::observability::testutil
