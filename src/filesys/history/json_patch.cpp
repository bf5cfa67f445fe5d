/*
 * Brings JSON contents into a canonical text, expresses the difference of two values as patch
 * operations, and replays such operations onto an earlier value. When recording, diffInto walks
 * the old and the new value together and buildPatchPayloadFromOps wraps the operations it found in
 * a patch file. When replaying, applyJSONPatchOperation splits each pointer into tokens and
 * applyJSONPatchAt follows them down to the parent that is changed. The order of operations
 * matters, because each pointer refers to the document as the operations before it left it.
 * Building a patch does not canonicalize its input, so that is a separate step for the caller.
 */
#include "filesys/history/json_patch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/unicode.h"

namespace tarnwick::filesys {

namespace {

// Matched exactly, case included. The array size must equal the number of names: a larger size
// would leave an empty entry that matches the key "".
constexpr std::array<std::string_view, 13> kVolatileFields = {
    "docId",        "updated",      "orderKey",      "updatedAt",     "userProps",
    "listNumber",   "childrenIds",  "systemProps",   "is_collapsed",  "rootBlockIds",
    "computedProps", "relationProps", "audio_expanded"};

// Rebuilds the value without the members that `drop` picks, at every depth. A dropped key takes
// its whole subtree with it, and array elements are kept in number and order, so an object losing
// all its members stays as {}.
template <class Pred>
core::Json stripFields(const core::Json& value, const Pred& drop) {
  if (value.is_object()) {
    core::Json out = core::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (drop(it.key())) continue;
      out.emplace(it.key(), stripFields(it.value(), drop));
    }
    return out;
  }
  if (value.is_array()) {
    core::Json out = core::Json::array();
    out.get_ref<core::Json::array_t&>().reserve(value.size());
    for (const auto& item : value) out.push_back(stripFields(item, drop));
    return out;
  }
  return value;
}

void stripVolatileInPlace(core::Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (isHistoryVolatileField(it.key())) {
        // erase returns the iterator after the removed member. Incrementing here as well would
        // skip that member, so only the other branch advances.
        it = value.erase(it);
      } else {
        stripVolatileInPlace(it.value());
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) stripVolatileInPlace(item);
  }
}

// Parses, unwraps and drops volatile keys: the part both canonical forms share. Blank
// input gives nullopt.
core::Result<std::optional<core::Json>> canonicalValueFromBytes(std::string_view bytes) {
  std::string_view trimmed = core::TrimSpace(bytes);
  if (trimmed.empty()) return std::optional<core::Json>();
  auto parsed = core::ParseJSON(trimmed);
  if (!parsed) return core::Fail(parsed.error());
  canonicalizeHistoryValue(*parsed);
  return std::optional<core::Json>(std::move(*parsed));
}

std::string pathError(std::string_view what, std::string_view pointer) {
  return std::string(what) + ": " + std::string(pointer);
}

core::Result<core::Json> requireValue(const std::optional<core::Json>& value) {
  // The stored value is parsed only when an op needs it; a missing one reads as no input.
  if (!value) return core::Fail("unexpected end of JSON input", std::string(core::kInvalid));
  // Hands out a copy, since the operation belongs to a const patch. Callers may move from the
  // result without changing the patch.
  return *value;
}

}  // namespace

bool isHistoryVolatileField(std::string_view key) {
  return std::find(kVolatileFields.begin(), kVolatileFields.end(), key) != kVolatileFields.end();
}

bool isHistoryLayoutField(std::string_view resource_type, std::string_view key) {
  if (resource_type == "mindmap") return key == "mindmapRoot" || key == "activeLayerId";
  if (resource_type == "pdf_mindmap" || resource_type == "pdf_annotation") {
    return key == "mapX" || key == "mapY" || key == "mindmapRoot" || key == "activeLayerId";
  }
  return false;
}

void canonicalizeHistoryValue(core::Json& value) {
  if (value.is_object() && value.contains("data") && value.contains("schemaVersion")) {
    // Moved into a local first: `data` lives inside `value`, so assigning over `value` directly
    // would destroy the source during the assignment. Only the top level is unwrapped; an envelope
    // nested in the data stays as it is.
    core::Json data = std::move(value["data"]);
    value = std::move(data);
  }
  stripVolatileInPlace(value);
}

// Must name the same types as isHistoryLayoutField. A type added only there would lose keys in its
// comparable form while this still answers false.
bool hasHistoryLayoutFields(std::string_view resource_type) {
  return resource_type == "mindmap" || resource_type == "pdf_mindmap" ||
         resource_type == "pdf_annotation";
}

