// The one JSON writer of the system. Stores and replies need a byte-exact form:
// - records (nlohmann::ordered_json) keep their declared field order;
// - generic maps (nlohmann::json objects) come out with keys in byte order;
// - numbers in their shortest round-trip form: integers as integers, doubles that are
//   integral without ".0", exponent form ("1e-7", "1e+21") outside 1e-6 <= |x| < 1e21;
// - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029;
//   invalid UTF-8 replaced by U+FFFD;
// - indented form: two spaces per level, ": " after keys, "{}" and "[]" for empty
//   containers, no trailing newline. Compact form has no blanks at all.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::core {

using Json = nlohmann::json;                // generic values; object keys sorted
using OrderedJson = nlohmann::ordered_json; // records; insertion order kept

std::string EncodeJSON(const OrderedJson& value);
std::string EncodeJSON(const Json& value);
std::string EncodeJSONIndent(const OrderedJson& value);
std::string EncodeJSONIndent(const Json& value);

// The encoders above write NaN and infinities as null so that a reply always goes out.
// These fail instead ("json: unsupported value: NaN"), for stored files and for callers
// that must not write a lossy form.
Result<std::string> TryEncodeJSON(const OrderedJson& value);
Result<std::string> TryEncodeJSON(const Json& value);
Result<std::string> TryEncodeJSONIndent(const OrderedJson& value);
Result<std::string> TryEncodeJSONIndent(const Json& value);

// The number form the writer uses for one double ("1e-7", "100", "0.5"); NaN and
// infinities give "null".
std::string FormatJSONNumber(double x);

// Appends the JSON string literal of `s` (quotes included) with the escaping above.
void AppendJSONString(std::string& out, std::string_view s);

// Parses JSON text. Errors carry code kInvalid and the parser's position.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

}  // namespace tarnwick::core
