/*
 * Converts the trash records to and from JSON. Writers build an ordered object key by key, so the
 * order of the statements is the order in the file. Decoders check the shape first, then read
 * field by field and return the first failure, so a caller gets a whole record or an error.
 * Entries and index items share one field list through the two templates. Snapshots and payloads
 * are held as JSON text in the structs and become nested JSON when written.
 */
#include "trash/records.h"

#include "core/json_fields.h"
#include "core/unicode.h"

namespace tarnwick::trash {

namespace {

using core::OrderedJson;

// Raw JSON stored inside a record: null when there is none, else its value as written.
OrderedJson raw(std::string_view text) {
  // Text that does not parse also becomes null, so a damaged snapshot or payload cannot make the
  // surrounding record unwritable.
  if (text.empty()) return nullptr;
  auto j = core::ParseOrderedJSON(text);
  return j ? std::move(*j) : OrderedJson(nullptr);
}

// With omit_empty false the key is written even for an empty string, so readers find the required
// keys in every record.
void put(OrderedJson& j, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) j[key] = v;
}

core::Status readText(const OrderedJson& j, std::string_view key, std::string& out) {
  return core::ReadText(j, key, out);
}

core::Status readInt(const OrderedJson& j, std::string_view key, int64_t& out) {
  const OrderedJson* v = core::FindKeyFold(j, key);
  // A number parsed as floating point is refused even when it is whole: a version of 2.0 fails, 2
  // passes. The check comes before ReadInt so that the error names the integer type.
  if (v != nullptr && v->is_number_float()) return core::WrongJSONType(*v, key, "int");
  return core::ReadInt(j, key, out);
}

// The reverse of raw: an absent or null member becomes empty text, which raw turns back into null
// when the record is written.
std::string rawText(const OrderedJson* v) {
  if (v == nullptr || v->is_null()) return {};
  return core::EncodeJSON(*v);
}

std::unexpected<core::Error> notObject(std::string_view what) {
  return core::Fail("json: cannot unmarshal non-object into " + std::string(what), std::string(core::kInvalid));
}

// Serves TrashEntry and TrashIndexItem alike because both use the same names for these twelve
// fields. A field added to them must also be added here, in itemFields and in
// trashIndexItemFromEntry, or it is lost between reading and writing. On failure the earlier
// fields are already filled in, so callers drop the item.
template <class Item>
core::Status readItemFields(const OrderedJson& j, Item& e) {
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &e.ID},
           {"kind", &e.Kind},
           {"subtype", &e.Subtype},
           {"title", &e.Title},
           {"sourceId", &e.SourceID},
           {"groupId", &e.GroupID},
           {"groupTitle", &e.GroupTitle},
           {"deletedAt", &e.DeletedAt},
           {"createdAt", &e.CreatedAt},
           {"updatedAt", &e.UpdatedAt},
           {"searchText", &e.SearchText},
           {"description", &e.Description}}) {
    if (auto st = readText(j, key, *field); !st) return st;
  }
  return {};
}

// The last argument of put decides whether an empty value is left out; changing it changes the
// file format for records without that value.
template <class Item>
OrderedJson itemFields(const Item& e) {
  OrderedJson j = OrderedJson::object();
  put(j, "id", e.ID, false);
  put(j, "kind", e.Kind, false);
  put(j, "subtype", e.Subtype, true);
  put(j, "title", e.Title, false);
  put(j, "sourceId", e.SourceID, false);
  put(j, "groupId", e.GroupID, true);
  put(j, "groupTitle", e.GroupTitle, true);
  put(j, "deletedAt", e.DeletedAt, false);
  put(j, "createdAt", e.CreatedAt, true);
  put(j, "updatedAt", e.UpdatedAt, true);
  put(j, "searchText", e.SearchText, true);
  put(j, "description", e.Description, true);
  return j;
}

}  // namespace

const core::OrderedJson* findKeyFold(const core::OrderedJson& j, std::string_view key) { return core::FindKeyFold(j, key); }
const core::Json* findKeyFold(const core::Json& j, std::string_view key) { return core::FindKeyFold(j, key); }

