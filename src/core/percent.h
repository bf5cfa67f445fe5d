// Percent-encoding and decoding of URL components.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::core {

// Decodes "%XX" escapes (and "+" as a blank when `plus_as_space`, as in a query); false on
// a malformed escape, `out` then holding a partial result.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space);

// Form encoding of one query value: blanks as "+", everything but ASCII letters, digits
// and "-_.~" percent-escaped.
std::string QueryEscape(std::string_view s);
// Escaping of one path segment: ASCII letters, digits and "-_.~$&+:=@" stay, every other
// byte (the blank, "/", "?", "%", non-ASCII) percent-escaped.
std::string PathEscape(std::string_view s);
// "k1=v1&k2=v2" with the keys in byte order (pairs of equal keys keep their order).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

}  // namespace tarnwick::core
