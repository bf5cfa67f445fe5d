#include "core/unicode.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace tarnwick::core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool Cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Maps every code point of `s` through `fn`; an invalid byte becomes U+FFFD, as the
// per-rune mapping of the original text did.
template <class Fn>
std::string MapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(fn(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t r = DecodeRune(s, i, &len);
    AppendRune(out, r == kReplacement ? r : fn(r));
    i += len;
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // U+3000 is the last White_Space code point; Han and most other scripts lie above it.
  if (c > 0x3000) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Only the two ends are looked at: trimming runs on whole stored texts (excerpts, notes,
// JSON contents). From the back, a rune starts at the last byte that is not a continuation
// byte; every such byte also starts a rune when the text is decoded from the front (an
// invalid byte counts alone), so both directions see the same runes at the ends.
std::string_view TrimSpace(std::string_view s) {
  std::size_t first = 0;
  while (first < s.size()) {
    std::size_t len = 0;
    // An invalid byte decodes to U+FFFD, which is not space.
    if (!IsSpace(DecodeRune(s, first, &len))) break;
    first += len;
  }
  std::size_t end = s.size();
  while (end > first) {
    std::size_t start = end - 1;
    while (start > first && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, start, &len);
    if (start + len != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(first, end - first);
}

std::string ToLower(std::string_view s) {
  // ASCII maps as ICU maps it, without the call: most texts lower-cased here are ASCII.
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  });
}

std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 0, lb = 0;
    char32_t ra = DecodeRune(a, i, &la);
    char32_t rb = DecodeRune(b, j, &lb);
    i += la;
    j += lb;
    if (ra == rb) continue;
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t* len) {
  std::size_t dummy;
  if (!len) len = &dummy;
  if (pos >= s.size()) {
    *len = 0;
    return kReplacement;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  *len = 1;
  if (b0 < 0x80) return b0;
  if (b0 < 0xC2) return kReplacement;  // continuation byte or overlong lead
  if (b0 < 0xE0) {
    if (n < 2 || !Cont(p[1])) return kReplacement;
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || !Cont(p[1], lo, hi) || !Cont(p[2])) return kReplacement;
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b0 < 0xF5) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || !Cont(p[1], lo, hi) || !Cont(p[2]) || !Cont(p[3])) return kReplacement;
    *len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kReplacement;
}

void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (DecodeRune(s, i, &len) == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s, i, &len);
    i += len;
    ++count;
  }
  return count;
}

std::string ToValidUTF8(std::string_view s) {
  return TruncateRunes(s, s.size());
}

std::string TruncateRunes(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(std::min(s.size(), n * 4));
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    if (r == kReplacement && len == 1) {
      AppendRune(out, r);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

bool ContainsNumber(std::string_view s, std::string_view number) {
  if (number.empty()) return false;
  const auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  for (std::size_t at = s.find(number); at != std::string_view::npos; at = s.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    if ((at == 0 || !digit(at - 1)) && (end == s.size() || !digit(end))) return true;
  }
  return false;
}

}  // namespace tarnwick::core