core::Json unwrapHistoryEnvelope(core::Json value) {
  if (value.is_object() && value.contains("data") && value.contains("schemaVersion")) {
    core::Json data = std::move(value["data"]);
    return data;
  }
  return value;
}

core::Json stripHistoryVolatileFields(const core::Json& value) {
  return stripFields(value, [](const std::string& k) { return isHistoryVolatileField(k); });
}

// For a type without layout keys nothing is dropped, and the result is a plain copy.
core::Json stripHistoryLayoutFields(std::string_view resource_type, const core::Json& value) {
  return stripFields(value,
                     [&](const std::string& k) { return isHistoryLayoutField(resource_type, k); });
}

core::Result<std::string> canonicalHistoryJSONFromBytes(std::string_view bytes) {
  auto v = canonicalValueFromBytes(bytes);
  if (!v) return core::Fail(v.error());
  // Two levels are tested: `!v` above means the bytes did not parse, `!*v` means they were blank,
  // which is a success with empty text.
  if (!*v) return std::string();
  return core::TryEncodeJSONIndent(**v);
}

core::Result<std::string> canonicalHistoryJSON(const core::Json& value) {
  // Goes through encoded bytes so that values and stored bytes share one path and reach the same
  // text.
  auto compact = core::TryEncodeJSON(value);
  if (!compact) return core::Fail(compact.error());
  return canonicalHistoryJSONFromBytes(*compact);
}

core::Result<std::string> canonicalHistoryJSON(const core::OrderedJson& value) {
  // Parsing the bytes again into core::Json gives up the insertion order of the ordered value, so
  // two values that differ only in member order get the same canonical text.
  auto compact = core::TryEncodeJSON(value);
  if (!compact) return core::Fail(compact.error());
  return canonicalHistoryJSONFromBytes(*compact);
}

core::Result<std::string> canonicalHistoryComparableJSONFromBytes(std::string_view resource_type,
                                                                  std::string_view bytes) {
  auto v = canonicalValueFromBytes(bytes);
  if (!v) return core::Fail(v.error());
  if (!*v) return std::string();
  // Layout keys go only after the envelope and the volatile keys are gone. Two "pdf_mindmap"
  // contents that differ only in "mapX" therefore compare equal here, though their canonical forms
  // differ.
  return core::TryEncodeJSONIndent(stripHistoryLayoutFields(resource_type, **v));
}

core::Result<std::string> canonicalHistoryComparableJSON(std::string_view resource_type,
                                                         const core::Json& value) {
  auto compact = core::TryEncodeJSON(value);
  if (!compact) return core::Fail(compact.error());
  return canonicalHistoryComparableJSONFromBytes(resource_type, *compact);
}

core::OrderedJson JSONPatchOperationToJSON(const JSONPatchOperation& op) {
  core::OrderedJson j = core::OrderedJson::object();
  j["op"] = op.Op;
  j["path"] = op.Path;
  // Tests whether a value is present, not what it is: an "add" of JSON null still writes "value":
  // null, while a "remove" writes no such member.
  if (op.Value) j["value"] = core::OrderedJson(*op.Value);
  return j;
}

core::OrderedJson ResourcePatchFileToJSON(const ResourcePatchFile& f) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = f.Version;
  j["resourceId"] = f.ResourceID;
  j["resourceType"] = f.ResourceType;
  j["baseHistoryRevision"] = f.BaseHistoryRevision;
  j["targetHistoryRevision"] = f.TargetHistoryRevision;
  // Leaving out 0 loses nothing, because ParseResourcePatchFile leaves an absent number at its
  // default of 0.
  if (f.BaseRevision != 0) j["baseRevision"] = f.BaseRevision;
  if (f.TargetRevision != 0) j["targetRevision"] = f.TargetRevision;
  j["createdAt"] = f.CreatedAt;
  if (f.Ops.empty()) {
    j["ops"] = nullptr;
  } else {
    core::OrderedJson ops = core::OrderedJson::array();
    for (const auto& op : f.Ops) ops.push_back(JSONPatchOperationToJSON(op));
    j["ops"] = std::move(ops);
  }
  return j;
}

