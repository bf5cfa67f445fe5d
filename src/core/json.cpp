/*
 * Turns Json and OrderedJson values into text and text into values. Writing is one recursive walk
 * that appends to a string and notes what JSON cannot hold; the plain encoders ignore those notes,
 * while the Try functions pass them to Check and fail with kInvalid. Reading scans the nesting
 * depth before the parser runs. ToSortedJSON converts directly but has to give what writing and
 * reading back would give, so its rules for numbers and strings must change together with the
 * writer's.
 */
#include "core/json.h"
#include "core/value_text.h"
#include "core/json_splice.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "core/base64.h"
#include "core/unicode.h"

namespace tarnwick::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the shortest text that reads back as `x`; the caller has excluded NaN/Inf.
void AppendDouble(std::string& out, double x) {
  char buf[64];
  const double a = std::fabs(x);
  // Plain digits serve from 1e-6 up to, but not including, 1e21; an exponent is used outside that
  // range. Zero is tested apart because it lies below 1e-6 yet has to print as 0.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, x,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // A one-digit negative exponent is written without its leading zero ("1e-7").
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" n is 5: the 7 moves over the 0 and the length drops to 4. "1e-10" has a 1 in
    // that place and is left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// Appends to a string the caller owns, which must outlive the writer. A fault does not stop the
// walk: null is written in its place and the fault is kept for the caller to ask about once Value
// has returned.
template <class J>
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // `depth` counts the containers around this value. It sets the indentation and is held against
  // the nesting limit, so a walk started above 0 has fewer levels left.
  void Value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        Integer(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        Integer(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        Float(v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        AppendJSONString(out_, v.template get_ref<const typename J::string_t&>());
        break;
      case nlohmann::json::value_t::binary: {
        // Byte strings travel as base64 text.
        const auto& bin = v.get_binary();
        AppendJSONString(out_, Base64Encode(std::string_view(
                                   reinterpret_cast<const char*>(bin.data()), bin.size())));
        break;
      }
      case nlohmann::json::value_t::array: {
        if (TooDeep(depth)) break;
        // Closed at once, so that indenting puts no line break between the brackets.
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          // Items stand one level deeper than their bracket, and the closing bracket comes back to
          // this level. Without indentation both calls do nothing.
          Newline(depth + 1);
          Value(item, depth + 1);
        }
        Newline(depth);
        out_ += ']';
        break;
      }
      case nlohmann::json::value_t::object: {
        if (TooDeep(depth)) break;
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          AppendJSONString(out_, it.key());
          out_ += indent_ ? ": " : ":";
          Value(it.value(), depth + 1);
        }
        Newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  // The text of the first value JSON cannot hold, if any.
  const std::string& unsupported() const { return unsupported_; }
  bool too_deep() const { return too_deep_; }

 private:
  // A container at `depth` (0 for the top value) opens level depth + 1; past the limit
  // it is written as null, which also bounds this writer's own recursion.
  bool TooDeep(int depth) {
    // With a limit of L, containers at depths 0 to L - 1 are written, which makes L nested levels.
    // FirstTooDeep counts the same way, so text at the limit can be both read and written.
    if (depth < kMaxJSONDepth) return false;
    too_deep_ = true;
    out_ += "null";
    return true;
  }

  template <class I>
  void Integer(I i) {
    // The longest 64-bit values take 20 characters, sign included.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  void Float(double x) {
    if (std::isnan(x) || std::isinf(x)) {
      // Only the first such number is named in the error; later ones still become null.
      if (unsupported_.empty()) unsupported_ = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
      out_ += "null";
      return;
    }
    AppendDouble(out_, x);
  }

  void Newline(int depth) {
    if (indent_) AppendJSONIndentNewline(out_, depth);
  }

  std::string& out_;
  bool indent_;
  std::string unsupported_;
  bool too_deep_ = false;
};

// The writer's notes are dropped here: a NaN or a container past the limit is simply null in the
// result, and the caller is not told.
template <class J>
std::string Encode(const J& v, bool indent) {
  std::string out;
  Writer<J> w(out, indent);
  w.Value(v, 0);
  return out;
}

template <class J>
Status Check(const Writer<J>& w) {
  // Depth is tested first, so a value with both faults is reported as too deep, whichever came
  // first in the walk.
  if (w.too_deep()) {
    return Fail(fmt::format("json: nesting deeper than {} levels", kMaxJSONDepth),
                std::string(kInvalid));
  }
  if (!w.unsupported().empty()) {
    return Fail("json: unsupported value: " + w.unsupported(), std::string(kInvalid));
  }
  return {};
}

template <class J>
Result<std::string> TryEncode(const J& v, bool indent) {
  std::string out;
  Writer<J> w(out, indent);
  w.Value(v, 0);
  if (auto st = Check(w); !st) return Fail(st.error());
  return out;
}

// Finds where `text` first opens a container past `max_depth`, without building
// anything: brackets inside strings do not count. Malformed text is left to the parser.
std::optional<std::size_t> FirstTooDeep(std::string_view text, int max_depth) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // A backslash also skips the byte after it, so an escaped quote does not end the string
        // and a bracket behind it is still ignored. An unclosed string carries `i` past the end,
        // which ends the outer loop too.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not push the count below zero, or each would let one more
        // level through later in the text.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Too deep a text is refused before any value is built. Exceptions of the JSON library become
// kInvalid errors here; others, such as std::bad_alloc, pass on to the caller.
template <class J>
Result<J> Parse(std::string_view text, int max_depth, const typename J::parser_callback_t& keep = nullptr) {
  if (auto at = FirstTooDeep(text, max_depth)) {
    return Fail(fmt::format("invalid json: nesting deeper than {} levels at byte {}", max_depth,
                            *at),
                std::string(kInvalid));
  }
  try {
    return J::parse(text.begin(), text.end(), keep);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail("invalid json: " + std::string(what), std::string(kInvalid));
  }
}

// The walk behind ToSortedJSON; the first failure is kept in `error` and ends the walk.
class sortedBuilder {
 public:
  Json Value(const OrderedJson& v, int depth) {
    // After the first failure the remaining calls return at once; ToSortedJSON then discards the
    // partial result.
    if (!error_.empty()) return nullptr;
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        return nullptr;
      case nlohmann::json::value_t::boolean:
        return v.get<bool>();
      case nlohmann::json::value_t::number_integer: {
        const int64_t i = v.get<int64_t>();
        // The parser types a literal without a minus sign as unsigned, so a signed 5 has to become
        // an unsigned 5. Negative numbers stay signed.
        if (i >= 0) return static_cast<uint64_t>(i);
        return i;
      }
      case nlohmann::json::value_t::number_unsigned:
        return v.get<uint64_t>();
      case nlohmann::json::value_t::number_float:
        return Float(v.get<double>());
      case nlohmann::json::value_t::string:
        return Text(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::binary: {
        const auto& bin = v.get_binary();
        return Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      }
      case nlohmann::json::value_t::array: {
        if (TooDeep(depth)) return nullptr;
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(v.size());
        for (const auto& item : v) out.push_back(Value(item, depth + 1));
        return out;
      }
      case nlohmann::json::value_t::object: {
        if (TooDeep(depth)) return nullptr;
        Json out = Json::object();
        // Keys are repaired like other strings. Two keys that differ only in invalid bytes can
        // become equal, and then the later value replaces the earlier one.
        for (auto it = v.begin(); it != v.end(); ++it) out[Text(it.key())] = Value(it.value(), depth + 1);
        return out;
      }
    }
    return nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  bool TooDeep(int depth) {
    if (depth < kMaxJSONDepth) return false;
    if (error_.empty()) error_ = fmt::format("json: nesting deeper than {} levels", kMaxJSONDepth);
    return true;
  }

  // A double reads back as itself, unless its printed form is an integer literal, which
  // the parser types as an integer when it fits one.
  Json Float(double x) {
    if (std::isnan(x) || std::isinf(x)) {
      if (error_.empty()) error_ = std::string("json: unsupported value: ") + (std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
      return nullptr;
    }
    std::string text;
    AppendDouble(text, x);
    // The printed form decides: 3.0 prints as 3 and becomes an unsigned integer, -2.0 a signed
    // one, while 0.5 has a point and stays a double. 1e20 prints as 21 digits, too many for 64
    // bits, so from_chars fails and the double is returned.
    if (text.find_first_of(".eE") != std::string::npos) return x;
    if (text.front() == '-') {
      int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc()) return i;
    } else {
      uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u);
      if (r.ec == std::errc()) return u;
    }
    return x;
  }

  // The text as written and read back: only invalid UTF-8 changes.
  static std::string Text(const std::string& s) {
    if (ValidUTF8(s)) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      // A length of 1 marks a byte that could not be decoded; a genuine U+FFFD takes three bytes
      // and is copied. Each bad byte gets its own replacement, as in AppendJSONString.
      if (static_cast<unsigned char>(s[i]) >= 0x80 && DecodeRune(s, i, &len) == 0xFFFD && len == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s, i, len);
      }
      i += len;
    }
    return out;
  }

  std::string error_;
};

}  // namespace

