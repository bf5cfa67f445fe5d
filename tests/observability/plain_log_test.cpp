// Durations in the plain diagnostic lines and in error texts ("OCR timed out after 1m30s").
#include <gtest/gtest.h>

#include "observability/plain_log.h"

namespace tarnwick::observability {
namespace {

TEST(FormatDurationTest, Units) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {850ns, "850ns"},       {12500ns, "12.5µs"},      {350ms, "350ms"},
      {1200ms, "1.2s"},      {2s, "2s"},             {90s, "1m30s"},           {120s, "2m0s"},
      {3605500ms, "1h0m5.5s"}, {-1500ms, "-1.5s"},   {1234567ns, "1.234567ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tarnwick::observability