// Lenient on the header and strict on the operations. A header field that is absent or of the
// wrong type keeps its default, but a malformed operation refuses the whole file, since skipping
// one would shift the meaning of those after it.
core::Result<ResourcePatchFile> ParseResourcePatchFile(std::string_view bytes) {
  auto parsed = core::ParseJSON(bytes);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& j = *parsed;
  if (!j.is_object()) return core::Fail("invalid patch file: not an object", std::string(core::kInvalid));
  ResourcePatchFile f;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto number = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number()) out = it->get<int64_t>();
  };
  // Starts at 0 and is then assigned, so a file without a numeric version reads as 0 and not as
  // the struct's default of 1.
  int64_t version = 0;
  number("version", version);
  f.Version = static_cast<int>(version);
  text("resourceId", f.ResourceID);
  text("resourceType", f.ResourceType);
  number("baseHistoryRevision", f.BaseHistoryRevision);
  number("targetHistoryRevision", f.TargetHistoryRevision);
  number("baseRevision", f.BaseRevision);
  number("targetRevision", f.TargetRevision);
  text("createdAt", f.CreatedAt);
  auto ops = j.find("ops");
  // The writer stores an empty list as null, so null and a missing member both read as no
  // operations.
  if (ops == j.end() || ops->is_null()) return f;
  if (!ops->is_array()) return core::Fail("invalid patch file: ops is not a list", std::string(core::kInvalid));
  for (const auto& o : *ops) {
    if (!o.is_object()) return core::Fail("invalid patch file: operation is not an object", std::string(core::kInvalid));
    JSONPatchOperation op;
    auto opIt = o.find("op");
    auto pathIt = o.find("path");
    // Absent and null are both accepted and leave the text empty; a number, list or other type is
    // refused.
    if ((opIt != o.end() && !opIt->is_string() && !opIt->is_null()) ||
        (pathIt != o.end() && !pathIt->is_string() && !pathIt->is_null())) {
      return core::Fail("invalid patch file: op and path must be text", std::string(core::kInvalid));
    }
    if (opIt != o.end() && opIt->is_string()) op.Op = opIt->get<std::string>();
    if (pathIt != o.end() && pathIt->is_string()) op.Path = pathIt->get<std::string>();
    // A null value is kept as a present value, which is what lets requireValue tell it from a
    // missing one.
    if (auto v = o.find("value"); v != o.end()) op.Value = *v;
    f.Ops.push_back(std::move(op));
  }
  return f;
}

// A single pass over the key, so the "~" of an inserted "~1" is not escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escapeJSONPointer(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescapeJSONPointer(std::string_view token) {
  // "~1" first, then "~0": "~01" reads as "~1", never as "/".
  std::string step;
  step.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step += '/';
      ++i;
    } else {
      step += token[i];
    }
  }
  std::string out;
  out.reserve(step.size());
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out += '~';
      ++i;
    } else {
      out += step[i];
    }
  }
  return out;
}

namespace {

// Descends while both sides are objects or both are arrays, and emits an operation where they
// part. A change of kind, such as an object becoming a list, falls through to one "replace" of the
// whole value.
void diffInto(std::vector<JSONPatchOperation>& ops, const std::string& pointer,
              const core::Json& o, const core::Json& n) {
  if (o.is_object() && n.is_object()) {
    // The union of both key sets, sorted and without duplicates, so each member is visited once
    // and equal inputs give operations in the same order.
    std::set<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.insert(it.key());
    for (auto it = n.begin(); it != n.end(); ++it) keys.insert(it.key());
    for (const std::string& key : keys) {
      const std::string child = pointer + "/" + escapeJSONPointer(key);
      auto oi = o.find(key);
      auto ni = n.find(key);
      if (oi != o.end() && ni != n.end()) {
        diffInto(ops, child, *oi, *ni);
      } else if (oi != o.end()) {
        ops.push_back({"remove", child, std::nullopt});
      } else {
        ops.push_back({"add", child, *ni});
      }
    }
    return;
  }
  if (o.is_array() && n.is_array()) {
    const std::size_t common = std::min(o.size(), n.size());
    // Elements are paired by position, not matched by content. Dropping the first of ["a","b","c"]
    // gives a replace of /0 with "b", a replace of /1 with "c" and a remove of /2.
    for (std::size_t i = 0; i < common; ++i) {
      diffInto(ops, pointer + "/" + std::to_string(i), o[i], n[i]);
    }
    // Going from three elements to one emits remove /2, then remove /1. In rising order, removing
    // /1 first would leave only two elements, and /2 would no longer exist.
    for (std::size_t i = o.size(); i > n.size(); --i) {
      ops.push_back({"remove", pointer + "/" + std::to_string(i - 1), std::nullopt});
    }
    // Rising order here: each index equals the array's length at the moment the operation is
    // applied, so every "add" appends.
    for (std::size_t i = o.size(); i < n.size(); ++i) {
      ops.push_back({"add", pointer + "/" + std::to_string(i), n[i]});
    }
    return;
  }
  // Compared by encoded text, so values that encode alike give no operation, however they are held
  // in memory.
  if (core::EncodeJSON(o) != core::EncodeJSON(n)) ops.push_back({"replace", pointer, n});
}

}  // namespace

