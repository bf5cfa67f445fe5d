/*
 * Turns a block tree into JSON and back, and tells without encoding whole trees whether two of
 * them would give the same text. Decoding consumes the given value: small helpers each bring one
 * field into the block, and the first failure ends the whole decode with its error. Encoding goes
 * through one template that fills either the ordered or the sorted JSON kind, so both leave out
 * the same fields. The comparison functions mirror those omission rules, so a field or rule
 * changed in the template must be changed in them too.
 */
#include "model/block.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace tarnwick::model {

namespace {

using core::Json;
using core::OrderedJson;

// `want` is worded to follow "is not", as in: invalid block: field "id" is not a string. The error
// carries the kInvalid code.
core::Error fieldError(std::string_view key, std::string_view want) {
  return core::MakeError(fmt::format("invalid block: field \"{}\" is not {}", key, want),
                         std::string(core::kInvalid));
}

// Folds a missing key and a JSON null into one nullptr, so the take helpers treat both alike and
// leave their target at its default. The pointer leads into `j`, which lets callers move the value
// out instead of copying it.
Json* member(Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

core::Status takeString(Json& j, const char* key, std::string& out) {
  Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return core::Fail(fieldError(key, "a string"));
  out = std::move(v->get_ref<std::string&>());
  return {};
}

// An absent map leaves `out` null while a present {} makes it an empty object, which keeps the two
// apart in memory.
core::Status takeMap(Json& j, const char* key, Properties& out) {
  Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_object()) return core::Fail(fieldError(key, "an object"));
  out = std::move(*v);
  return {};
}

core::Status takeStrings(Json& j, const char* key, std::vector<std::string>& out) {
  Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_array()) return core::Fail(fieldError(key, "a list of strings"));
  out.reserve(v->size());
  for (Json& e : *v) {
    // A null entry becomes an empty string instead of being skipped: ["a", null, "b"] yields three
    // strings, and "b" keeps index 2.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(std::move(e.get_ref<std::string&>()));
    } else {
      return core::Fail(fieldError(key, "a list of strings"));
    }
  }
  return {};
}

core::Status takeInt64(Json& j, const char* key, int64_t& out) {
  Json* v = member(j, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    // An unsigned value can lie above the signed range: 9223372036854775808 is INT64_MAX plus one
    // and would not survive the conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return core::Fail(fieldError(key, "a 64-bit integer"));
    }
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole-valued floats are accepted: 3.0 gives 3, while 3.5 and 1e300 fail. The bound lies just
    // under 2^63 (about 9.223e18), beyond which the cast would be undefined; the few floats
    // between the two are refused although they would fit.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return core::Fail(fieldError(key, "a 64-bit integer"));
}

OrderedJson ordered(const Json& v) { return OrderedJson(v); }

// True when the encoder writes both values alike. Plain == is not enough: it finds 0.0
// and -0.0 equal, and an integer equal to a double it only rounds to, though the texts
// differ. A pair of numbers with a double among them is therefore compared as written.
bool encodesAlike(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && (a.is_number_float() || b.is_number_float())) {
    return core::EncodeJSON(a) == core::EncodeJSON(b);
  }
  // Floats are settled above, so two numbers of different type here are a signed and an unsigned
  // integer. A 5 held either way is written as the same text, so the value decides.
  if (a.type() != b.type()) return a.is_number() && b.is_number() && a == b;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walking both objects in step works because this JSON kind keeps its keys sorted; the size
    // check before it keeps `j` from running past the end.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !encodesAlike(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!encodesAlike(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Absent and empty maps count as equal because the record writes them alike: left out, or as {}
// for "properties".
bool mapsEqualAsWritten(const Properties& a, const Properties& b) {
  const bool ea = PropertiesEmpty(a), eb = PropertiesEmpty(b);
  if (ea || eb) return ea == eb;
  return encodesAlike(a, b);
}

bool contentEqualAsWritten(const InlineContent& a, const InlineContent& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!encodesAlike(a[i], b[i])) return false;
  }
  return true;
}

// The absent flag counts only while the list is empty. Once children have been added they are
// written as a list, even if the flag is still set.
bool childrenWrittenAsNull(const Block& b) { return b.ChildrenAbsent && b.Children.empty(); }

}  // namespace

