// Unicode-aware text helpers on ICU; never ASCII-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::core {

// White space as Unicode's White_Space property defines it (tab, line feed, U+0085,
// U+00A0, U+3000, ...).
bool IsSpace(char32_t c);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // per code point, simple case mapping
std::string ToUpper(std::string_view s);
// Trimmed and lower-cased.
std::string TrimLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// UTF-8 decoding: the code point at `pos` (U+FFFD for an invalid byte) and its length.
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t* len);
void AppendRune(std::string& out, char32_t c);
bool ValidUTF8(std::string_view s);
std::size_t RuneCount(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The first `n` code points of `s` (all of it when shorter), cut only between code
// points, with invalid bytes replaced by U+FFFD and each counted as one.
std::string TruncateRunes(std::string_view s, std::size_t n);
// Whether `number` (ASCII digits) stands in `s` as a number of its own, with no digit
// right before or after it: "remote returned 401" holds 401, "port 44013" does not.
bool ContainsNumber(std::string_view s, std::string_view number);

}  // namespace tarnwick::core
