// Typed fields of a JSON request body: a field of another kind than the handler expects
// is a binding error ("<key> must be a string"), as a typed binding would report it.
#pragma once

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

 private:
  void fail(const char* key, const char* kind) {
    if (error.empty()) error = std::string(key) + " must be " + kind;
  }
};

}  // namespace tarnwick::api
