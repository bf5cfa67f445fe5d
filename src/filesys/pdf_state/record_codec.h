// Field-by-field JSON conversion for the PDF state records. Writing follows each key's
// rule (always / when non-empty / when set) in declared order; reading is strict about
// types, as the stored files are: a key of the wrong type fails the whole decode, a null or
// missing key leaves the field at its zero value, unknown keys are ignored.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_splice.h"
#include "core/unicode.h"
#include "filesys/history/json_patch.h"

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
  // A nested part that repeats flat fields: written when set.
  template <class T>
  Writer& part(const char* key, const std::optional<T>& v) {
    return set(key, v);
  }
  OrderedJson take() { return std::move(j_); }

 private:
  void put(const char* key, OrderedJson value) {
    using fields = std::vector<OrderedJson::object_t::value_type>;
    static_cast<fields&>(j_.get_ref<OrderedJson::object_t&>()).emplace_back(key, std::move(value));
  }
  OrderedJson j_ = OrderedJson::object();
};

// --- writing the text directly -----------------------------------------------------------

// The same bytes core's writer gives for the tree a record's ToJSON builds, written from the
// fields without the tree (each tree costs an allocation per key and value).
enum class TextLayout {
  kCompact,   // EncodeJSON
  kIndented,  // TryAppendJSONIndentAt at the given level
  // The history's canonical form at the given level: the tree through ToSortedJSON (keys in
  // byte order, a -0 read back as 0), volatile keys dropped at every level, indented; the
  // nested parts of an annotation left out.
  kHistory,
};

struct TextContext {
  TextLayout layout = TextLayout::kCompact;
  // Set where the direct text could differ from the tree's, or the tree's writer would
  // refuse or cut the value (NaN and infinities, nesting past kMaxJSONDepth, invalid UTF-8
  // in the history's form): the caller writes the tree instead.
  bool failed = false;
  int deepest = 0;  // the levels opened, the top value's own included ("[]" at level 0 is 1)
  void reach(int levels) {
    if (levels > deepest) deepest = levels;
    if (levels > core::kMaxJSONDepth) failed = true;
  }
};

// How deep a generic value nests ("[]" is 1, a scalar 0).
inline int depthOfValue(const Json& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& x : v) inner = std::max(inner, depthOfValue(x));
  return inner + 1;
}

inline void newlineAt(const TextContext& cx, std::string& out, int level) {
  if (cx.layout != TextLayout::kCompact) core::AppendJSONIndentNewline(out, level);
}

class TextWriter;
template <class T>
void text(TextContext& cx, std::string& out, const T& v, int level);
template <class T>
void text(TextContext& cx, std::string& out, const std::optional<T>& v, int level);
template <class T>
void text(TextContext& cx, std::string& out, const std::vector<T>& v, int level);

inline void text(TextContext& cx, std::string& out, const std::string& v, int) {
  if (cx.layout == TextLayout::kHistory && !core::ValidUTF8(v)) {
    cx.failed = true;  // the sorted tree holds U+FFFD itself where the writer escapes it
    return;
  }
  core::AppendJSONString(out, v);
}
inline void text(TextContext&, std::string& out, int64_t v, int) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}
inline void text(TextContext& cx, std::string& out, double v, int) {
  if (!std::isfinite(v)) {
    cx.failed = true;
    return;
  }
  // The sorted tree reads an integral double as an integer: "-0" becomes 0.
  if (cx.layout == TextLayout::kHistory && v == 0) v = 0;
  // Most positions are whole numbers: their digits are those of the integer (but for -0).
  if (std::fabs(v) < 1e15 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    return text(cx, out, static_cast<int64_t>(v), 0);
  }
  out += core::FormatJSONNumber(v);
}
inline void text(TextContext&, std::string& out, bool v, int) { out += v ? "true" : "false"; }
// A free table through core's writer, as the tree writes it.
inline void text(TextContext& cx, std::string& out, const Json& v, int level) {
  cx.reach(level + depthOfValue(v));
  if (cx.failed) return;
  switch (cx.layout) {
    case TextLayout::kCompact:
      out += core::EncodeJSON(v);
      return;
    case TextLayout::kIndented:
      if (!core::TryAppendJSONIndentAt(out, v, level)) cx.failed = true;
      return;
    case TextLayout::kHistory: {
      auto sorted = core::ToSortedJSON(OrderedJson(v));
      if (!sorted || !core::TryAppendJSONIndentAt(out, stripHistoryVolatileFields(*sorted), level)) {
        cx.failed = true;
      }
      return;
    }
  }
}
template <class T>
void text(TextContext& cx, std::string& out, const std::optional<T>& v, int level) {
  if (v) return text(cx, out, *v, level);
  out += "null";
}
template <class T>
void text(TextContext& cx, std::string& out, const std::vector<T>& v, int level) {
  cx.reach(level + 1);
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const T& x : v) {
    if (!first) out += ',';
    first = false;
    newlineAt(cx, out, level + 1);
    text(cx, out, x, level + 1);
  }
  newlineAt(cx, out, level);
  out += ']';
}

// A record's object with the keys its Fields(writer, record) names, in the tree Writer's
// interface. The history's form sorts the keys: the values are written aside first.
class TextWriter {
 public:
  TextWriter(TextContext& cx, std::string& out, int level, bool flat = false)
      : cx_(cx), out_(out), level_(level), flat_(flat) {
    cx_.reach(level + 1);
  }
  template <class T>
  TextWriter& always(const char* key, const T& v) {
    put(key, v);
    return *this;
  }
  template <class T>
  TextWriter& nonEmpty(const char* key, const T& v) {
    if (!empty(v)) put(key, v);
    return *this;
  }
  template <class T>
  TextWriter& set(const char* key, const std::optional<T>& v) {
    if (v) put(key, *v);
    return *this;
  }
  template <class T>
  TextWriter& part(const char* key, const std::optional<T>& v) {
    if (!flat_) set(key, v);
    return *this;
  }
  // Closes the object.
  void finish() {
    if (cx_.layout == TextLayout::kHistory) {
      std::sort(aside_.begin(), aside_.end(),
                [](const asideValue& x, const asideValue& y) { return std::strcmp(x.key, y.key) < 0; });
      for (const asideValue& a : aside_) {
        open(a.key);
        out_.append(held_, a.begin, a.end - a.begin);
      }
    }
    if (first_) {
      out_ += "{}";
      return;
    }
    newlineAt(cx_, out_, level_);
    out_ += '}';
  }

 private:
  template <class T>
  void put(const char* key, const T& v) {
    if (cx_.layout == TextLayout::kHistory) {
      if (isHistoryVolatileField(key)) return;
      const std::size_t begin = held_.size();
      text(cx_, held_, v, level_ + 1);
      aside_.push_back({key, begin, held_.size()});
      return;
    }
    open(key);
    text(cx_, out_, v, level_ + 1);
  }
  void open(const char* key) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    newlineAt(cx_, out_, level_ + 1);
    out_ += '"';
    out_ += key;  // the records' keys are plain ASCII
    out_ += cx_.layout == TextLayout::kCompact ? "\":" : "\": ";
  }

  struct asideValue {
    const char* key;
    std::size_t begin, end;
  };
  TextContext& cx_;
  std::string& out_;
  int level_;
  bool flat_;
  bool first_ = true;
  std::string held_;
  std::vector<asideValue> aside_;
};

template <class T>
void text(TextContext& cx, std::string& out, const T& v, int level) {  // records: their Fields
  TextWriter w(cx, out, level);
  Fields(w, v);
  w.finish();
}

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