std::vector<JSONPatchOperation> diffJSON(std::string_view pointer, const core::Json& old_value,
                                         const core::Json& new_value) {
  std::vector<JSONPatchOperation> ops;
  diffInto(ops, std::string(pointer), old_value, new_value);
  return ops;
}

core::Result<std::string> buildPatchPayload(std::string_view resource_type,
                                            std::string_view resource_id,
                                            int64_t base_history_revision,
                                            int64_t target_history_revision,
                                            std::string_view created_at,
                                            std::string_view old_content,
                                            std::string_view new_content) {
  std::optional<core::Json> old_value;
  // Only the old side may be blank, which stands for no earlier content. The new content goes
  // straight to the parser, whose error is returned.
  if (!core::TrimSpace(old_content).empty()) {
    auto o = core::ParseJSON(old_content);
    if (!o) return core::Fail(o.error());
    old_value = std::move(*o);
  }
  auto n = core::ParseJSON(new_content);
  if (!n) return core::Fail(n.error());
  return buildPatchPayloadFromValues(resource_type, resource_id, base_history_revision,
                                     target_history_revision, created_at,
                                     old_value ? &*old_value : nullptr, *n);
}

core::Result<std::string> buildPatchPayloadFromValues(std::string_view resource_type,
                                                      std::string_view resource_id,
                                                      int64_t base_history_revision,
                                                      int64_t target_history_revision,
                                                      std::string_view created_at,
                                                      const core::Json* old_value,
                                                      const core::Json& new_value) {
  std::vector<JSONPatchOperation> ops;
  if (!old_value) {
    // The empty pointer names the whole document, so this one operation replaces whatever base it
    // is applied to.
    ops.push_back({"add", "", new_value});
  } else {
    ops = diffJSON("", *old_value, new_value);
  }
  return buildPatchPayloadFromOps(resource_type, resource_id, base_history_revision,
                                  target_history_revision, created_at, std::move(ops));
}

core::Result<std::string> buildPatchPayloadFromOps(std::string_view resource_type,
                                                   std::string_view resource_id,
                                                   int64_t base_history_revision,
                                                   int64_t target_history_revision,
                                                   std::string_view created_at,
                                                   std::vector<JSONPatchOperation> ops) {
  // Version stays at the struct's 1. BaseRevision and TargetRevision stay 0, so their members do
  // not appear in the encoded file.
  ResourcePatchFile f;
  f.ResourceID = std::string(resource_id);
  f.ResourceType = std::string(resource_type);
  f.BaseHistoryRevision = base_history_revision;
  f.TargetHistoryRevision = target_history_revision;
  f.CreatedAt = std::string(created_at);
  f.Ops = std::move(ops);
  return core::TryEncodeJSONIndent(ResourcePatchFileToJSON(f));
}

core::Result<int64_t> parseJSONPatchArrayIndex(std::string_view token, int64_t max_index) {
  const std::string t = unescapeJSONPointer(token);
  std::string_view digits = t;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+". "+3" thus
  // reads as 3, and a lone "-" leaves no digits and is refused below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text: for "3x" from_chars succeeds with 3 but stops at the "x".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return core::Fail("invalid array index: " + t, std::string(core::kInvalid));
  }
  if (negative) value = -value;
  // `max_index` is inclusive. With -1, as passed for an empty array, every index is refused.
  if (value < 0 || value > max_index) {
    return core::Fail("array index out of range: " + t, std::string(core::kInvalid));
  }
  return value;
}

