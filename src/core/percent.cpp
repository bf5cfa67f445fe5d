/*
 * Turns URL text into percent-encoded form and back. Both escapers share Escape and differ in
 * which extra bytes stay and in how a blank is written; EncodeQuery builds a whole query string
 * from QueryEscape. The work is done byte by byte, so UTF-8 sequences are neither checked nor kept
 * together.
 */
#include "core/percent.h"

#include <algorithm>

namespace tarnwick::core {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" has i = 0 and size 2, so it is refused before
      // in[2] is read.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

namespace {

// Letters, digits and "-_.~" stay, and so does every byte of `also`; a blank becomes "+"
// when `plus_for_space`; every other byte "%XX".
std::string Escape(std::string_view s, std::string_view also, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and 9 ("%E9") instead of giving a negative
  // index.
  for (unsigned char ch : s) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_' || ch == '.' || ch == '~' ||
                       (ch != 0 && also.find(static_cast<char>(ch)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(ch);
    } else if (ch == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, {}, true); }
std::string PathEscape(std::string_view s) { return Escape(s, "$&+:=@", false); }

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // The "=" is written even for an empty key and value, so `out` is empty before the first pair
    // alone.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace tarnwick::core
