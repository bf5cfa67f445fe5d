/*
 * Pins down the exact text the JSON writers produce and what the parsers accept. Json sorts its
 * keys and OrderedJson keeps insertion order, and both go through the same number, string and
 * nesting rules. The plain encoders always give text, putting null where a value cannot be
 * written, while the Try forms return an error instead. The last tests tie the two sides together:
 * what a writer accepts at the depth limit must parse again, and sorting in memory must equal
 * writing and parsing.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/core.h>

namespace tarnwick::core {
namespace {

struct NumberCase {
  double in;
  const char* want;
};

// Plain digits are used from 1e-6 up to just below 1e21, and exponent form outside that range; the
// cases sit on both sides of each border. Negative zero keeps its sign.
TEST(JSONNumbers, ShortestRoundTripForm) {
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456789.125, "123456789.125"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want) << c.want;
    EXPECT_EQ(FormatJSONNumber(c.in), c.want);
  }
}

TEST(JSONNumbers, IntegersStayIntegers) {
  EXPECT_EQ(EncodeJSON(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(EncodeJSON(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  auto parsed = ParseJSON("[9007199254740993, 2.0, 1E400]");
  ASSERT_FALSE(parsed) << "1E400 overflows a double";
  parsed = ParseJSON("[9007199254740993, 2.0]");
  ASSERT_TRUE(parsed);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its survival shows it was kept as
  // an integer. The double 2.0 loses its fraction part in the text.
  EXPECT_EQ(EncodeJSON(*parsed), "[9007199254740993,2]");
}

TEST(JSONNumbers, NaNAndInfinity) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The plain encoder has no way to report failure, so NaN and infinity become null here, while
  // the Try forms below refuse them.
  EXPECT_EQ(EncodeJSON(Json::array({1, nan, inf})), "[1,null,null]");

  auto r = TryEncodeJSON(Json{{"a", nan}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: NaN");
  r = TryEncodeJSONIndent(OrderedJson{{"a", -inf}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: -Inf");
  EXPECT_EQ(TryEncodeJSON(OrderedJson{{"a", 1.5}}).value(), R"({"a":1.5})");
}

struct StringCase {
  // A std::string rather than a C string, because one input holds a NUL byte.
  std::string in;
  std::string want;
};

TEST(JSONStrings, Escaping) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\b\f\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"é日本😀", "\"é日本😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                  // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong, one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want);
  }
}

TEST(JSONObjects, KeyOrder) {
  Json generic;
  generic["b"] = 1;
  generic["a"] = 2;
  generic["B"] = 3;
  generic["é"] = 4;
  generic["<"] = 5;
  // Keys sort by their raw bytes, not by their escaped text: < is 0x3c and comes before B at 0x42,
  // though its escaped form starts with a backslash, 0x5c, and would come after. The first byte of
  // é is above the ASCII range, so it comes last.
  EXPECT_EQ(EncodeJSON(generic), R"({"\u003c":5,"B":3,"a":2,"b":1,"é":4})");

  OrderedJson record;
  record["id"] = "x";
  record["b"] = true;
  record["a"] = nullptr;
  EXPECT_EQ(EncodeJSON(record), R"({"id":"x","b":true,"a":null})");
}

TEST(JSONIndent, LikeTwoSpaceMarshalIndent) {
  OrderedJson v;
  v["name"] = "n";
  v["list"] = OrderedJson::array({1, OrderedJson::object(), OrderedJson::array()});
  v["obj"] = OrderedJson{{"k", OrderedJson::array({false})}};
  v["empty"] = OrderedJson::object();
  // Empty containers stay on one line as {} or [] at whatever level they occur.
  EXPECT_EQ(EncodeJSONIndent(v),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"k\": [\n"
            "      false\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(EncodeJSONIndent(Json::array()), "[]");
  EXPECT_EQ(EncodeJSONIndent(Json("s")), "\"s\"");
  EXPECT_EQ(EncodeJSON(v), R"({"name":"n","list":[1,{},[]],"obj":{"k":[false]},"empty":{}})");
}

TEST(JSONParse, ErrorsAndOrder) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Has(kInvalid));
    EXPECT_EQ(r.error().message.rfind("invalid json: ", 0), 0u) << r.error().message;
  }
  auto r = ParseJSON("[1,\n  x]");
  ASSERT_FALSE(r);
  // The x stands after the line break, so the reported position must count lines.
  EXPECT_NE(r.error().message.find("line 2"), std::string::npos) << r.error().message;

  auto ordered = ParseOrderedJSON(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(EncodeJSON(*ordered), R"({"z":1,"a":{"y":2,"b":3}})");
  auto sorted = ParseJSON(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(sorted);
  // Sorting applies to the inner object as well, not just the top level.
  EXPECT_EQ(EncodeJSON(*sorted), R"({"a":{"b":3,"y":2},"z":1})");
}

// Builds text with depth levels around inner: depth 2 with braces gives {"k":{"k":1}}.
std::string nested(int depth, char open, char close, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

TEST(JSONDepth, ParseRefusesNestingPastTheLimitBeforeBuilding) {
  // At the limit parses; one more level fails with the clear reason, for arrays, objects
  // and the hostile 100,000-level body; brackets inside strings do not count.
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth, '[', ']')));
  EXPECT_TRUE(ParseOrderedJSON(nested(kMaxJSONDepth, '{', '}')));
  for (const std::string& deep : {nested(kMaxJSONDepth + 1, '[', ']'),
                                  nested(kMaxJSONDepth + 1, '{', '}'),
                                  std::string(100000, '['), std::string(100000, '{')}) {
    auto r = ParseJSON(deep);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Has(kInvalid));
    EXPECT_EQ(r.error().message.rfind(fmt::format("invalid json: nesting deeper than {} levels at byte ",
                                                  kMaxJSONDepth), 0), 0u)
        << r.error().message;
    // Both parsers must refuse the same text, since either may receive it.
    EXPECT_FALSE(ParseOrderedJSON(deep));
  }
  // The text holds an escaped quote before the two braces. A depth scan that took it for the end
  // of the string would count those braces; decoded, the string is 2000 + 1 + 2 = 2003 characters.
  const std::string brackets_in_text = "[\"" + std::string(2000, '[') + "\\\"{{\"]";
  auto r = ParseJSON(brackets_in_text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].get<std::string>().size(), 2003u);
  // A caller's own lower limit.
  EXPECT_TRUE(ParseJSON("[[1]]", 2));
  EXPECT_FALSE(ParseJSON("[[[1]]]", 2));
}

TEST(JSONDepth, WritersRefuseValuesPastTheLimit) {
  // A value built in memory past the limit: the stores' encoders fail (so no file is
  // written that cannot be read back); the reply encoders cut it to null.
  auto build = [](int depth) {
    // Wraps from the inside out, so depth 3 gives [[[1]]]; moving the value avoids copying the
    // whole nest at each level.
    Json v = 1;
    for (int i = 0; i < depth; ++i) {
      Json next = Json::array();
      next.push_back(std::move(v));
      v = std::move(next);
    }
    return v;
  };
  const Json at_limit = build(kMaxJSONDepth);
  auto ok = TryEncodeJSONIndent(at_limit);
  ASSERT_TRUE(ok);
  // The writer's limit must not exceed the parser's, or a stored file could not be read back.
  EXPECT_TRUE(ParseJSON(*ok));
  const Json deep = build(kMaxJSONDepth + 1);
  auto r = TryEncodeJSONIndent(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("json: nesting deeper than {} levels", kMaxJSONDepth));
  EXPECT_FALSE(TryEncodeJSON(OrderedJson(deep)));
  const std::string cut = EncodeJSON(deep);
  // The array one level too deep is replaced whole: with a limit of 2, [[[1]]] would come out as
  // [[null]].
  EXPECT_EQ(cut, std::string(kMaxJSONDepth, '[') + "null" + std::string(kMaxJSONDepth, ']'));
}

// The sorted form built in memory must be exactly what the text round trip gives: the
// history compares and diffs these values, so a number typed differently or a key left
// unsorted would record a change that is none.
TEST(JSONSorted, EqualsTheParsedCompactText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    OrderedJson value;
  };
  OrderedJson record = OrderedJson::object();
  record["z"] = 1;
  record["a"] = OrderedJson::array({2.5, -0.0, 1e21, 1e20, 100.0, -3.0, 1e-7, 0.1});
  record["m"] = OrderedJson{{"y", nullptr}, {"b", true}, {"\xff bad", "x\xc3"}};
  const std::vector<Case> cases = {
      {"record", record},
      {"integers", OrderedJson::array({int64_t{-5}, int64_t{0}, int64_t{7}, uint64_t{18446744073709551615u},
                                       std::numeric_limits<int64_t>::min()})},
      {"integral doubles past the integer range", OrderedJson::array({1.8446744073709552e19, -9.3e18, 5e20})},
      {"strings", OrderedJson::array({"", "\u2028<&>", "\xed\xa0\x80", "caf\xc3\xa9"})},
      {"binary", OrderedJson::binary({1, 2, 3})},
      {"empty containers", OrderedJson{{"o", OrderedJson::object()}, {"l", OrderedJson::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text route is the reference. A double such as 100.0 is written as 100 and read back as
    // an integer, so the in-memory route has to change its type too.
    auto text = TryEncodeJSON(c.value);
    ASSERT_TRUE(text);
    auto parsed = ParseJSON(*text);
    ASSERT_TRUE(parsed);
    auto sorted = ToSortedJSON(c.value);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(*sorted, *parsed);
    // Equal values of other number types would pass ==; the types must match too.
    EXPECT_EQ(sorted->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // A std::function, because the check calls itself for nested values. Sizes are compared before
    // the loop, so the second iterator cannot run past its end when the first stops.
    std::function<void(const Json&, const Json&)> sameTypes = [&](const Json& a, const Json& b) {
      ASSERT_EQ(a.type(), b.type()) << a.dump() << " vs " << b.dump();
      if (a.is_structured()) {
        ASSERT_EQ(a.size(), b.size());
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) sameTypes(*ia, *ib);
      }
    };
    sameTypes(*sorted, *parsed);
  }

  // What the writer refuses fails with the writer's own error.
  OrderedJson deep = 1;
  // Each pass adds one array level, ending one past the limit.
  for (int i = 0; i < kMaxJSONDepth + 1; ++i) deep = OrderedJson::array({deep});
  for (const OrderedJson& bad : {OrderedJson::array({1.0, std::nan("")}), OrderedJson{{"x", -inf}}, deep}) {
    auto sorted = ToSortedJSON(bad);
    ASSERT_FALSE(sorted);
    // Comparing with the writer's message, not a fixed text, keeps the two refusals in step.
    EXPECT_EQ(sorted.error().message, TryEncodeJSON(bad).error().message);
  }
}

}  // namespace
}  // namespace tarnwick::core
