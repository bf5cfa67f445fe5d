// The JSON body of the OCR routes bound to a record: absent (when allowed) leaves the
// record empty; a body that is no JSON object or does not decode answers 400.
#pragma once

#include <optional>

#include "http/context.h"

namespace tarnwick::api {

// `decode` (const core::Json&) -> core::Result<Record>. Nothing after answering.
template <class Record, class Decode>
std::optional<Record> bindRecordOr400(http::Context& c, Decode decode, bool required) {
  if (!required && c.req.body_size == 0 && c.req.body.empty()) return Record{};
  auto j = c.BindJSONObjectOr400();
  if (!j) return std::nullopt;
  auto r = decode(*j);
  if (!r) {
    c.JSON(400, http::ErrorBody(r.error().text()));
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace tarnwick::api
