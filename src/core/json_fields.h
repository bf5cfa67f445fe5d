// Reading the members of a stored or sent JSON object into typed fields, the way a strict
// decoder does: a key matches exactly, else one that differs only in letter case; null or
// an absent key leaves the field as it was; a value of the wrong type is an error naming
// the field, so a damaged file is refused instead of being read half and written back.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tarnwick::core {

// The member of an object under `key`: the exact key first, else one that differs only in
// letter case; null when there is none or `j` is no object.
template <class J>
const J* FindKeyFold(const J& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

template <class J>
std::unexpected<Error> WrongJSONType(const J& v, std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
                  " of type " + std::string(want),
              std::string(kInvalid));
}

template <class J>
Status ReadText(const J& j, std::string_view key, std::string& out) {
  const J* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongJSONType(*v, key, "string");
  out = v->template get<std::string>();
  return {};
}

template <class J>
Status ReadBool(const J& j, std::string_view key, bool& out) {
  const J* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return WrongJSONType(*v, key, "bool");
  out = v->template get<bool>();
  return {};
}

// Whole numbers only; a float with a fraction or beyond int64 is refused.
template <class J>
Status ReadInt(const J& j, std::string_view key, int64_t& out) {
  const J* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return WrongJSONType(*v, key, "int");
    }
    out = v->template get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    const double d = v->template get<double>();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return WrongJSONType(*v, key, "int");
}

// A list of texts; null elements read as empty texts.
template <class J>
Status ReadTexts(const J& j, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const J* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return WrongJSONType(*v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const J& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.template get<std::string>());
    } else {
      return WrongJSONType(e, key, "string");
    }
  }
  out = std::move(items);
  return {};
}

template <class J>
Status ReadTexts(const J& j, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> got;
  if (auto st = ReadTexts(j, key, got); !st) return st;
  if (got) out = std::move(*got);
  return {};
}

// Any value, kept as it was sent; null stays null.
template <class J, class Out>
void ReadRaw(const J& j, std::string_view key, Out& out) {
  if (const J* v = FindKeyFold(j, key); v != nullptr && !v->is_null()) out = *v;
}

// Writing: a text member only when it is not empty (the omit-when-empty rule of records).
template <class J>
void PutNonEmpty(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace tarnwick::core
