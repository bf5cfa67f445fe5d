// Typed fields of a JSON request body: a field of another kind than the handler expects
// is a binding error ("<key> must be a string"), as a typed binding would report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarnwick::api {

struct BodyReader {
  const core::Json& body;
  std::string error;  // the first binding error; empty when every field fitted

  // Absent or null reads as empty.
  std::string Text(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) {
      fail(key, "a string");
      return {};
    }
    return it->get<std::string>();
  }
  bool Flag(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      fail(key, "a boolean");
      return false;
    }
    return it->get<bool>();
  }
  // A list of strings; absent or null reads as empty.
  std::vector<std::string> TextList(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    std::vector<std::string> out;
    if (it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) break;
        out.push_back(v.get<std::string>());
      }
      if (out.size() == it->size()) return out;
    }
    fail(key, "a list of strings");
    return {};
  }
  // Absent or null reads as none.
  std::optional<bool> OptionalFlag(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return Flag(key);
  }
  // A whole number; absent or null reads as 0.
  int64_t Int(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return 0;
    if (auto v = wholeNumber(*it)) return *v;
    fail(key, "a whole number");
    return 0;
  }
  // A list of whole numbers; absent or null reads as empty.
  std::vector<int64_t> IntList(const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    std::vector<int64_t> out;
    if (it->is_array()) {
      for (const auto& v : *it) {
        auto n = wholeNumber(v);
        if (!n) break;
        out.push_back(*n);
      }
      if (out.size() == it->size()) return out;
    }
    fail(key, "a list of whole numbers");
    return {};
  }

 private:
  static std::optional<int64_t> wholeNumber(const core::Json& v) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  }
  void fail(const char* key, const char* kind) {
    if (error.empty()) error = std::string(key) + " must be " + kind;
  }
};

}  // namespace tarnwick::api