// Consumes one token per level and recurses until a single token is left, which names the member
// or element to change in `target`. `tokens` must not be empty, since its front is read at once.
// `pointer` is the full original path, carried along only for error messages.
core::Status applyJSONPatchAt(core::Json& target, std::span<const std::string> tokens,
                              std::string_view op, std::string_view pointer,
                              const std::optional<core::Json>& value) {
  const bool last = tokens.size() == 1;
  const std::string key = unescapeJSONPointer(tokens.front());
  if (target.is_object()) {
    if (!last) {
      auto it = target.find(key);
      if (it == target.end()) return core::Fail(pathError("patch path does not exist", pointer));
      return applyJSONPatchAt(*it, tokens.subspan(1), op, pointer, value);
    }
    if (op == "remove") {
      // Erasing by key does nothing when the member is absent, so this succeeds either way.
      target.erase(key);
      return {};
    }
    auto v = requireValue(value);
    if (!v) return core::Fail(v.error());
    // Creates the member or overwrites it, so "add" and "replace" act alike on objects.
    target[key] = std::move(*v);
    return {};
  }
  if (target.is_array()) {
    const int64_t len = static_cast<int64_t>(target.size());
    if (!last) {
      // Passing through needs an existing element, hence the limit of len - 1. The parser's own
      // message is dropped for one that names the full pointer.
      auto idx = parseJSONPatchArrayIndex(tokens.front(), len - 1);
      if (!idx) return core::Fail(pathError("patch path does not exist", pointer));
      return applyJSONPatchAt(target[static_cast<std::size_t>(*idx)], tokens.subspan(1), op,
                              pointer, value);
    }
    // Here len itself is allowed, because an "add" may name the place just past the end.
    auto idx = parseJSONPatchArrayIndex(tokens.front(), len);
    if (!idx) return core::Fail(pathError("invalid patch array index", pointer));
    auto& arr = target.get_ref<core::Json::array_t&>();
    if (op == "add") {
      auto v = requireValue(value);
      if (!v) return core::Fail(v.error());
      // Inserts before the index and shifts the rest: in ["a","b"], index 0 moves both up, and
      // index 2 appends.
      arr.insert(arr.begin() + *idx, std::move(*v));
      return {};
    }
    // The other operations need an element that exists, so the extra place allowed for "add" is
    // refused before the array is touched.
    if (*idx == len) return core::Fail(pathError("patch path does not exist", pointer));
    if (op == "remove") {
      arr.erase(arr.begin() + *idx);
      return {};
    }
    auto v = requireValue(value);
    if (!v) return core::Fail(v.error());
    arr[static_cast<std::size_t>(*idx)] = std::move(*v);
    return {};
  }
  return core::Fail(pathError("patch path parent is not an object or array", pointer));
}

core::Status applyJSONPatchOperation(core::Json& document, std::string_view op,
                                     std::string_view pointer,
                                     const std::optional<core::Json>& value) {
  // Only the empty pointer is the whole document: "/" names the member "" (RFC 6901), which
  // the diff produces for an empty key.
  if (pointer.empty()) {
    if (op == "remove") {
      // Removing the whole document leaves JSON null in its place.
      document = nullptr;
      return {};
    }
    auto v = requireValue(value);
    if (!v) return core::Fail(v.error());
    document = std::move(*v);
    return {};
  }
  std::string_view rest = pointer;
  // Drops only the first slash, so "/a/b" gives the tokens "a" and "b", and "/" gives one empty
  // token.
  if (rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string> tokens;
  for (;;) {
    auto slash = rest.find('/');
    // Tokens stay escaped while splitting. Unescaping first would turn the "~1" inside a key into
    // a slash and split that key in two.
    tokens.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return applyJSONPatchAt(document, tokens, op, pointer, value);
}

core::Status applyResourcePatchFileTo(core::Json& document, const ResourcePatchFile& patch) {
  for (const auto& op : patch.Ops) {
    // An entry whose op is "operation" changes nothing in the document and is passed over.
    // applyPatchPayload has the same test, and the two loops must stay in step.
    if (op.Op == "operation") continue;
    if (auto st = applyJSONPatchOperation(document, op.Op, op.Path, op.Value); !st) return st;
  }
  return {};
}

core::Status applyPatchPayloadTo(core::Json& document, std::string_view patch_file) {
  // The whole file is parsed before the first operation runs, so a malformed patch file leaves the
  // document untouched.
  auto patch = ParseResourcePatchFile(patch_file);
  if (!patch) return core::Fail(patch.error());
  return applyResourcePatchFileTo(document, *patch);
}

core::Result<std::string> applyPatchPayload(std::string_view base_content,
                                            std::string_view patch_file) {
  // The patch is parsed before the base, so when both are malformed the patch's error is the one
  // returned.
  auto patch = ParseResourcePatchFile(patch_file);
  if (!patch) return core::Fail(patch.error());
  auto doc = core::ParseJSON(base_content);
  if (!doc) return core::Fail(doc.error());
  // Works on the locally parsed document, which is discarded on failure, so the caller sees either
  // the full result or an error.
  for (const auto& op : patch->Ops) {
    if (op.Op == "operation") continue;
    if (auto st = applyJSONPatchOperation(*doc, op.Op, op.Path, op.Value); !st) {
      return core::Fail(st.error());
    }
  }
  return core::TryEncodeJSONIndent(*doc);
}

}  // namespace tarnwick::filesys
