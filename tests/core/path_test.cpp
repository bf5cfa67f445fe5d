/*
 * Checks the lexical path rules that keep a file under its base folder: a join of plain name
 * parts, which gives the path or a kInvalid error, and a containment test that needs neither path
 * to exist.
 */
#include "core/path.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace tarnwick::core {
namespace {

TEST(CheckedJoin, AcceptsPlainNames) {
  auto p = CheckedJoin("/data", {"notebook-1", "20240101120000-abcdefg.json"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/data/notebook-1/20240101120000-abcdefg.json");
  // Dots are refused only as the whole names "." and "..", so "..x" stays an ordinary name.
  EXPECT_EQ(CheckedJoin("/data", {"..x", "a.b", ".hidden"}).value(), "/data/..x/a.b/.hidden");
  EXPECT_EQ(CheckedJoin("/data", {}).value(), "/data");
}

TEST(CheckedJoin, RefusesPartsThatEscapeOrSplit) {
  // The NUL case gives its length, 3, because a view made from the literal alone would end at "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("/etc"), std::string_view("a/b"),
                               std::string_view("a\\b"), std::string_view("a\0b", 3),
                               std::string_view("../x"), std::string_view("x/")}) {
    auto p = CheckedJoin("/data", {"ok", bad});
    EXPECT_FALSE(p) << bad;
    if (!p) {
      EXPECT_TRUE(p.error().Has(kInvalid));
    }
  }
}

TEST(IsWithin, LexicalContainment) {
  struct Case {
    const char* base;
    const char* p;
    bool want;
  } cases[] = {
      {"/data", "/data", true},
      {"/data", "/data/", true},
      {"/data/", "/data/a/b", true},
      {"/data", "/data/a/../b", true},
      {"/data", "/data/../etc", false},
      {"/data", "/database", false},
      {"/data/a", "/data", false},
      {"/data", "/data/./a", true},
      {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.base, c.p), c.want) << c.base << " " << c.p;
  // Relative paths are taken from the working directory.
  EXPECT_TRUE(IsWithin(".", "a/b"));
  // From /w these become /w/a and /a, so the second lies outside.
  EXPECT_FALSE(IsWithin("a", "b/../../a"));
}

}  // namespace
}  // namespace tarnwick::core
