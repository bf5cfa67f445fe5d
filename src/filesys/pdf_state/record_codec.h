// Field-by-field JSON conversion for the PDF state records. Writing follows each key's
// rule (always / when non-empty / when set) in declared order; reading is strict about
// types, as the stored files are: a key of the wrong type fails the whole decode, a null or
// missing key leaves the field at its zero value, unknown keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarnwick::filesys::pdfcodec {

using core::Json;
using core::OrderedJson;

// --- encoding ----------------------------------------------------------------------------

// Declared first so that each template sees every other one.
template <class T>
OrderedJson enc(const T& v);
template <class T>
OrderedJson enc(const std::optional<T>& v);
template <class T>
OrderedJson enc(const std::vector<T>& v);
template <class T>
OrderedJson enc(const std::map<std::string, T>& v);
template <class T>
bool dec(const Json& j, T& out, std::string& err);
template <class T>
bool dec(const Json& j, std::optional<T>& out, std::string& err);
template <class T>
bool dec(const Json& j, std::vector<T>& out, std::string& err);
template <class T>
bool dec(const Json& j, std::map<std::string, T>& out, std::string& err);

inline OrderedJson enc(const std::string& v) { return v; }
inline OrderedJson enc(int64_t v) { return v; }
inline OrderedJson enc(double v) { return v; }
inline OrderedJson enc(bool v) { return v; }
inline OrderedJson enc(const Json& v) { return OrderedJson(v); }
template <class T>
OrderedJson enc(const T& v) {  // records: their ToJSON, found by argument lookup
  return ToJSON(v);
}
template <class T>
OrderedJson enc(const std::optional<T>& v) {
  return v ? enc(*v) : OrderedJson(nullptr);
}
template <class T>
OrderedJson enc(const std::vector<T>& v) {
  OrderedJson out = OrderedJson::array();
  for (const T& x : v) out.push_back(enc(x));
  return out;
}
template <class T>
OrderedJson enc(const std::map<std::string, T>& v) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, x] : v) out[k] = enc(x);
  return out;
}

inline bool empty(const std::string& v) { return v.empty(); }
inline bool empty(int64_t v) { return v == 0; }
inline bool empty(double v) { return v == 0; }
inline bool empty(bool v) { return !v; }
inline bool empty(const Json& v) { return v.is_null() || (v.is_structured() && v.empty()); }
template <class T>
bool empty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool empty(const std::map<std::string, T>& v) { return v.empty(); }
template <class T>
bool empty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
template <class T>
bool empty(const std::optional<std::map<std::string, T>>& v) { return !v || v->empty(); }

// Each record names each of its keys once, so a key is appended without the ordered
// map's search for an earlier one, which costs a pass over the keys so far for every key
// (records of forty keys, thousands of annotations per state). The byte-for-byte record
// fixtures would show a key written twice.
class Writer {
 public:
  template <class T>
  Writer& always(const char* key, const T& v) {
    put(key, enc(v));
    return *this;
  }
  template <class T>
  Writer& nonEmpty(const char* key, const T& v) {
    if (!empty(v)) put(key, enc(v));
    return *this;
  }
  template <class T>
  Writer& set(const char* key, const std::optional<T>& v) {
    if (v) put(key, enc(*v));
    return *this;
  }
  OrderedJson take() { return std::move(j_); }

 private:
  void put(const char* key, OrderedJson value) {
    using fields = std::vector<OrderedJson::object_t::value_type>;
    static_cast<fields&>(j_.get_ref<OrderedJson::object_t&>()).emplace_back(key, std::move(value));
  }
  OrderedJson j_ = OrderedJson::object();
};

// --- decoding ----------------------------------------------------------------------------

inline bool dec(const Json& j, std::string& out, std::string& err) {
  if (!j.is_string()) return err = "expected a string", false;
  out = j.get<std::string>();
  return true;
}
inline bool dec(const Json& j, int64_t& out, std::string& err) {
  if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
    out = j.get<int64_t>();
    return true;
  }
  return err = "expected an integer", false;
}
inline bool dec(const Json& j, double& out, std::string& err) {
  if (!j.is_number()) return err = "expected a number", false;
  out = j.get<double>();
  return true;
}
inline bool dec(const Json& j, bool& out, std::string& err) {
  if (!j.is_boolean()) return err = "expected a boolean", false;
  out = j.get<bool>();
  return true;
}
// A free table: any object (null is handled by the caller).
inline bool dec(const Json& j, Json& out, std::string& err) {
  if (!j.is_object()) return err = "expected an object", false;
  out = j;
  return true;
}
template <class T>
bool dec(const Json& j, T& out, std::string& err) {  // records: their DecodeJSON
  return DecodeJSON(j, out, err);
}
template <class T>
bool dec(const Json& j, std::optional<T>& out, std::string& err) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!dec(j, v, err)) return false;
  out = std::move(v);
  return true;
}
template <class T>
bool dec(const Json& j, std::vector<T>& out, std::string& err) {
  if (!j.is_array()) return err = "expected an array", false;
  out.clear();
  out.reserve(j.size());
  for (const Json& x : j) {
    T v{};
    if (!x.is_null() && !dec(x, v, err)) return false;
    out.push_back(std::move(v));
  }
  return true;
}
template <class T>
bool dec(const Json& j, std::map<std::string, T>& out, std::string& err) {
  if (!j.is_object()) return err = "expected an object", false;
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (!it.value().is_null() && !dec(it.value(), v, err)) return false;
    out.emplace(it.key(), std::move(v));
  }
  return true;
}

class Reader {
 public:
  Reader(const Json& j, std::string& err) : j_(j), err_(err) {
    if (!j_.is_object() && !j_.is_null()) err_ = "expected an object";
  }
  template <class T>
  Reader& get(const char* key, T& out) {
    if (!err_.empty() || !j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    std::string e;
    if (!dec(*it, out, e)) err_ = std::string(key) + ": " + e;
    return *this;
  }
  bool ok() const { return err_.empty(); }

 private:
  const Json& j_;
  std::string& err_;
};

}  // namespace tarnwick::filesys::pdfcodec