// A value that is not an object, null included, counts as empty, so the encoder never writes it as
// a map.
bool PropertiesEmpty(const Properties& p) { return !p.is_object() || p.empty(); }

Properties EmptyProperties() { return Json::object(); }

namespace {

// The record in either JSON kind: map values are kept as generic values in the block, so
// the ordered kind converts each one and the generic kind copies it.
template <class J>
J blockRecord(const Block& b, bool with_children) {
  auto value = [](const Json& v) -> J {
    if constexpr (std::is_same_v<J, Json>) {
      return v;
    } else {
      return ordered(v);
    }
  };
  // The order of the assignments below is the field order in the ordered kind, so moving one
  // changes the stored text. The sorted kind ignores it.
  J j = J::object();
  j["id"] = b.ID;
  if (!b.DocID.empty()) j["docId"] = b.DocID;
  if (!b.ParentID.empty()) j["parentId"] = b.ParentID;
  if (!b.OrderKey.empty()) j["orderKey"] = b.OrderKey;
  j["type"] = b.Type;
  if (!b.Subtype.empty()) j["subtype"] = b.Subtype;
  if (!b.Content.empty()) {
    J content = J::array();
    for (const Json& node : b.Content) content.push_back(value(node));
    j["content"] = std::move(content);
  }
  if (!PropertiesEmpty(b.Attrs)) j["attrs"] = value(b.Attrs);
  if (!b.Markdown.empty()) j["markdown"] = b.Markdown;
  // Unlike the other maps, "properties" is written even when absent or empty, then as {}.
  j["properties"] = b.Properties.is_object() ? value(b.Properties) : J::object();
  if (!PropertiesEmpty(b.SystemProps)) j["systemProps"] = value(b.SystemProps);
  if (!PropertiesEmpty(b.UserProps)) j["userProps"] = value(b.UserProps);
  if (!PropertiesEmpty(b.ComputedProps)) j["computedProps"] = value(b.ComputedProps);
  if (!PropertiesEmpty(b.RelationProps)) j["relationProps"] = value(b.RelationProps);
  if (!with_children || childrenWrittenAsNull(b)) {
    j["children"] = nullptr;
  } else {
    J children = J::array();
    for (const Block& c : b.Children) children.push_back(blockRecord<J>(c, true));
    j["children"] = std::move(children);
  }
  if (!b.ChildrenIDs.empty()) j["childrenIds"] = b.ChildrenIDs;
  if (!b.RootBlockIDs.empty()) j["rootBlockIds"] = b.RootBlockIDs;
  j["revision"] = b.Revision;
  if (b.Deleted) j["deleted"] = true;
  return j;
}

}  // namespace

// `with_children` applies to the top block alone; once children are written, the recursion
// includes their whole subtrees.
OrderedJson BlockToJSON(const Block& b, bool with_children) {
  return blockRecord<OrderedJson>(b, with_children);
}

Json BlockToSortedJSON(const Block& b) { return blockRecord<Json>(b, true); }

