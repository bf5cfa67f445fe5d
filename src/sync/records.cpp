/*
 * Converts the sync records (manifests, the latest pointer and the local sync state) to JSON and
 * back. Each record type has a ToJSON that builds its object field by field and a FromJSON that
 * passes a list of deferred reads to All, which stops at the first failure. Containers go through
 * the list and map helpers, which call the overload for their element type, so a state file is
 * read down through its vaults to their base objects and tombstones. A failed read can leave the
 * record partly filled, so callers should use it only on success.
 */
#include "sync/records.h"

#include "core/json_fields.h"

namespace tarnwick::sync {

namespace {

using core::OrderedJson;
using core::PutNonEmpty;
using core::ReadInt;
using core::ReadText;

// Starting from an explicit array makes an empty vector come out as [] and not null.
template <class T>
OrderedJson ListJSON(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}

// The keys go in in the map's sorted order, so equal maps are written in the same order.
template <class T>
OrderedJson MapJSON(const std::map<std::string, T>& items) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, item] : items) out[key] = ToJSON(item);
  return out;
}

template <class T>
core::Status ReadList(const core::Json& j, std::string_view key, std::vector<T>& out) {
  const core::Json* v = core::FindKeyFold(j, key);
  // Absent and null both count as "not given" and leave the vector as it was, which lets older or
  // shorter records be read.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::WrongJSONType(*v, key, "array");
  // Cleared only after the type check, so a value of the wrong type leaves the old contents alone.
  // A bad element does not: if the second of three fails, the vector holds just the first.
  out.clear();
  out.reserve(v->size());
  for (const core::Json& e : *v) {
    T item;
    if (auto st = FromJSON(e, item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
core::Status ReadMap(const core::Json& j, std::string_view key, std::map<std::string, T>& out) {
  const core::Json* v = core::FindKeyFold(j, key);
  // Same rule as in ReadList: absent or null keeps what the map already has, while an object, even
  // an empty one, replaces it.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::WrongJSONType(*v, key, "object");
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    T item;
    if (auto st = FromJSON(it.value(), item); !st) return st;
    // The entry is filed under the JSON key; the path or vault key inside the record is not
    // compared with it.
    out.emplace(it.key(), std::move(item));
  }
  return {};
}

// Placed first in each FromJSON, so the field reads run only on an object or null. A null passes
// here, while an array, string or number stops the read; `what` only names the record in the
// error.
core::Status RequireObject(const core::Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return core::WrongJSONType(j, what, "object");
}

// Runs the reads in order and gives the first failure.
template <class... Reads>
core::Status All(Reads&&... reads) {
  // Starts as success so that the first read runs. The fold goes left to right, and once st holds
  // a failure the remaining reads are not called: if the second of three fails, the first field is
  // already written and the third is untouched.
  core::Status st;
  ((st ? (st = reads(), 0) : 0), ...);
  return st;
}

}  // namespace

// Integers and lists of records are the only non-text fields; each read is one line.
#define TEXT(key, field) [&] { return ReadText(j, key, field); }
// Both macros wrap the read in a lambda, since a plain call as an argument would run before All
// could stop it. They capture by reference and expect the JSON parameter to be named j.
#define INT(key, field) [&] { return ReadInt(j, key, field); }

// Path, kind, hash and size are written even when empty or zero; the other fields appear only when
// they have text.
OrderedJson ToJSON(const workspaceSyncObject& o) {
  OrderedJson j = OrderedJson::object();
  j["path"] = o.Path;
  j["kind"] = o.Kind;
  PutNonEmpty(j, "id", o.ID);
  j["hash"] = o.Hash;
  j["size"] = o.Size;
  PutNonEmpty(j, "contentType", o.ContentType);
  PutNonEmpty(j, "objectKey", o.ObjectKey);
  PutNonEmpty(j, "updatedAt", o.UpdatedAt);
  return j;
}

// Checks JSON types only. The rules on the contents are applied after a manifest download by
// validateWorkspaceSyncObject.
core::Status FromJSON(const core::Json& j, workspaceSyncObject& o) {
  return All([&] { return RequireObject(j, "object"); }, TEXT("path", o.Path), TEXT("kind", o.Kind),
             TEXT("id", o.ID), TEXT("hash", o.Hash), INT("size", o.Size), TEXT("contentType", o.ContentType),
             TEXT("objectKey", o.ObjectKey), TEXT("updatedAt", o.UpdatedAt));
}

// The deletion time is a required part of the output, while who deleted it and the previous hash
// are optional.
OrderedJson ToJSON(const workspaceSyncTombstone& t) {
  OrderedJson j = OrderedJson::object();
  j["path"] = t.Path;
  j["kind"] = t.Kind;
  PutNonEmpty(j, "id", t.ID);
  j["deletedAt"] = t.DeletedAt;
  PutNonEmpty(j, "deletedBy", t.DeletedBy);
  PutNonEmpty(j, "previousHash", t.PreviousHash);
  return j;
}

core::Status FromJSON(const core::Json& j, workspaceSyncTombstone& t) {
  return All([&] { return RequireObject(j, "tombstone"); }, TEXT("path", t.Path), TEXT("kind", t.Kind),
             TEXT("id", t.ID), TEXT("deletedAt", t.DeletedAt), TEXT("deletedBy", t.DeletedBy),
             TEXT("previousHash", t.PreviousHash));
}

OrderedJson ToJSON(const workspaceSyncEntity& e) {
  OrderedJson j = OrderedJson::object();
  j["key"] = e.Key;
  j["kind"] = e.Kind;
  j["id"] = e.ID;
  j["hash"] = e.Hash;
  PutNonEmpty(j, "syncHash", e.SyncHash);
  return j;
}

core::Status FromJSON(const core::Json& j, workspaceSyncEntity& e) {
  return All([&] { return RequireObject(j, "entity"); }, TEXT("key", e.Key), TEXT("kind", e.Kind),
             TEXT("id", e.ID), TEXT("hash", e.Hash), TEXT("syncHash", e.SyncHash));
}

// One record serves both manifest formats, so fields that a format may lack, such as manifestId,
// are left out when empty. Entities, counts and objects are written even when they have no
// entries.
OrderedJson ToJSON(const workspaceSyncManifest& m) {
  OrderedJson j = OrderedJson::object();
  j["format"] = m.Format;
  j["version"] = m.Version;
  PutNonEmpty(j, "provider", m.Provider);
  PutNonEmpty(j, "workspaceId", m.WorkspaceID);
  j["sourceWorkspaceId"] = m.SourceWorkspaceID;
  PutNonEmpty(j, "manifestId", m.ManifestID);
  PutNonEmpty(j, "parentManifestId", m.ParentManifestID);
  j["createdAt"] = m.CreatedAt;
  j["uploadedAt"] = m.UploadedAt;
  PutNonEmpty(j, "deviceId", m.DeviceID);
  j["includePdf"] = m.IncludePdf;
  j["entities"] = ListJSON(m.Entities);
  // Built as an explicit object so that no counts gives {} and not null.
  OrderedJson counts = OrderedJson::object();
  for (const auto& [kind, n] : m.Counts) counts[kind] = n;
  j["counts"] = std::move(counts);
  j["objects"] = ListJSON(m.Objects);
  // Reading a manifest without this key into a fresh record gives an empty list again, so nothing
  // is lost by leaving it out.
  if (!m.Tombstones.empty()) j["tombstones"] = ListJSON(m.Tombstones);
  return j;
}

core::Status FromJSON(const core::Json& j, workspaceSyncManifest& m) {
  // The counts have plain integers as values, so ReadMap, which needs a FromJSON for its elements,
  // does not fit. Entries are added to m.Counts without clearing it first: a key already there is
  // overwritten and others stay.
  auto counts = [&]() -> core::Status {
    const core::Json* v = core::FindKeyFold(j, "counts");
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return core::WrongJSONType(*v, "counts", "object");
    for (auto it = v->begin(); it != v->end(); ++it) {
      int64_t n = 0;
      // ReadInt looks a value up by key in an object, so each count is wrapped in one: an entry
      // "documents": 3 becomes {"n": 3} and is read as "n". The error is then wrapped with
      // "counts" to say where it arose.
      const core::Json one = {{"n", it.value()}};
      if (auto st = ReadInt(one, "n", n); !st) return core::Fail(core::Wrap(st.error(), "counts"));
      m.Counts[it.key()] = n;
    }
    return {};
  };
  return All([&] { return RequireObject(j, "manifest"); }, TEXT("format", m.Format), INT("version", m.Version),
             TEXT("provider", m.Provider), TEXT("workspaceId", m.WorkspaceID),
             TEXT("sourceWorkspaceId", m.SourceWorkspaceID), TEXT("manifestId", m.ManifestID),
             TEXT("parentManifestId", m.ParentManifestID), TEXT("createdAt", m.CreatedAt),
             TEXT("uploadedAt", m.UploadedAt), TEXT("deviceId", m.DeviceID),
             [&] { return core::ReadBool(j, "includePdf", m.IncludePdf); },
             [&] { return ReadList(j, "entities", m.Entities); }, counts,
             [&] { return ReadList(j, "objects", m.Objects); },
             [&] { return ReadList(j, "tombstones", m.Tombstones); });
}

OrderedJson ToJSON(const workspaceSyncLatestManifest& l) {
  OrderedJson j = OrderedJson::object();
  j["format"] = l.Format;
  j["version"] = l.Version;
  j["workspaceId"] = l.WorkspaceID;
  j["manifestId"] = l.ManifestID;
  j["manifestKey"] = l.ManifestKey;
  j["updatedAt"] = l.UpdatedAt;
  return j;
}

// An empty manifestKey can pass here; the hash download refuses a blank one before using it.
core::Status FromJSON(const core::Json& j, workspaceSyncLatestManifest& l) {
  return All([&] { return RequireObject(j, "pointer"); }, TEXT("format", l.Format), INT("version", l.Version),
             TEXT("workspaceId", l.WorkspaceID), TEXT("manifestId", l.ManifestID),
             TEXT("manifestKey", l.ManifestKey), TEXT("updatedAt", l.UpdatedAt));
}

// Holds less than a manifest's object: size, content type and update time are not kept in the
// state.
OrderedJson ToJSON(const workspaceSyncStateObject& o) {
  OrderedJson j = OrderedJson::object();
  j["path"] = o.Path;
  j["kind"] = o.Kind;
  PutNonEmpty(j, "id", o.ID);
  j["hash"] = o.Hash;
  PutNonEmpty(j, "objectKey", o.ObjectKey);
  return j;
}

core::Status FromJSON(const core::Json& j, workspaceSyncStateObject& o) {
  return All([&] { return RequireObject(j, "base object"); }, TEXT("path", o.Path), TEXT("kind", o.Kind),
             TEXT("id", o.ID), TEXT("hash", o.Hash), TEXT("objectKey", o.ObjectKey));
}

// The base objects are written even when empty, as {}, while tombstones appear only when there are
// some.
OrderedJson ToJSON(const workspaceSyncState& s) {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = s.SchemaVersion;
  j["vaultKey"] = s.VaultKey;
  PutNonEmpty(j, "lastManifestId", s.LastManifestID);
  j["baseObjects"] = MapJSON(s.BaseObjects);
  if (!s.Tombstones.empty()) j["tombstones"] = MapJSON(s.Tombstones);
  return j;
}

core::Status FromJSON(const core::Json& j, workspaceSyncState& s) {
  return All([&] { return RequireObject(j, "vault"); }, INT("schemaVersion", s.SchemaVersion),
             TEXT("vaultKey", s.VaultKey), TEXT("lastManifestId", s.LastManifestID),
             [&] { return ReadMap(j, "baseObjects", s.BaseObjects); },
             [&] { return ReadMap(j, "tombstones", s.Tombstones); });
}

OrderedJson ToJSON(const workspaceSyncStateFile& f) {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = f.SchemaVersion;
  j["vaults"] = MapJSON(f.Vaults);
  return j;
}

// The reads nest, so one malformed base object in one vault fails the read of the whole state
// file.
core::Status FromJSON(const core::Json& j, workspaceSyncStateFile& f) {
  return All([&] { return RequireObject(j, "state"); }, INT("schemaVersion", f.SchemaVersion),
             [&] { return ReadMap(j, "vaults", f.Vaults); });
}

#undef TEXT
#undef INT

}  // namespace tarnwick::sync
