// Base64, %q quoting and the Unicode helpers: small tables of input and expected text.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/quote.h"
#include "core/unicode.h"

namespace tarnwick::core {
namespace {

TEST(Base64, EncodeAndRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    EXPECT_EQ(Base64DecodeStrict(enc).value(), plain) << enc;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n < 5; ++n) {
    const std::string part = all.substr(n);
    EXPECT_EQ(Base64DecodeStrict(Base64Encode(part)).value(), part);
  }
}

TEST(Base64, StrictRejects) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "\nZm9v",
                          "=Zm9", "Z===", "Zg==Zg==", "Zm9v====", "Zm9-", "Zg=a", "Zm9v_w=="}) {
    auto r = Base64DecodeStrict(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().Has(kInvalid));
    }
  }
}

TEST(Quote, PercentQStyle) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"é日本😀", "\"é日本😀\""},
      {"\u00a0\u200b\ufeff\u2028", R"("\u00a0\u200b\ufeff\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\ufffd", "\"\ufffd\""},
      {"<&>'", R"("<&>'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Unicode, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u0085\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xff x \xff", "\xff x \xff"},
      {" \xff ", "\xff"},
      // Ends where multi-byte runes and cut-off sequences meet the ASCII blanks.
      {"x\u3000 \t", "x"},
      {"\u3000x\u00e9  ", "x\u00e9"},
      {"x \xe2\x80", "x \xe2\x80"},
      {"x\xe2\x80 ", "x\xe2\x80"},
      {"{\n  \"a\": 1\n}", "{\n  \"a\": 1\n}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
  EXPECT_EQ(TrimLower("\u3000ÀB\u00a0"), "àb");
}

// Trimming looks only at the ends; it must cut exactly where decoding the whole text from
// the front finds the first and last rune that is not space, whatever bytes are mixed in.
TEST(Unicode, TrimSpaceMatchesAWholeForwardDecode) {
  auto reference = [](std::string_view s) {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 0;
      const char32_t r = DecodeRune(s, i, &len);
      if (!IsSpace(r)) {
        if (first == s.size()) first = i;
        last = i + len;
      }
      i += len;
    }
    return first == s.size() ? s.substr(s.size()) : s.substr(first, last - first);
  };
  const std::vector<std::string> pieces = {" ", "\t", "a", "\u00a0", "\u2028", "\u3000", "\u0085", "\xe2\x80",
                                           "\x80", "\xa8", "\xc2", "\xe3\x80", "\xff", "\u00e9", "\U0001F600"};
  uint32_t seed = 7;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    seed = seed * 1103515245u + 12345u;
    const int count = static_cast<int>(seed >> 28);
    for (int i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      s += pieces[(seed >> 16) % pieces.size()];
    }
    ASSERT_EQ(TrimSpace(s), reference(s)) << ::testing::PrintToString(s);
  }
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(ToLower("ÀÉÎ ABC ΣΑΣ İ"), "àéî abc σασ i");
  EXPECT_EQ(ToUpper("straße àb"), "STRAßE ÀB");  // simple mapping: ß stays
  EXPECT_EQ(ToLower("A\xffZ"), "a\ufffdz");
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("ς", "Σ"));
  EXPECT_FALSE(EqualFold("Straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

// The fast paths (ASCII, and nothing above U+3000 is white space) answer as ICU does for
// every code point.
TEST(Unicode, SpaceAndCaseAgreeWithICUForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(IsSpace(c), static_cast<bool>(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))) << std::hex << static_cast<uint32_t>(c);
  }
  for (int c = 0; c < 0x80; ++c) {
    const std::string s(1, static_cast<char>(c));
    ASSERT_EQ(ToLower(s), std::string(1, static_cast<char>(u_tolower(c)))) << c;
    ASSERT_EQ(ToUpper(s), std::string(1, static_cast<char>(u_toupper(c)))) << c;
  }
}

TEST(Unicode, Decoding) {
  struct Case {
    std::string s;
    char32_t rune;
    std::size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"é", 0xE9, 2},
      {"日", 0x65E5, 3},
      {"😀", 0x1F600, 4},
      {"\xc0\x80", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
      {"\ufffd", 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(DecodeRune(c.s, 0, &len), c.rune) << c.s;
    EXPECT_EQ(len, c.len) << c.s;
    std::string back;
    AppendRune(back, c.rune);
    if (c.len > 1 || c.rune < 0x80) {
      EXPECT_EQ(back, c.s);
    }
  }
  EXPECT_EQ(RuneCount("a\xffé😀"), 4u);
  EXPECT_TRUE(ValidUTF8("aé😀"));
  EXPECT_FALSE(ValidUTF8("a\xed\xa0\x80"));
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\ufffd");
}

// Cutting by code points never splits a multi-byte character, and what comes out is
// always valid UTF-8 (a JSON writer or a client may choke on anything else).
TEST(Unicode, TruncateRunes) {
  struct Case {
    std::string s;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"日本語", 2, "日本"},
      {"a😀b", 2, "a😀"},
      {"ab\xff" "cd", 3, "ab\ufffd"},        // an invalid byte counts as one
      {"日\xe6\x9c", 2, "日\ufffd"},        // a cut-off tail is replaced, not copied
      {"\xed\xa0\x80x", 10, "\ufffd\ufffd\ufffdx"},
      {"", 3, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateRunes(c.s, c.n), c.want) << c.s << " / " << c.n;
    EXPECT_TRUE(ValidUTF8(TruncateRunes(c.s, c.n)));
  }
  EXPECT_EQ(ToValidUTF8("ok\xc0\x80é"), "ok\ufffd\ufffdé");
}

}  // namespace
}  // namespace tarnwick::core
