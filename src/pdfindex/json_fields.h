// Reading record fields from parsed JSON the way the stored files need: an absent or null
// field keeps its zero value, a field of another type fails the read.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

// The first failure is remembered and later reads still run, so a caller can read a whole record
// and check ok() once at the end. The JSON is held by reference and must outlive the reader.
class JSONFields {
 public:
  explicit JSONFields(const core::Json& j) : j_(j) {
    if (!j_.is_object() && !j_.is_null()) fail("", "object");
  }
  bool ok() const { return err_.empty(); }
  core::Error error() const { return core::MakeError(err_, std::string(core::kInvalid)); }

  // Absent and null look alike to the getters: both give nullptr, and the output is left as it
  // was. The pointer refers into the JSON passed in.
  const core::Json* find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void get(const char* key, std::string& out) {
    if (const auto* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>(); else fail(key, "string");
    }
  }
  void get(const char* key, bool& out) {
    if (const auto* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>(); else fail(key, "bool");
    }
  }
  void get(const char* key, double& out) {
    if (const auto* v = find(key)) {
      if (v->is_number()) out = v->get<double>(); else fail(key, "number");
    }
  }
  // A float is taken when it has no fraction, so 3.0 reads as 3 and 3.5 fails. The bound of 9.2e18
  // lies just below the int64 limit, because casting a double outside that range is undefined.
  void get(const char* key, int64_t& out) {
    if (const auto* v = find(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
                 std::fabs(v->get<double>()) < 9.2e18) {
        out = static_cast<int64_t>(v->get<double>());
      } else {
        fail(key, "integer");
      }
    }
  }
  void get(const char* key, int& out) {
    // Starting from the current value leaves out unchanged when the field is absent or of another
    // type.
    int64_t v = out;
    get(key, v);
    if (v < INT32_MIN || v > INT32_MAX) return fail(key, "int");
    out = static_cast<int>(v);
  }
  // Only the first failure is kept, so error() names the field that broke the read first. An empty
  // key stands for the value itself.
  void fail(const char* key, const char* want) {
    if (!err_.empty()) return;
    err_ = std::string("json: cannot read ") + (key[0] ? std::string("field \"") + key + "\"" : "value") +
           " as " + want;
  }

 private:
  const core::Json& j_;
  std::string err_;
};

// A box as four numbers; an absent box stays zero.
inline core::OrderedJson boxJSON(const BBox& b) { return core::OrderedJson::array({b[0], b[1], b[2], b[3]}); }

// An absent box counts as success. Numbers are stored as they are checked, so a failure at the
// third one returns false with the first two already written.
inline bool readBox(JSONFields& f, const char* key, BBox& out) {
  const core::Json* v = f.find(key);
  if (!v) return true;
  if (!v->is_array() || v->size() != 4) {
    f.fail(key, "four numbers");
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(*v)[i].is_number()) {
      f.fail(key, "four numbers");
      return false;
    }
    out[i] = (*v)[i].get<double>();
  }
  return true;
}

// The nested object gets its own reader, and any failure in it is reported on the outer key.
// present is also true for a crop of all zeros, which the numbers alone could not tell from an
// absent one.
inline void readCrop(JSONFields& f, const char* key, CropOffset& out, bool& present) {
  const core::Json* v = f.find(key);
  present = v != nullptr;
  if (!v) return;
  JSONFields c(*v);
  c.get("x", out.X);
  c.get("y", out.Y);
  c.get("width", out.Width);
  c.get("height", out.Height);
  if (!c.ok()) f.fail(key, "crop offset");
}

}  // namespace tarnwick::pdfindex
