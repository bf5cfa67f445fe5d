/*
 * Converts the package's records to JSON and back. Encoding is a set of overloads, with one entry
 * point that picks the right encoder for whichever record a variant points to. Decoding checks the
 * shape of each value before reading its members, gives up at the first error and returns no
 * partial record. Lists share two helpers, one for a member inside an object and one for a data
 * file that is itself a list. What the values mean, such as whether an id or a hash is right, is
 * not judged here.
 */
#include "package/records.h"

#include <utility>

#include "core/json_fields.h"

namespace tarnwick::package {

namespace {

// The encoder is chosen by the element's type. An empty vector gives an empty array and not null,
// so a caller who wants the member left out has to test for that first.
template <class T>
core::OrderedJson listJSON(const std::vector<T>& items) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const T& x : items) out.push_back(ToJSON(x));
  return out;
}

// Puts the member's name before the cause, so a bad list element reads "entities: json: entity is
// not an object".
core::Error decodeError(std::string_view what, const core::Error& cause) {
  return core::WrapWithText(cause, std::string(what) + ": " + cause.message);
}

// A list member: null or absent is empty; every element goes through `one`.
template <class T, class F>
core::Status readList(const core::Json& j, std::string_view key, std::vector<T>& out, F one) {
  const core::Json* v = core::FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::WrongJSONType(*v, key, "array");
  out.reserve(v->size());
  for (const core::Json& e : *v) {
    auto got = one(e);
    // Elements read before the bad one stay in the list. That does no harm, because the callers
    // here return the error and drop the record they were filling.
    if (!got) return core::Fail(decodeError(key, got.error()));
    out.push_back(std::move(*got));
  }
  return {};
}

// A whole data file that is a list of records (null is an empty list).
template <class T, class F>
core::Result<std::vector<T>> listFile(const core::Json& j, F one) {
  std::vector<T> out;
  if (j.is_null()) return out;
  // Unlike a list member, a whole file has no key to name, so the message gives only the type that
  // was found.
  if (!j.is_array()) return core::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list",
                                       std::string(core::kInvalid));
  out.reserve(j.size());
  for (const core::Json& e : j) {
    auto got = one(e);
    if (!got) return core::Fail(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

// Takes nothing but the JSON value, so it can be handed to readList as the reader for one element
// and also serve the single optional records.
template <class T>
core::Result<T> pdfRecord(const core::Json& j) {
  return filesys::DecodePDFRecord<T>(j);
}

// A member that is null or absent leaves the optional unset, and the encoder then leaves the
// member out again. Only a value that is there and fails to decode is an error.
template <class T>
core::Status readOptionalPDFRecord(const core::Json& j, std::string_view key, std::optional<T>& out) {
  const core::Json* v = core::FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  auto got = pdfRecord<T>(*v);
  if (!got) return core::Fail(decodeError(key, got.error()));
  out = std::move(*got);
  return {};
}

}  // namespace

core::OrderedJson ToJSON(const workspacePackageEntity& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["key"] = e.Key;
  j["kind"] = e.Kind;
  j["id"] = e.ID;
  j["hash"] = e.Hash;
  // An absent sync hash is the normal case: the manifest builder fills it only where it differs
  // from the plain hash.
  core::PutNonEmpty(j, "syncHash", e.SyncHash);
  return j;
}

core::OrderedJson ToJSON(const workspacePackageManifest& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["format"] = m.Format;
  j["version"] = m.Version;
  j["sourceWorkspaceId"] = m.SourceWorkspaceID;
  j["createdAt"] = m.CreatedAt;
  j["includePdf"] = m.IncludePDF;
  j["entities"] = listJSON(m.Entities);
  // Begins as an object so that a manifest without counts shows an empty object and not null.
  core::OrderedJson counts = core::OrderedJson::object();
  for (const auto& [kind, n] : m.Counts) counts[kind] = n;  // std::map: byte order
  j["counts"] = std::move(counts);
  return j;
}

// The lists are written even when empty, unlike the optional parts of a resource.
core::OrderedJson ToJSON(const workspacePackageCalendarData& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["tasks"] = listJSON(c.Tasks);
  j["deletedTasks"] = listJSON(c.DeletedTasks);
  j["pomodoroSessions"] = listJSON(c.PomodoroSessions);
  return j;
}

core::OrderedJson ToJSON(const workspacePackageResourceData& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["resource"] = index::ToJSON(r.Resource);
  // A state that is set is written whatever it contains; only an unset one is left out.
  if (r.PDFState) j["pdfState"] = filesys::ToJSON(*r.PDFState);
  if (r.PDFMindmapState) j["pdfMindmapState"] = filesys::ToJSON(*r.PDFMindmapState);
  if (r.PDFOutlineState) j["pdfOutlineState"] = filesys::ToJSON(*r.PDFOutlineState);
  if (r.PDFViewerState) j["pdfViewerState"] = filesys::ToJSON(*r.PDFViewerState);
  // Null, a value of another type and an empty object are all left out, so properties read as an
  // empty object do not come back when the resource is written again.
  if (r.PDFProperties.is_object() && !r.PDFProperties.empty()) j["pdfProperties"] = core::OrderedJson(r.PDFProperties);
  if (!r.Mindmaps.empty()) j["mindmaps"] = listJSON(r.Mindmaps);
  // Mind maps and annotations appear only when there are some, so having none and having an empty
  // list look the same in the output.
  if (!r.Annotations.empty()) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& a : r.Annotations) list.push_back(filesys::ToJSON(a));
    j["annotations"] = std::move(list);
  }
  // Written even when false, whereas the hash after it appears only when there is one.
  j["fileIncluded"] = r.FileIncluded;
  core::PutNonEmpty(j, "fileHash", r.FileHash);
  return j;
}

