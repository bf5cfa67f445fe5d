// RFC 3339 times as the stores, the log and the events write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint Now();

// "2006-01-02T15:04:05.999999999-07:00": nanoseconds with trailing zeros dropped (no
// fraction at all when zero); "Z" when the offset is zero.
std::string FormatRFC3339Nano(TimePoint t, bool utc = false);
// "2006-01-02T15:04:05.000000000Z": UTC with all nine fraction digits, so that the text
// order of two stamps is their time order (years 0 to 9999).
std::string FormatRFC3339NanoFixed(TimePoint t);
// Whole seconds: "2006-01-02T15:04:05Z" in UTC, or with the local offset.
std::string FormatRFC3339(TimePoint t, bool utc = false);
// A whole-second stamp that replaces `previous` as a revision: the local time of `now`, or,
// when `previous` (any RFC 3339 text) is not before that second, one second after
// `previous`. Two writes in one second thus never leave the same stamp.
std::string FormatRFC3339After(TimePoint now, std::string_view previous);
// Any RFC 3339 text: "T" or "t", fraction of any length up to 9 digits, "Z"/"z" or
// an offset. Errors carry code kInvalid.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Local calendar fields of a time, and its UTC offset in seconds.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
  int offset_seconds;
};
CivilTime ToCivil(TimePoint t, bool utc = false);

// Formats with "%04d%02d%02d" style pieces of the local time: "YYYY-MM-DD",
// "YYYYMMDD_HHMMSS" and "YYYY/MM/DD HH:MM:SS".
std::string FormatLocalDate(TimePoint t);
std::string FormatLocalCompact(TimePoint t);
std::string FormatLocalLogPrefix(TimePoint t);

int64_t UnixMillis(TimePoint t);
int64_t UnixNanos(TimePoint t);

}  // namespace tarnwick::core