// Lenient where readText reports a wrong type: a number under the key reads as empty text. Callers
// that must tell absent from malformed need readText instead.
std::string textFold(const core::Json& j, std::string_view key) {
  const core::Json* v = findKeyFold(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

OrderedJson ToJSON(const TrashEntry& e) {
  OrderedJson j = itemFields(e);
  // The snapshot is written even when there is none, as null, and goes last, after the shared
  // fields.
  j["snapshot"] = raw(e.Snapshot);
  return j;
}

OrderedJson ToJSON(const TrashIndexItem& item) { return itemFields(item); }

OrderedJson ToJSON(const TrashIndex& index) {
  OrderedJson j = OrderedJson::object();
  j["version"] = index.Version;
  j["updatedAt"] = index.UpdatedAt;
  OrderedJson items = OrderedJson::array();
  for (const TrashIndexItem& item : index.Items) items.push_back(ToJSON(item));
  j["items"] = std::move(items);
  return j;
}

OrderedJson ToJSON(const TrashSnapshotEnvelope& env) {
  OrderedJson j = OrderedJson::object();
  j["snapshotVersion"] = env.SnapshotVersion;
  j["kind"] = env.Kind;
  put(j, "appVersion", env.AppVersion, true);
  j["sourceId"] = env.SourceID;
  // Zero stands for no revision, which is also the field's default value.
  if (env.SourceRevision != 0) j["sourceRevision"] = env.SourceRevision;
  j["deletedAt"] = env.DeletedAt;
  if (!env.Dependencies.empty()) {
    OrderedJson deps = OrderedJson::array();
    // A braced list of pairs that each start with a string becomes a JSON object, so each
    // dependency is written as {"kind": ..., "id": ...} and not as nested arrays.
    for (const TrashDependency& d : env.Dependencies) deps.push_back(OrderedJson{{"kind", d.Kind}, {"id", d.ID}});
    j["dependencies"] = std::move(deps);
  }
  j["payload"] = raw(env.Payload);
  return j;
}

OrderedJson ToJSON(const TrashOperation& op) {
  OrderedJson j = OrderedJson::object();
  j["id"] = op.ID;
  j["type"] = op.Type;
  j["status"] = op.Status;
  if (!op.EntryIDs.empty()) j["entryIds"] = op.EntryIDs;
  // Tested on the text, not on the parsed value: a payload whose text is "null" is still written,
  // while an empty one leaves the key out.
  if (!op.Payload.empty()) j["payload"] = raw(op.Payload);
  put(j, "error", op.Error, true);
  j["createdAt"] = op.CreatedAt;
  j["updatedAt"] = op.UpdatedAt;
  return j;
}

OrderedJson ToJSON(const TrashCheckIssue& issue) {
  OrderedJson j = OrderedJson::object();
  j["code"] = issue.Code;
  put(j, "path", issue.Path, true);
  put(j, "entryId", issue.EntryID, true);
  j["message"] = issue.Message;
  j["fixed"] = issue.Fixed;
  return j;
}

OrderedJson TrashCheckReportJSON(bool ok, const std::vector<TrashCheckIssue>& issues) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = ok;
  if (issues.empty()) {
    j["issues"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const TrashCheckIssue& i : issues) list.push_back(ToJSON(i));
    j["issues"] = std::move(list);
  }
  return j;
}

core::Result<TrashEntry> TrashEntryFromJSON(const OrderedJson& j) {
  if (!j.is_object()) return notObject("trash entry");
  TrashEntry e;
  if (auto st = readItemFields(j, e); !st) return core::Fail(st.error());
  // The snapshot is kept as text without a look at its content; an envelope that is malformed
  // inside shows only when it is decoded.
  e.Snapshot = rawText(findKeyFold(j, "snapshot"));
  return e;
}

core::Result<TrashIndex> TrashIndexFromJSON(const OrderedJson& j) {
  if (!j.is_object()) return notObject("trash index");
  TrashIndex index;
  if (auto st = readInt(j, "version", index.Version); !st) return core::Fail(st.error());
  if (auto st = readText(j, "updatedAt", index.UpdatedAt); !st) return core::Fail(st.error());
  // Missing or null items give an empty index, but any other value that is not an array is an
  // error. A single bad item fails the whole index, so a partly read list is never returned.
  if (const OrderedJson* items = findKeyFold(j, "items"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) return core::Fail("json: cannot unmarshal items of trash index", std::string(core::kInvalid));
    for (const OrderedJson& it : *items) {
      if (!it.is_object()) return notObject("trash index item");
      TrashIndexItem item;
      if (auto st = readItemFields(it, item); !st) return core::Fail(st.error());
      index.Items.push_back(std::move(item));
    }
  }
  return index;
}

// Type and status are taken as plain text without checking them against the known values; recovery
// fails a pending record whose type it does not know.
core::Result<TrashOperation> TrashOperationFromJSON(const OrderedJson& j) {
  if (!j.is_object()) return notObject("trash operation");
  TrashOperation op;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{{"id", &op.ID},
                                                                                      {"type", &op.Type},
                                                                                      {"status", &op.Status},
                                                                                      {"error", &op.Error},
                                                                                      {"createdAt", &op.CreatedAt},
                                                                                      {"updatedAt", &op.UpdatedAt}}) {
    if (auto st = readText(j, key, *field); !st) return core::Fail(st.error());
  }
  if (const OrderedJson* ids = findKeyFold(j, "entryIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return core::Fail("json: cannot unmarshal entryIds", std::string(core::kInvalid));
    for (const OrderedJson& id : *ids) {
      // Ids are not converted from other JSON types, because recovery looks entries up by exactly
      // these strings.
      if (!id.is_string()) return core::Fail("json: cannot unmarshal entryIds", std::string(core::kInvalid));
      op.EntryIDs.push_back(id.get<std::string>());
    }
  }
  op.Payload = rawText(findKeyFold(j, "payload"));
  return op;
}

// The flag is cleared before parsing, so it is false on every failure that comes before the
// payload is looked up, and callers may read it without checking the result first.
core::Result<TrashSnapshotEnvelope> TrashEnvelopeFromJSON(std::string_view text, bool* has_payload) {
  *has_payload = false;
  auto parsed = core::ParseOrderedJSON(text);
  if (!parsed) return core::Fail(parsed.error());
  const OrderedJson& j = *parsed;
  if (!j.is_object()) return notObject("trash snapshot envelope");
  TrashSnapshotEnvelope env;
  if (auto st = readInt(j, "snapshotVersion", env.SnapshotVersion); !st) return core::Fail(st.error());
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"kind", &env.Kind}, {"appVersion", &env.AppVersion}, {"sourceId", &env.SourceID},
           {"deletedAt", &env.DeletedAt}}) {
    if (auto st = readText(j, key, *field); !st) return core::Fail(st.error());
  }
  if (auto st = readInt(j, "sourceRevision", env.SourceRevision); !st) return core::Fail(st.error());
  if (const OrderedJson* deps = findKeyFold(j, "dependencies"); deps != nullptr && !deps->is_null()) {
    if (!deps->is_array()) return core::Fail("json: cannot unmarshal dependencies", std::string(core::kInvalid));
    for (const OrderedJson& d : *deps) {
      if (!d.is_object()) return notObject("trash dependency");
      TrashDependency dep;
      if (auto st = readText(d, "kind", dep.Kind); !st) return core::Fail(st.error());
      if (auto st = readText(d, "id", dep.ID); !st) return core::Fail(st.error());
      env.Dependencies.push_back(std::move(dep));
    }
  }
  const OrderedJson* payload = findKeyFold(j, "payload");
  *has_payload = payload != nullptr;
  // Unlike rawText, a null payload is kept here as the text "null" with has_payload true, so it
  // stays distinct from a missing key, which gives empty text and false.
  env.Payload = payload != nullptr ? core::EncodeJSON(*payload) : std::string();
  return env;
}

// The values are matched to the struct by position. All are strings, so the compiler would not
// notice two of them swapped: keep this order equal to the declaration of TrashIndexItem.
TrashIndexItem trashIndexItemFromEntry(const TrashEntry& e) {
  return {e.ID,        e.Kind,      e.Subtype,   e.Title,      e.SourceID,   e.GroupID, e.GroupTitle,
          e.DeletedAt, e.CreatedAt, e.UpdatedAt, e.SearchText, e.Description};
}

}  // namespace tarnwick::trash
