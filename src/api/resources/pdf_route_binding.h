// The small binders the PDF state and mind-map routes share: a key of an already parsed
// JSON body as a PDF record or as text. Each answers 400 itself and returns false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "filesys/pdf_state/pdf_state_records.h"
#include "http/context.h"

namespace tarnwick::api {

inline void fail(http::Context& c, int status, std::string_view text) { c.JSON(status, http::ErrorBody(text)); }

// A key of the body as a record; an absent or null key leaves `out` empty.
template <class T>
bool bindRecord(http::Context& c, const core::Json& body, const char* key, std::optional<T>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  auto v = filesys::DecodePDFRecord<T>(*it);
  if (!v) {
    fail(c, 400, std::string(key) + ": " + v.error().message);
    return false;
  }
  out = std::move(*v);
  return true;
}

inline bool bindText(http::Context& c, const core::Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    fail(c, 400, std::string(key) + " must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace tarnwick::api
