/*
 * Checks the random string, hex and ID generators by the shape of their output, by the spread of
 * letters over a large sample and by the absence of repeats.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

namespace tarnwick::core {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

TEST(Ids, RandomStringIsUniformOverTheAlphabet) {
  // With a plain "byte % 36" the first four letters would come up about 14% more often.
  std::array<int, 36> counts{};
  const std::string s = RandomString(36 * 5000);
  ASSERT_EQ(s.size(), 36u * 5000);
  for (char c : s) {
    auto pos = kAlphabet.find(c);
    ASSERT_NE(pos, std::string_view::npos) << c;
    ++counts[pos];
  }
  const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
  // 180000 letters over 36 give 5000 each on average. A plain remainder would give the first four
  // 8/256 of the draws, about 5625, which is past this bound, while chance alone strays by roughly
  // 70.
  EXPECT_LT(*hi, 5400);
  EXPECT_GT(*lo, 4600);
  EXPECT_EQ(RandomString(0), "");
}

TEST(Ids, GenerateIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = GenerateID();
    ASSERT_EQ(id.size(), 22u) << id;
    // The shape is 14 digits, a hyphen and 7 alphabet letters, 22 in total.
    for (int k = 0; k < 14; ++k) EXPECT_TRUE(id[k] >= '0' && id[k] <= '9') << id;
    EXPECT_EQ(id[14], '-');
    for (int k = 15; k < 22; ++k) EXPECT_NE(kAlphabet.find(id[k]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomHex) {
  const std::string a = RandomHex(16);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, RandomHex(16));
  EXPECT_EQ(RandomHex(0), "");
}

}  // namespace
}  // namespace tarnwick::core
