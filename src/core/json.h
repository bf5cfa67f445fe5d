// The one JSON writer of the system. Stores and replies need a byte-exact form:
// - records (nlohmann::ordered_json) keep their declared field order;
// - generic maps (nlohmann::json objects) come out with keys in byte order;
// - numbers in their shortest round-trip form: integers as integers, doubles that are
//   integral without ".0", exponent form ("1e-7", "1e+21") outside 1e-6 <= |x| < 1e21;
// - \b, \f, \n, \r, \t for those controls, \u00xx for the other controls;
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

// Nesting limits. Copies, comparisons, conversions and the writer walk values and block
// trees recursively, so depth is the one thing input must never choose freely: every parse
// refuses text nested deeper than kMaxJSONDepth before it builds a value, and the writers
// refuse values deeper than that, so whatever the stores write reads back. Real documents
// stay far below these: an outline a few hundred levels deep is already extreme.
// (A depth counts arrays and objects: "[]" is 1, "[[1]]" is 2, a scalar is 0.)
inline constexpr int kMaxJSONDepth = 512;
// Request bodies get a little less, so that a value a request carries, stored inside the
// few levels of envelope the stores add (history patches, backups), still fits the above.
inline constexpr int kMaxRequestJSONDepth = kMaxJSONDepth - 16;
// The deepest block tree, the document root at level 0. Each level costs two JSON levels
// (the block and its children list), which leaves room for property values below it.
inline constexpr int kMaxBlockDepth = 200;

std::string EncodeJSON(const OrderedJson& value);
std::string EncodeJSON(const Json& value);
std::string EncodeJSONIndent(const OrderedJson& value);
std::string EncodeJSONIndent(const Json& value);

// The encoders above write NaN and infinities as null so that a reply always goes out, and
// containers nested deeper than kMaxJSONDepth as null too. These fail instead ("json:
// unsupported value: NaN", "json: nesting deeper than 512 levels"), for stored files and
// for callers that must not write a lossy form.
Result<std::string> TryEncodeJSON(const OrderedJson& value);
Result<std::string> TryEncodeJSON(const Json& value);
Result<std::string> TryEncodeJSONIndent(const OrderedJson& value);
Result<std::string> TryEncodeJSONIndent(const Json& value);

// The generic value that parsing TryEncodeJSON(value) would give, built without the text:
// keys sorted, numbers typed as the parser types their printed form (a non-negative
// integer unsigned, a double printed without fraction or exponent as an integer), invalid
// UTF-8 replaced. Fails where TryEncodeJSON fails, with its errors.
Result<Json> ToSortedJSON(const OrderedJson& value);
// The number form the writer uses for one double ("1e-7", "100", "0.5"); NaN and
// infinities give "null".
std::string FormatJSONNumber(double x);
// The shortest digits that read back to `x`, in exponent form ("1.5e+06", "1e-05") when the
// decimal exponent is below -4 or 6 and above, else plain ("999999", "0.25"); "NaN",
// "+Inf" and "-Inf" for the rest. The plain text form of a number across the stores.
std::string FormatShortestNumber(double x);
// The plain text form of a value: null empty; a text unchanged; "true"/"false"; an integer
// in decimal; a double by FormatShortestNumber; an object or a list its compact JSON (keys
// in byte order; empty when it cannot be encoded).
std::string PlainText(const Json& value);

// Appends the JSON string literal of `s` (quotes included) with the escaping above.
void AppendJSONString(std::string& out, std::string_view s);

// Parses JSON text. Errors carry code kInvalid and the parser's position; text nested deeper
// than `max_depth` fails ("invalid json: nesting deeper than N levels at byte P") before
// any value is built.
Result<Json> ParseJSON(std::string_view text, int max_depth = kMaxJSONDepth);
Result<OrderedJson> ParseOrderedJSON(std::string_view text, int max_depth = kMaxJSONDepth);
// The same with the parser's filter: a value for which `keep` answers false (at its key, or
// at its start) is neither built nor kept.
Result<Json> ParseJSON(std::string_view text, const Json::parser_callback_t& keep, int max_depth = kMaxJSONDepth);

}  // namespace tarnwick::core
