// Plain diagnostic lines on standard error, each prefixed with the local date and time
// ("2006/01/02 15:04:05 "), for timing notes that do not belong in the structured log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::observability {

// Writes one line; a line break is added when the text has none.
void PlainLog(std::string_view line);

// A duration as a decimal number with a unit: "0s", "850ns", "12.5µs", "350ms", "1.2s",
// and from a minute on with hours and minutes before the seconds: "1m30s", "2h0m5.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick::observability