Result<Json> ToSortedJSON(const OrderedJson& value) {
  sortedBuilder b;
  Json out = b.Value(value, 0);
  if (b.error().empty()) return out;
  // A value the writer refuses: its own error, whichever of several faults it names.
  auto text = TryEncodeJSON(value);
  if (!text) return Fail(text.error());
  // Reached only if the writer accepts what the builder refused; the text is then read back in its
  // place.
  return ParseJSON(*text);
}

// Strings come out bare, without quotes or escapes, and null gives empty text. Integers keep all
// their digits. Containers become compact JSON, or empty text when the encoder refuses them.
std::string PlainText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return FormatShortestNumber(v.get<double>());
    default: {
      auto text = TryEncodeJSON(v);
      return text ? *text : std::string();
    }
  }
}

std::string FormatShortestNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const int exp = std::atoi(s.c_str() + s.find('e') + 1);
  // Exponents from -4 to 5 give plain digits, others keep the scientific text. So 123456 stays as
  // it is and 1234567 becomes 1.234567e+06; 0.0001 stays and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string PrintedValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  // Integers take the double path as well, so 1000000 prints as 1e+06 here but as 1000000 in
  // PlainText.
  if (v.is_number()) return FormatShortestNumber(v.get<double>());
  return EncodeJSON(v);
}

