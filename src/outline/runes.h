// Code-point helpers the outline's text predicates share: walking a UTF-8 text by runes,
// the Unicode classes they test (ICU, per code point), and counting pattern matches.
// Every length and position in this module counts code points, never bytes.
#pragma once

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/unicode.h"

namespace tarnwick::outline {

// The Han ranges the outline counts as Chinese text: U+4E00–U+9FFF and U+3400–U+4DBF.
inline bool isCJKRune(char32_t r) { return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF); }

inline bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return u_isalpha(static_cast<UChar32>(r));
}
inline bool isDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_isdigit(static_cast<UChar32>(r));
}
inline bool isUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER;
}
inline bool isLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return u_charType(static_cast<UChar32>(r)) == U_LOWERCASE_LETTER;
}
inline bool isASCIILetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }

// Calls fn(rune) for every code point of s; an invalid byte reads as U+FFFD. Stops early
// when fn returns false.
template <class Fn>
inline void forEachRune(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t r;
    std::size_t len = 1;
    if (b < 0x80) {
      r = b;
    } else {
      r = core::DecodeRune(s, i, &len);
    }
    i += len;
    if constexpr (std::is_same_v<decltype(fn(r)), bool>) {
      if (!fn(r)) return;
    } else {
      fn(r);
    }
  }
}

inline std::vector<char32_t> toRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r) { out.push_back(r); });
  return out;
}

inline std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `countAutoOutlineRunes`: the runes of s that satisfy pred.
template <class Pred>
inline int countAutoOutlineRunes(std::string_view s, Pred&& pred) {
  int n = 0;
  forEachRune(s, [&](char32_t r) { n += pred(r) ? 1 : 0; });
  return n;
}

inline bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isASCIILetterByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tokens an ASCII character class pattern such as "[A-Za-z][A-Za-z'-]*" finds, left
// to right: each starts at a byte `first` accepts and runs over the bytes `rest` accepts.
// Bytes of multi-byte runes never belong to an ASCII class, so a byte scan is exact.
template <class First, class Rest, class Fn>
inline void forEachASCIIToken(std::string_view s, First first, Rest rest, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!first(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && rest(s[j])) ++j;
    fn(s.substr(i, j - i));
    i = j;
  }
}

// The runs of ASCII letters ("[A-Za-z]+") of at least `min_length` letters.
inline std::vector<std::string_view> latinWords(std::string_view s, std::size_t min_length = 1) {
  std::vector<std::string_view> out;
  forEachASCIIToken(s, isASCIILetterByte, isASCIILetterByte, [&](std::string_view w) {
    if (w.size() >= min_length) out.push_back(w);
  });
  return out;
}

// Every non-overlapping match of re in s, left to right.
inline std::vector<std::string_view> allMatches(const RE2& re, std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    const std::size_t end = static_cast<std::size_t>(m.data() - s.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

inline int countMatches(const RE2& re, std::string_view s, int stop_at = 1 << 30) {
  int n = 0;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (n < stop_at && pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    ++n;
    const std::size_t end = static_cast<std::size_t>(m.data() - s.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return n;
}

// The length of re's match at the start of s, or -1 when it does not match there.
inline int prefixMatchLength(const RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(s, 0, s.size(), RE2::ANCHOR_START, &m, 1)) return -1;
  return static_cast<int>(m.size());
}

inline bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }
inline bool matchesWhole(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// Literal needles keep their length from their type: no strlen per call.
template <std::size_t... N>
inline bool containsAny(std::string_view s, const char (&... parts)[N]) {
  return (contains(s, std::string_view(parts, N - 1)) || ...);
}

}  // namespace tarnwick::outline
