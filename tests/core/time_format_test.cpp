/*
 * Pins the text forms, parsing and Unix units of time points with fixed literals, mostly around
 * one reference instant written in several zones. Local results depend on the TZ variable of the
 * whole process, so a test that checks them first holds a scoped zone and drops it at the end of
 * its block, which lets several zones follow each other in one test. Expectations that pass true
 * ask for UTC. The last test compares the calendar computation with libc over a long span of time.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace tarnwick::core {
namespace {

// Pins the local zone to a POSIX rule for one test (no zone database needed).
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset is needed because localtime_r need not reread TZ by itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was unset is unset again, not left empty, since the two select different
  // zones.
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2006-01-02T15:04:05Z
constexpr int64_t kRefSeconds = 1136214245;

// The parts are simply added, so nanos may be negative: At(0, -1) lies one nanosecond before the
// epoch.
TimePoint At(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

TEST(TimeFormat, RFC3339NanoAndOffsets) {
  EXPECT_EQ(FormatRFC3339Nano(At(kRefSeconds), true), "2006-01-02T15:04:05Z");
  // Trailing zeros of the fraction are dropped: 500000000 ns gives ".5" and 1000 ns gives
  // ".000001", while a whole second has no dot.
  EXPECT_EQ(FormatRFC3339Nano(At(kRefSeconds, 123456789), true), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(kRefSeconds, 500000000), true), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(At(kRefSeconds, 1000), true), "2006-01-02T15:04:05.000001Z");
  // The fraction is cut, not rounded, so .999999999 stays in second 05.
  EXPECT_EQ(FormatRFC3339(At(kRefSeconds, 999999999), true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 0), true), "1969-12-31T23:59:59Z");
  {
    // POSIX counts offsets westwards, so "+7" means seven hours behind UTC: 15:04:05Z reads
    // 08:04:05-07:00.
    ScopedTZ tz("XST+7");
    EXPECT_EQ(FormatRFC3339Nano(At(kRefSeconds, 10)), "2006-01-02T08:04:05.00000001-07:00");
    EXPECT_EQ(FormatRFC3339(At(kRefSeconds)), "2006-01-02T08:04:05-07:00");
    // The fixed form is UTC whatever the zone, every fraction digit kept, so that text
    // order is time order ("…05Z" would sort after "…05.5Z").
    EXPECT_EQ(FormatRFC3339NanoFixed(At(kRefSeconds)), "2006-01-02T15:04:05.000000000Z");
    EXPECT_EQ(FormatRFC3339NanoFixed(At(kRefSeconds, 10)), "2006-01-02T15:04:05.000000010Z");
    EXPECT_LT(FormatRFC3339NanoFixed(At(kRefSeconds)), FormatRFC3339NanoFixed(At(kRefSeconds, 500000000)));
    EXPECT_EQ(FormatRFC3339(At(kRefSeconds), true), "2006-01-02T15:04:05Z");
    EXPECT_EQ(FormatLocalDate(At(kRefSeconds)), "2006-01-02");
    EXPECT_EQ(FormatLocalCompact(At(kRefSeconds)), "20060102_080405");
    EXPECT_EQ(FormatLocalLogPrefix(At(kRefSeconds)), "2006/01/02 08:04:05");
  }
  {
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339(At(kRefSeconds)), "2006-01-02T20:34:05+05:30");
    // 5 h 30 min east is 5 * 3600 + 30 * 60 = 19800 seconds, positive although the rule is written
    // with a minus.
    EXPECT_EQ(ToCivil(At(kRefSeconds)).offset_seconds, 19800);
  }
  {
    ScopedTZ tz("UTC0");
    // A local offset of zero is written as "Z", not "+00:00".
    EXPECT_EQ(FormatRFC3339(At(kRefSeconds)), "2006-01-02T15:04:05Z");
  }
}

// The result is the current second or the one after the previous stamp, whichever is later, in
// local time. Text that does not parse counts as no previous stamp.
TEST(TimeFormat, StampAfterAPreviousOneAlwaysMovesOn) {
  ScopedTZ tz("XST+7");
  // The .4 puts the stamp "08:04:05" before now as an instant, yet both print the same second, so
  // comparing instants alone would repeat the stamp.
  const TimePoint now = At(kRefSeconds, 400000000);  // 08:04:05.4 local
  struct Case {
    std::string previous, want;
  } cases[] = {
      {"", "2006-01-02T08:04:05-07:00"},
      {"not a time", "2006-01-02T08:04:05-07:00"},
      {"2006-01-02T08:04:04-07:00", "2006-01-02T08:04:05-07:00"},
      // The same second, or one ahead of the clock (an earlier write moved on already).
      {"2006-01-02T08:04:05-07:00", "2006-01-02T08:04:06-07:00"},
      {"2006-01-02T15:04:05.9Z", "2006-01-02T08:04:06-07:00"},
      {"2006-01-02T08:04:09-07:00", "2006-01-02T08:04:10-07:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339After(now, c.previous), c.want) << c.previous;
}

TEST(TimeFormat, ParseAcceptsOffsetsAndFractions) {
  struct Case {
    const char* in;
    // The fraction counts forward from the floored second: 23:59:59.9 before the epoch is second
    // -1 plus 900000000 ns.
    int64_t secs, nanos;
  } cases[] = {
      {"2006-01-02T15:04:05Z", kRefSeconds, 0},
      {"2006-01-02t15:04:05z", kRefSeconds, 0},
      {"2006-01-02T15:04:05.5Z", kRefSeconds, 500000000},
      {"2006-01-02T15:04:05.123456789Z", kRefSeconds, 123456789},
      {"2006-01-02T08:04:05-07:00", kRefSeconds, 0},
      {"2006-01-02T20:34:05.000000001+05:30", kRefSeconds, 1},
      {"2006-01-02T15:04:05+00:00", kRefSeconds, 0},
      {"1969-12-31T23:59:59.9Z", -1, 900000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message;
    EXPECT_EQ(*t, At(c.secs, c.nanos)) << c.in;
  }
  // The parsed offset is not kept: 20:34:05.25+05:30 comes back as 15:04:05.25Z.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2006-01-02T20:34:05.25+05:30"), true),
            "2006-01-02T15:04:05.25Z");
}

// Covers missing parts, a fraction of no digits or of ten, trailing text, and values out of range,
// including 29 February in a common year and second 60.
TEST(TimeFormat, ParseRejects) {
  for (const char* bad : {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05",
                          "2006-01-02T15:04:05+0700", "2006-01-02T15:04:05.Z",
                          "2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05Zjunk",
                          "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z", "2023-02-29T00:00:00Z",
                          "2006-01-02T24:00:00Z", "2006-01-02T15:60:05Z", "2006-01-02T15:04:60Z",
                          "2006-01-02T15:04:05+24:00", "06-01-02T15:04:05Z"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_TRUE(t.error().Has(kInvalid));
    }
  }
}

TEST(TimeFormat, UnixUnitsFloor) {
  EXPECT_EQ(UnixMillis(At(kRefSeconds, 999999999)), kRefSeconds * 1000 + 999);
  // Flooring gives -1 ms for one nanosecond before the epoch, where plain integer division would
  // give 0.
  EXPECT_EQ(UnixMillis(At(0, -1)), -1);
  EXPECT_EQ(UnixNanos(At(1, 5)), 1000000005);
}

}  // namespace
}  // namespace tarnwick::core

namespace tarnwick::core {
namespace {

// The local calendar is computed without libc on the hot path: it must agree with
// localtime_r everywhere, across daylight-saving changes and before 1970.
TEST(TimeFormat, LocalCivilAgreesWithLibc) {
  // One hour east of UTC, two in summer, from the last Sunday of March to the last Sunday of
  // October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Steps of about 90 days from 1906 to 2096 drift through the seasons and the times of day.
  for (int64_t t = -2000000000; t < 4000000000; t += 7777777) {
    // The added seconds test both sides of a full hour and one second short of a full day.
    for (int64_t d : {0, 3599, 3600, 86399}) {
      std::time_t tt = static_cast<std::time_t>(t + d);
      std::tm tm{};
      localtime_r(&tt, &tm);
      CivilTime c = ToCivil(At(t + d));
      ASSERT_EQ(c.year, tm.tm_year + 1900) << tt;
      ASSERT_EQ(c.month, tm.tm_mon + 1) << tt;
      ASSERT_EQ(c.day, tm.tm_mday) << tt;
      ASSERT_EQ(c.hour, tm.tm_hour) << tt;
      ASSERT_EQ(c.minute, tm.tm_min) << tt;
      ASSERT_EQ(c.second, tm.tm_sec) << tt;
      ASSERT_EQ(c.offset_seconds, tm.tm_gmtoff) << tt;
    }
  }
  // The hour of the spring change (2026-03-29 01:00 UTC).
  EXPECT_EQ(FormatRFC3339(At(1774745999)), "2026-03-29T01:59:59+01:00");
  // One second later the clock skips from 01:59:59 to 03:00:00 as the offset grows by an hour.
  EXPECT_EQ(FormatRFC3339(At(1774746000)), "2026-03-29T03:00:00+02:00");
}

}  // namespace
}  // namespace tarnwick::core