std::string FormatJSONNumber(double x) {
  if (std::isnan(x) || std::isinf(x)) return "null";
  std::string out;
  AppendDouble(out, x);
  return out;
}

std::string EncodeJSON(const OrderedJson& value) { return Encode(value, false); }
std::string EncodeJSON(const Json& value) { return Encode(value, false); }
std::string EncodeJSONIndent(const OrderedJson& value) { return Encode(value, true); }
std::string EncodeJSONIndent(const Json& value) { return Encode(value, true); }

Result<std::string> TryEncodeJSON(const OrderedJson& value) { return TryEncode(value, false); }
Result<std::string> TryEncodeJSON(const Json& value) { return TryEncode(value, false); }
Result<std::string> TryEncodeJSONIndent(const OrderedJson& value) { return TryEncode(value, true); }
Result<std::string> TryEncodeJSONIndent(const Json& value) { return TryEncode(value, true); }

// Writes the value as if it stood `depth` levels inside an outer text, but puts no line break
// before it. On failure the appended text stays in `out`, with null at the faults, so the caller
// has to discard it.
Status TryAppendJSONIndentAt(std::string& out, const Json& value, int depth) {
  Writer<Json> w(out, true);
  w.Value(value, depth);
  return Check(w);
}

Status TryAppendJSONIndentAt(std::string& out, const OrderedJson& value, int depth) {
  Writer<OrderedJson> w(out, true);
  w.Value(value, depth);
  return Check(w);
}

void AppendJSONIndentNewline(std::string& out, int depth) {
  out += '\n';
  // Two spaces a level, so depth 3 gives six. A negative depth is not allowed: the cast would turn
  // it into a huge count.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

namespace {

// The bytes written as they stand: printable ASCII but for the escaped ones.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which makes AppendJSONString stop at them and check their UTF-8
  // form.
  for (int b = 0x20; b < 0x80; ++b) {
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Most text (log fields, keys) is plain ASCII throughout: it goes out in one piece.
  std::size_t i = 0;
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  // `i` keeps its place at the first special byte while `start` is 0, so the plain run already
  // scanned goes out with the next flush.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&](std::size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainByte[b]) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Other control characters and the HTML-sensitive <, >, &.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    // Only a length of 1 means an invalid byte. A real U+FFFD in the text is longer and stays in
    // the pending run like other valid characters.
    if (r == 0xFFFD && len == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators end a line inside JavaScript string literals.
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out += '"';
}

Result<Json> ParseJSON(std::string_view text, int max_depth) {
  return Parse<Json>(text, max_depth);
}
Result<OrderedJson> ParseOrderedJSON(std::string_view text, int max_depth) {
  return Parse<OrderedJson>(text, max_depth);
}
// `keep` is the library's parse callback: it is called while the text is read, and a value for
// which it returns false is left out of the result.
Result<Json> ParseJSON(std::string_view text, const Json::parser_callback_t& keep, int max_depth) {
  return Parse<Json>(text, max_depth, keep);
}

}  // namespace tarnwick::core
