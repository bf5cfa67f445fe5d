/*
 * Turns nanosecond time points into calendar fields and text, and reads RFC 3339 text back. The
 * calendar formats go through ToCivil, which floors to the second, adds the UTC offset and splits
 * the sum into a day number and a second of the day. Parsing runs the other way, with a cursor
 * that the small readers move forward only on success. The state kept between calls is the offset
 * cache of each thread in LocalOffset.
 */
#include "core/time_format.h"

#include <cstdint>

#include <ctime>
#include <fmt/format.h>

namespace tarnwick::core {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The sign is taken off before dividing, so that both parts stay positive: -12600 is 210 minutes
// and gives "-03:30".
std::string Zone(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

// `v` (0 <= v < 10^n) as exactly n digits.
void AppendDigits(std::string& out, int64_t v, int n) {
  char buf[20];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// Every log line carries one of these: the digits are written by hand. `fixed` keeps all
// nine fraction digits, zeros included.
std::string FormatRFC(TimePoint t, bool utc, bool with_nanos, bool fixed = false) {
  const CivilTime c = ToCivil(t, utc);
  std::string out;
  // AppendDigits needs a non-negative value that fits its width, so years outside four digits take
  // the slower fmt path.
  if (c.year >= 0 && c.year <= 9999) {
    // The longest text, with nine fraction digits and a numeric offset, has 35 characters, so the
    // string does not grow again.
    out.reserve(36);
    AppendDigits(out, c.year, 4);
    out += '-';
    AppendDigits(out, c.month, 2);
    out += '-';
    AppendDigits(out, c.day, 2);
    out += 'T';
    AppendDigits(out, c.hour, 2);
    out += ':';
    AppendDigits(out, c.minute, 2);
    out += ':';
    AppendDigits(out, c.second, 2);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
  }
  // Zero nanoseconds write no point at all. Otherwise some digit is not zero, which stops the
  // trimming before it reaches the point: 120000000 gives ".12".
  if (with_nanos && (fixed || c.nanos != 0)) {
    out += '.';
    AppendDigits(out, c.nanos, 9);
    while (!fixed && out.back() == '0') out.pop_back();
  }
  out += Zone(c.offset_seconds);
  return out;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& value) {
  // On failure `pos` stays where it was, but `value` may already hold part of the number.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

// Takes one character, `a` or the alternative `b`; a `b` of 0 means there is no alternative.
bool Expect(std::string_view s, std::size_t& pos, char a, char b = 0) {
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

TimePoint Now() { return std::chrono::time_point_cast<nanoseconds>(Clock::now()); }

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm): no
// libc call, so no time-zone lock on the hot path of every log line.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Counts days from 0000-03-01 instead. Years then begin in March and a leap day is the last day
  // of its year. For z = 0 this gives era 4, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  z += 719468;
  // Rounds down for negative days too, so doe stays within 0 to 146096, the days of one 400-year
  // cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The local UTC offset at `tt`. Zone offsets and their transitions fall on quarter
// hours, so one lookup per thread and quarter hour is exact.
int LocalOffset(std::time_t tt) {
  // No quarter hour has this number, so the first call in a thread does the lookup.
  thread_local int64_t cached_window = INT64_MIN;
  thread_local int cached_offset = 0;
  thread_local const char* cached_zone = nullptr;
  // Plain division would put -1 into window 0 together with the times after 1970; this gives -1.
  const int64_t window = tt >= 0 ? tt / 900 : (tt - 899) / 900;
  // A changed TZ (tzset) gives the zone names new storage: look the offset up again.
  const char* zone = tzname[0];
  if (window != cached_window || zone != cached_zone) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    cached_offset = static_cast<int>(tm.tm_gmtoff);
    cached_window = window;
    cached_zone = tzname[0];
  }
  return cached_offset;
}

}  // namespace

// Flooring keeps the nanoseconds within 0 to 999999999 before 1970 as well: one nanosecond before
// the epoch is second -1 with 999999999.
CivilTime ToCivil(TimePoint t, bool utc) {
  const auto secs = std::chrono::floor<seconds>(t);
  const int64_t nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  const int offset = utc ? 0 : LocalOffset(tt);
  const int64_t local = static_cast<int64_t>(tt) + offset;
  // Rounds down, so that rem is 0 to 86399: local = -1 gives day -1 and 23:59:59.
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t rem = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  c.offset_seconds = offset;
  return c;
}

std::string FormatRFC3339Nano(TimePoint t, bool utc) { return FormatRFC(t, utc, true); }
std::string FormatRFC3339(TimePoint t, bool utc) { return FormatRFC(t, utc, false); }
std::string FormatRFC3339NanoFixed(TimePoint t) { return FormatRFC(t, true, true, true); }

std::string FormatRFC3339After(TimePoint now, std::string_view previous) {
  const TimePoint second = std::chrono::floor<std::chrono::seconds>(now);
  // A `previous` that does not parse, an empty one included, is ignored. One ahead of the clock
  // still moves on: with now at 10:00:05 and previous at 10:00:09, the result is 10:00:10.
  if (auto prev = ParseRFC3339(previous)) {
    const TimePoint prev_second = std::chrono::floor<std::chrono::seconds>(*prev);
    if (prev_second >= second) return FormatRFC3339(prev_second + std::chrono::seconds(1));
  }
  return FormatRFC3339(now);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\": not an rfc 3339 time", text),
                std::string(kInvalid));
  };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T', 't') ||
      !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are counted but not added, so a long fraction cannot overflow before
      // the count refuses it.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return bad();
    // Scales to nanoseconds: ".5" becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != text.size()) return bad();

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 2023-02-29 fails here, before sys_days needs a
  // real date. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(fmt::format("parsing time \"{}\": field out of range", text),
                std::string(kInvalid));
  }
  const auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  // The fields were read as if they were UTC; taking the offset away gives the instant, so
  // 12:00+02:00 is 10:00 UTC.
  return TimePoint{local.time_since_epoch() - seconds{offset} + nanoseconds{nanos}};
}

std::string FormatLocalDate(TimePoint t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string FormatLocalCompact(TimePoint t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatLocalLogPrefix(TimePoint t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Rounds down, not towards zero: one nanosecond before 1970 is -1.
int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace tarnwick::core