// Takes `j` by value because strings, maps and runs are moved out of it. A null gives a default
// block with absent children rather than an error, so a null entry in a "children" list becomes an
// empty block.
core::Result<Block> BlockFromJSON(Json j) {
  Block b;
  if (j.is_null()) {
    b.ChildrenAbsent = true;
    return b;
  }
  if (!j.is_object()) {
    return core::Fail(core::MakeError("invalid block: not an object", std::string(core::kInvalid)));
  }
  core::Status st;
  if (!(st = takeString(j, "id", b.ID))) return core::Fail(st.error());
  if (!(st = takeString(j, "docId", b.DocID))) return core::Fail(st.error());
  if (!(st = takeString(j, "parentId", b.ParentID))) return core::Fail(st.error());
  if (!(st = takeString(j, "orderKey", b.OrderKey))) return core::Fail(st.error());
  if (!(st = takeString(j, "type", b.Type))) return core::Fail(st.error());
  if (!(st = takeString(j, "subtype", b.Subtype))) return core::Fail(st.error());
  if (Json* content = member(j, "content")) {
    if (!content->is_array()) return core::Fail(fieldError("content", "a list of objects"));
    b.Content.reserve(content->size());
    for (Json& node : *content) {
      // Null runs are let through and kept as null, so code that reads `Content` has to check that
      // a run is an object.
      if (!node.is_object() && !node.is_null()) {
        return core::Fail(fieldError("content", "a list of objects"));
      }
      b.Content.push_back(std::move(node));
    }
  }
  if (!(st = takeMap(j, "attrs", b.Attrs))) return core::Fail(st.error());
  if (!(st = takeString(j, "markdown", b.Markdown))) return core::Fail(st.error());
  if (!(st = takeMap(j, "properties", b.Properties))) return core::Fail(st.error());
  if (!(st = takeMap(j, "systemProps", b.SystemProps))) return core::Fail(st.error());
  if (!(st = takeMap(j, "userProps", b.UserProps))) return core::Fail(st.error());
  if (!(st = takeMap(j, "computedProps", b.ComputedProps))) return core::Fail(st.error());
  if (!(st = takeMap(j, "relationProps", b.RelationProps))) return core::Fail(st.error());
  if (Json* children = member(j, "children")) {
    if (!children->is_array()) return core::Fail(fieldError("children", "a list of blocks"));
    b.Children.reserve(children->size());
    for (Json& c : *children) {
      auto child = BlockFromJSON(std::move(c));
      // The child's error is passed up unchanged: it names the field, not which block in the tree
      // held it.
      if (!child) return core::Fail(child.error());
      b.Children.push_back(std::move(*child));
    }
  } else {
    // Reached for a missing or null "children". A present [] leaves the flag false, so each form
    // is written back as it was read.
    b.ChildrenAbsent = true;
  }
  if (!(st = takeStrings(j, "childrenIds", b.ChildrenIDs))) return core::Fail(st.error());
  if (!(st = takeStrings(j, "rootBlockIds", b.RootBlockIDs))) return core::Fail(st.error());
  if (!(st = takeInt64(j, "revision", b.Revision))) return core::Fail(st.error());
  if (Json* deleted = member(j, "deleted")) {
    if (!deleted->is_boolean()) return core::Fail(fieldError("deleted", "a boolean"));
    b.Deleted = deleted->get<bool>();
  }
  return b;
}

core::Result<Block> ParseBlock(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed) return core::Fail(parsed.error());
  return BlockFromJSON(std::move(*parsed));
}

std::string EncodeBlockIndent(const Block& b) { return core::EncodeJSONIndent(BlockToJSON(b)); }

core::Result<std::string> TryEncodeBlockIndent(const Block& b) {
  return core::TryEncodeJSONIndent(BlockToJSON(b));
}

// Plain strings and numbers are compared before the maps, so blocks that differ in a simple field
// never reach the costlier walk through JSON values.
bool SameOwnEncoding(const Block& a, const Block& b) {
  if (a.ID != b.ID || a.DocID != b.DocID || a.ParentID != b.ParentID ||
      a.OrderKey != b.OrderKey || a.Type != b.Type || a.Subtype != b.Subtype ||
      a.Markdown != b.Markdown || a.Revision != b.Revision || a.Deleted != b.Deleted ||
      a.ChildrenIDs != b.ChildrenIDs || a.RootBlockIDs != b.RootBlockIDs ||
      !contentEqualAsWritten(a.Content, b.Content)) {
    return false;
  }
  if (!mapsEqualAsWritten(a.Attrs, b.Attrs) || !mapsEqualAsWritten(a.Properties, b.Properties) ||
      !mapsEqualAsWritten(a.SystemProps, b.SystemProps) ||
      !mapsEqualAsWritten(a.UserProps, b.UserProps) ||
      !mapsEqualAsWritten(a.ComputedProps, b.ComputedProps) ||
      !mapsEqualAsWritten(a.RelationProps, b.RelationProps)) {
    return false;
  }
  // The flag is compared through its written effect: with no children, null and [] differ in the
  // text. The equal count is also what lets SameEncoding index both lists with one counter.
  return childrenWrittenAsNull(a) == childrenWrittenAsNull(b) &&
         a.Children.size() == b.Children.size();
}

// Stops at the first difference, testing a block's own fields before it descends into the
// children.
bool SameEncoding(const Block& a, const Block& b) {
  if (!SameOwnEncoding(a, b)) return false;
  for (std::size_t i = 0; i < a.Children.size(); ++i) {
    if (!SameEncoding(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

}  // namespace tarnwick::model