// The variant holds pointers, so encoding copies no record, but the record pointed to has to be
// alive during the call.
core::OrderedJson ToJSON(const workspacePackageRecord& record) {
  return std::visit(
      [](const auto* r) -> core::OrderedJson {
        using T = std::decay_t<decltype(*r)>;
        // A null pointer becomes JSON null; the test has to come before the branches, which all
        // dereference.
        if (r == nullptr) return nullptr;
        // Types whose encoder goes by another name get a branch of their own. With if constexpr
        // only the branch for the type at hand is compiled, so the other calls need not fit it.
        if constexpr (std::is_same_v<T, model::Block>) {
          return model::BlockToJSON(*r);
        } else if constexpr (std::is_same_v<T, filesys::NotebookRecord>) {
          return filesys::NotebookRecordToJSON(*r);
        } else if constexpr (std::is_same_v<T, filesys::Tag>) {
          return filesys::TagToJSON(*r);
        } else if constexpr (std::is_same_v<T, filesys::WorkspaceSettings>) {
          return filesys::WorkspaceSettingsToJSON(*r);
        } else {
          // Calendar and resource data, among others, end up here. A new alternative in the
          // variant needs a ToJSON overload or its own branch above.
          return ToJSON(*r);
        }
      },
      record);
}

// Reads the members without judging them: format and version are taken over as they stand, and the
// entities are compared with the records only by the manifest validation.
core::Result<workspacePackageManifest> ManifestFromJSON(const core::Json& j) {
  workspacePackageManifest m;
  if (!j.is_object()) return core::Fail("json: manifest is not an object", std::string(core::kInvalid));
  if (auto st = core::ReadText(j, "format", m.Format); !st) return core::Fail(st.error());
  if (auto st = core::ReadInt(j, "version", m.Version); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(j, "sourceWorkspaceId", m.SourceWorkspaceID); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(j, "createdAt", m.CreatedAt); !st) return core::Fail(st.error());
  if (auto st = core::ReadBool(j, "includePdf", m.IncludePDF); !st) return core::Fail(st.error());
  auto entity = [](const core::Json& e) -> core::Result<workspacePackageEntity> {
    workspacePackageEntity out;
    if (!e.is_object()) return core::Fail("json: entity is not an object", std::string(core::kInvalid));
    // The first pair spells out its type and the braces after it take the same one. Each key is
    // tied to the field it fills, so a new text member needs just one more pair.
    for (auto [key, field] : {std::pair{"key", &out.Key}, {"kind", &out.Kind}, {"id", &out.ID},
                              {"hash", &out.Hash}, {"syncHash", &out.SyncHash}}) {
      if (auto st = core::ReadText(e, key, *field); !st) return core::Fail(st.error());
    }
    return out;
  };
  if (auto st = readList(j, "entities", m.Entities, entity); !st) return core::Fail(st.error());
  // Null or absent counts leave the map empty; any other value that is not an object is an error.
  if (const core::Json* c = core::FindKeyFold(j, "counts"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return core::WrongJSONType(*c, "counts", "object");
    for (auto it = c->begin(); it != c->end(); ++it) {
      int64_t n = 0;
      if (auto st = core::ReadInt(*c, it.key(), n); !st) return core::Fail(st.error());
      // Kept as the file states them and not recomputed from the entities.
      m.Counts[it.key()] = n;
    }
  }
  return m;
}

core::Result<workspacePackageCalendarData> CalendarDataFromJSON(const core::Json& j) {
  workspacePackageCalendarData c;
  // Null stands for an empty calendar here, while a manifest or a resource has to be an object.
  if (j.is_null()) return c;
  if (!j.is_object()) return core::Fail("json: calendar data is not an object", std::string(core::kInvalid));
  if (auto st = readList(j, "tasks", c.Tasks, calendar::CalendarTaskFromJSON); !st) return core::Fail(st.error());
  // Deleted tasks have the same form as live ones and go through the same reader; only the list
  // they land in tells them apart.
  if (auto st = readList(j, "deletedTasks", c.DeletedTasks, calendar::CalendarTaskFromJSON); !st) {
    return core::Fail(st.error());
  }
  if (auto st = readList(j, "pomodoroSessions", c.PomodoroSessions, calendar::PomodoroSessionFromJSON); !st) {
    return core::Fail(st.error());
  }
  return c;
}

core::Result<workspacePackageResourceData> ResourceDataFromJSON(const core::Json& j) {
  workspacePackageResourceData r;
  if (!j.is_object()) return core::Fail("json: resource data is not an object", std::string(core::kInvalid));
  // Without this member the resource keeps its default values and reading goes on; id, kind and
  // file name are checked later, in validateWorkspacePackageData.
  if (const core::Json* v = core::FindKeyFold(j, "resource"); v != nullptr && !v->is_null()) {
    // The decoder below hands back a plain resource with no error to test, so a wrong type has to
    // be caught before the call.
    if (!v->is_object()) return core::WrongJSONType(*v, "resource", "object");
    r.Resource = index::ResourceFromJSON(*v);
  }
  if (auto st = readOptionalPDFRecord(j, "pdfState", r.PDFState); !st) return core::Fail(st.error());
  if (auto st = readOptionalPDFRecord(j, "pdfMindmapState", r.PDFMindmapState); !st) return core::Fail(st.error());
  if (auto st = readOptionalPDFRecord(j, "pdfOutlineState", r.PDFOutlineState); !st) return core::Fail(st.error());
  if (auto st = readOptionalPDFRecord(j, "pdfViewerState", r.PDFViewerState); !st) return core::Fail(st.error());
  if (const core::Json* v = core::FindKeyFold(j, "pdfProperties"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return core::WrongJSONType(*v, "pdfProperties", "object");
    // Kept as raw JSON, so members this code knows nothing about survive a round trip.
    r.PDFProperties = *v;
  }
  // Adds the check for an object, and with it an error result, around a decoder that returns a
  // plain mind map.
  auto mindmap = [](const core::Json& e) -> core::Result<index::Mindmap> {
    if (!e.is_object()) return core::Fail("json: mind map is not an object", std::string(core::kInvalid));
    return index::MindmapFromJSON(e);
  };
  if (auto st = readList(j, "mindmaps", r.Mindmaps, mindmap); !st) return core::Fail(st.error());
  // One annotation that cannot be decoded fails the whole resource, with "annotations: " before
  // the cause.
  if (auto st = readList(j, "annotations", r.Annotations, pdfRecord<filesys::PDFAnnotation>); !st) {
    return core::Fail(st.error());
  }
  if (auto st = core::ReadBool(j, "fileIncluded", r.FileIncluded); !st) return core::Fail(st.error());
  if (auto st = core::ReadText(j, "fileHash", r.FileHash); !st) return core::Fail(st.error());
  return r;
}

// Like the list readers after it, this takes a whole data file: null gives an empty list, and one
// bad record fails the file instead of being skipped.
core::Result<std::vector<model::Block>> DocumentsFromJSON(const core::Json& j) {
  return listFile<model::Block>(j, [](const core::Json& e) { return model::BlockFromJSON(e); });
}
core::Result<std::vector<filesys::NotebookRecord>> NotebooksFromJSON(const core::Json& j) {
  return listFile<filesys::NotebookRecord>(j, filesys::NotebookRecordFromJSON);
}
core::Result<std::vector<filesys::Tag>> TagsFromJSON(const core::Json& j) {
  return listFile<filesys::Tag>(j, filesys::TagFromJSON);
}
core::Result<std::vector<cards::CardDeckStore>> CardDeckStoresFromJSON(const core::Json& j) {
  return listFile<cards::CardDeckStore>(j, cards::DeckStoreFromJSON);
}
// An error inside a resource keeps the name of its member but not the resource's place in the
// list: a bad mind map reads "mindmaps: json: mind map is not an object".
core::Result<std::vector<workspacePackageResourceData>> ResourcesFromJSON(const core::Json& j) {
  return listFile<workspacePackageResourceData>(j, ResourceDataFromJSON);
}

}  // namespace tarnwick::package
