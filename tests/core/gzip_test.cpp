// gzip framing: a round trip, and the reader's refusals of broken, truncated and
// oversized input.
#include <gtest/gtest.h>

#include "core/gzip.h"

namespace tarnwick::core {
namespace {

TEST(GzipTest, RoundTripAndRefusals) {
  const std::string text(100000, 'a');
  auto gz = GzipBytes(text);
  ASSERT_TRUE(gz);
  EXPECT_TRUE(LooksGzipped(*gz));
  EXPECT_FALSE(LooksGzipped(text));
  EXPECT_LT(gz->size(), 1000u);
  auto back = GunzipBytes(*gz);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, text);

  struct Case {
    const char* name;
    std::string data;
    std::size_t max;
  } cases[] = {
      {"beyond the bound", *gz, 4096},
      {"truncated", gz->substr(0, gz->size() / 2), std::size_t(1) << 20},
      {"not gzip", text, std::size_t(1) << 20},
  };
  for (const auto& c : cases) {
    auto r = GunzipBytes(c.data, c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Has(kInvalid)) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace tarnwick::core
