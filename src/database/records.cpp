/*
 * Converts the database store and its nested parts to ordered JSON and back. Writing descends from
 * the store through databases to fields and views, then to options, filters and sorts; small
 * helpers leave out keys whose value is empty, while identifying keys are written regardless.
 * Reading follows the same tree: each reader insists on an object, fills a fresh struct and
 * returns the first failure, which the list reader passes up so that one bad element fails the
 * whole read. The two directions share their key names, so a key added or renamed on one side must
 * be changed on the other.
 */
#include "database/records.h"

#include "core/json_fields.h"

namespace tarnwick::database {

namespace {

using core::Json;
using core::OrderedJson;

// False leaves the key out altogether, so a flag that must show when false has to be assigned
// directly, as "writable" is.
void putBool(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void putTexts(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Leaves out null, {} and [], but still writes other empty-looking values such as "", 0 and false.
void putRaw(OrderedJson& j, const char* key, const Json& v) {
  if (v.is_null()) return;
  if ((v.is_object() || v.is_array()) && v.empty()) return;
  j[key] = OrderedJson(v);
}
// Leaves the key out for an empty list, where listOf gives [] instead; choose between them by
// whether the key must be present. The ToJSON overload is picked by the element type.
template <class T>
void putList(OrderedJson& j, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(ToJSON(item));
  j[key] = std::move(list);
}
template <class T>
OrderedJson listOf(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(ToJSON(item));
  return list;
}

// Returns a bare std::unexpected so that readers of any result type can return it directly. For
// databaseViewSort the text is "json: cannot unmarshal non-object into databaseViewSort".
std::unexpected<core::Error> notObject(std::string_view what) {
  return core::Fail("json: cannot unmarshal non-object into " + std::string(what), std::string(core::kInvalid));
}

// Reads the texts named in `fields` from `j`; the first failure is returned.
core::Status readTexts(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Targets are filled in list order, so a failure at the third key leaves the first two already
  // written. The callers drop their half-filled struct in that case.
  for (auto [key, out] : fields) {
    if (auto st = core::ReadText(j, key, *out); !st) return st;
  }
  return {};
}
core::Status readBools(const Json& j, std::initializer_list<std::pair<const char*, bool*>> fields) {
  for (auto [key, out] : fields) {
    if (auto st = core::ReadBool(j, key, *out); !st) return st;
  }
  return {};
}
core::Status readLists(const Json& j, std::initializer_list<std::pair<const char*, std::vector<std::string>*>> fields) {
  for (auto [key, out] : fields) {
    if (auto st = core::ReadTexts(j, key, *out); !st) return st;
  }
  return {};
}

// A list member whose elements each go through `one`.
template <class T, class Fn>
core::Status readRecords(const Json& j, std::string_view key, std::vector<T>& out, Fn one) {
  const Json* v = core::FindKeyFold(j, key);
  // A missing key and an explicit null both count as nothing to read: `out` keeps what it held and
  // no error is raised.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::WrongJSONType(*v, key, "list");
  // Clearing makes the JSON list replace earlier contents instead of adding to them.
  out.clear();
  out.reserve(v->size());
  for (const Json& e : *v) {
    // A null element becomes a default-constructed item, keeping the positions of the others:
    // [null, {...}] gives two items. Passed to `one`, it would be refused as a non-object.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto item = one(e);
    if (!item) return core::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

// Keeps the object as raw JSON without looking at its members; only the outer type is checked, and
// a missing or null key leaves `out` alone.
core::Status readObject(const Json& j, std::string_view key, Json& out) {
  const Json* v = core::FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::WrongJSONType(*v, key, "map[string]interface {}");
  out = *v;
  return {};
}

core::Result<databaseFieldOption> optionFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseFieldOption");
  databaseFieldOption o;
  if (auto st = readTexts(j, {{"id", &o.ID}, {"name", &o.Name}, {"color", &o.Color}, {"group", &o.Group}}); !st) {
    return core::Fail(st.error());
  }
  return o;
}

core::Result<databaseViewFilter> filterFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseViewFilter");
  databaseViewFilter f;
  if (auto st = readTexts(j, {{"field", &f.Field}, {"operator", &f.Operator}, {"join", &f.Join}}); !st) {
    return core::Fail(st.error());
  }
  // The value to compare with stays raw JSON instead of being converted, so there is no status to
  // test here.
  core::ReadRaw(j, "value", f.Value);
  return f;
}

core::Result<databaseViewSort> sortFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseViewSort");
  databaseViewSort s;
  if (auto st = readTexts(j, {{"field", &s.Field}, {"direction", &s.Direction}}); !st) return core::Fail(st.error());
  return s;
}

}  // namespace

OrderedJson ToJSON(const databaseFieldOption& o) {
  OrderedJson j = OrderedJson::object();
  j["id"] = o.ID;
  j["name"] = o.Name;
  core::PutNonEmpty(j, "color", o.Color);
  core::PutNonEmpty(j, "group", o.Group);
  return j;
}

// The order of the assignments is the order of the keys in the output, since OrderedJson keeps
// insertion order; moving a line moves its key.
OrderedJson ToJSON(const databaseFieldConfig& f) {
  OrderedJson j = OrderedJson::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["type"] = f.Type;
  j["origin"] = f.Origin;
  j["storage"] = f.Storage;
  core::PutNonEmpty(j, "icon", f.Icon);
  core::PutNonEmpty(j, "readPath", f.ReadPath);
  putTexts(j, "fallbackPaths", f.FallbackPaths);
  core::PutNonEmpty(j, "writebackPath", f.WritebackPath);
  // Assigned directly, unlike the flags below, so a field that is not writable says so with an
  // explicit false.
  j["writable"] = f.Writable;
  putBool(j, "readonly", f.Readonly);
  core::PutNonEmpty(j, "readonlyReason", f.ReadonlyReason);
  putBool(j, "hidden", f.Hidden);
  putBool(j, "pinned", f.Pinned);
  putBool(j, "wrap", f.Wrap);
  // Zero stands for no width set and leaves the key out.
  if (f.Width != 0) j["width"] = f.Width;
  putBool(j, "sortable", f.Sortable);
  putBool(j, "searchable", f.Searchable);
  putBool(j, "groupable", f.Groupable);
  // Only null is left out, so a default of "", 0, false or [] is written. putRaw would drop the []
  // and so is not used here.
  if (!f.Default.is_null()) j["default"] = OrderedJson(f.Default);
  putList(j, "options", f.Options);
  core::PutNonEmpty(j, "dateFormat", f.DateFormat);
  core::PutNonEmpty(j, "timeFormat", f.TimeFormat);
  core::PutNonEmpty(j, "notification", f.Notification);
  core::PutNonEmpty(j, "numberFormat", f.NumberFormat);
  core::PutNonEmpty(j, "decimalPlaces", f.DecimalPlaces);
  core::PutNonEmpty(j, "numberDisplay", f.NumberDisplay);
  core::PutNonEmpty(j, "formula", f.Formula);
  core::PutNonEmpty(j, "relationDatabaseId", f.RelationDatabaseID);
  core::PutNonEmpty(j, "relationFieldId", f.RelationFieldID);
  core::PutNonEmpty(j, "rollupRelationId", f.RollupRelationID);
  core::PutNonEmpty(j, "rollupFieldId", f.RollupFieldID);
  core::PutNonEmpty(j, "rollupFunction", f.RollupFunction);
  // An empty object carries nothing here, so {} is dropped just as null is.
  putRaw(j, "relation", f.Relation);
  putRaw(j, "rollup", f.Rollup);
  core::PutNonEmpty(j, "group", f.Group);
  return j;
}

OrderedJson ToJSON(const databaseViewFilter& f) {
  OrderedJson j = OrderedJson::object();
  j["field"] = f.Field;
  j["operator"] = f.Operator;
  core::PutNonEmpty(j, "join", f.Join);
  // A filter against "", 0 or false keeps its value; only null leaves the key out.
  if (!f.Value.is_null()) j["value"] = OrderedJson(f.Value);
  return j;
}

OrderedJson ToJSON(const databaseViewSort& s) {
  OrderedJson j = OrderedJson::object();
  j["field"] = s.Field;
  j["direction"] = s.Direction;
  return j;
}

OrderedJson ToJSON(const databaseViewConfig& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["type"] = v.Type;
  putBool(j, "locked", v.Locked);
  putBool(j, "default", v.Default);
  // The order may be unset, so it is tested before it is dereferenced. Unset and empty look the
  // same in the output: neither writes the key.
  if (v.FieldOrder) putTexts(j, "fieldOrder", *v.FieldOrder);
  putTexts(j, "hiddenFields", v.HiddenFields);
  putTexts(j, "frozenFields", v.FrozenFields);
  putTexts(j, "wrappedFields", v.WrappedFields);
  putList(j, "filters", v.Filters);
  putList(j, "sorts", v.Sorts);
  if (!v.Calculations.empty()) {
    OrderedJson calc = OrderedJson::object();
    for (const auto& [k, val] : v.Calculations) calc[k] = val;  // std::map: byte order
    j["calculations"] = std::move(calc);
  }
  core::PutNonEmpty(j, "groupBy", v.GroupBy);
  putTexts(j, "groupOrder", v.GroupOrder);
  putTexts(j, "manualOrder", v.ManualOrder);
  core::PutNonEmpty(j, "search", v.Search);
  core::PutNonEmpty(j, "galleryCoverField", v.GalleryCoverField);
  putBool(j, "filterBarCollapsed", v.FilterBarCollapsed);
  core::PutNonEmpty(j, "updatedAt", v.UpdatedAt);
  return j;
}

// With both lists unset or empty this gives {}, which the database writer still stores under
// "source".
OrderedJson ToJSON(const databaseSourceConfig& s) {
  OrderedJson j = OrderedJson::object();
  if (s.NotebookIDs) putTexts(j, "notebookIds", *s.NotebookIDs);
  if (s.EntityTypes) putTexts(j, "entityTypes", *s.EntityTypes);
  return j;
}

OrderedJson ToJSON(const databaseConfig& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["icon"] = d.Icon;
  core::PutNonEmpty(j, "description", d.Description);
  j["source"] = ToJSON(d.Source);
  // Fields and views go through listOf, so a database without any still carries "fields": [] and
  // "views": [], while the lists of deleted ids disappear when empty.
  j["fields"] = listOf(d.Fields);
  putTexts(j, "deletedFields", d.DeletedFields);
  putTexts(j, "deletedViews", d.DeletedViews);
  j["views"] = listOf(d.Views);
  j["defaultViewId"] = d.DefaultViewID;
  core::PutNonEmpty(j, "updatedAt", d.UpdatedAt);
  return j;
}

OrderedJson ToJSON(const databaseStore& s) {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = s.SchemaVersion;
  j["databases"] = listOf(s.Databases);
  return j;
}

// Reads in stages: texts, flags, then lists and raw members, stopping at the first failure. What
// the texts say is not judged, so an unfamiliar "type" passes through as written.
core::Result<databaseFieldConfig> FieldFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseFieldConfig");
  databaseFieldConfig f;
  if (auto st = readTexts(j, {{"id", &f.ID},
                              {"name", &f.Name},
                              {"type", &f.Type},
                              {"origin", &f.Origin},
                              {"storage", &f.Storage},
                              {"icon", &f.Icon},
                              {"readPath", &f.ReadPath},
                              {"writebackPath", &f.WritebackPath},
                              {"readonlyReason", &f.ReadonlyReason},
                              {"dateFormat", &f.DateFormat},
                              {"timeFormat", &f.TimeFormat},
                              {"notification", &f.Notification},
                              {"numberFormat", &f.NumberFormat},
                              {"decimalPlaces", &f.DecimalPlaces},
                              {"numberDisplay", &f.NumberDisplay},
                              {"formula", &f.Formula},
                              {"relationDatabaseId", &f.RelationDatabaseID},
                              {"relationFieldId", &f.RelationFieldID},
                              {"rollupRelationId", &f.RollupRelationID},
                              {"rollupFieldId", &f.RollupFieldID},
                              {"rollupFunction", &f.RollupFunction},
                              {"group", &f.Group}});
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = readBools(j, {{"writable", &f.Writable},
                              {"readonly", &f.Readonly},
                              {"hidden", &f.Hidden},
                              {"pinned", &f.Pinned},
                              {"wrap", &f.Wrap},
                              {"sortable", &f.Sortable},
                              {"searchable", &f.Searchable},
                              {"groupable", &f.Groupable}});
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = core::ReadTexts(j, "fallbackPaths", f.FallbackPaths); !st) return core::Fail(st.error());
  if (auto st = core::ReadInt(j, "width", f.Width); !st) return core::Fail(st.error());
  core::ReadRaw(j, "default", f.Default);
  // One refused option refuses the field, and with it the database and store being read.
  if (auto st = readRecords(j, "options", f.Options, optionFromJSON); !st) return core::Fail(st.error());
  if (auto st = readObject(j, "relation", f.Relation); !st) return core::Fail(st.error());
  if (auto st = readObject(j, "rollup", f.Rollup); !st) return core::Fail(st.error());
  return f;
}

core::Result<databaseViewConfig> ViewFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseViewConfig");
  databaseViewConfig v;
  if (auto st = readTexts(j, {{"id", &v.ID},
                              {"name", &v.Name},
                              {"type", &v.Type},
                              {"groupBy", &v.GroupBy},
                              {"search", &v.Search},
                              {"galleryCoverField", &v.GalleryCoverField},
                              {"updatedAt", &v.UpdatedAt}});
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = readBools(j, {{"locked", &v.Locked}, {"default", &v.Default}, {"filterBarCollapsed", &v.FilterBarCollapsed}});
      !st) {
    return core::Fail(st.error());
  }
  // Read apart from the lists below because it is optional, and readLists takes pointers to plain
  // vectors only.
  if (auto st = core::ReadTexts(j, "fieldOrder", v.FieldOrder); !st) return core::Fail(st.error());
  if (auto st = readLists(j, {{"hiddenFields", &v.HiddenFields},
                              {"frozenFields", &v.FrozenFields},
                              {"wrappedFields", &v.WrappedFields},
                              {"groupOrder", &v.GroupOrder},
                              {"manualOrder", &v.ManualOrder}});
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = readRecords(j, "filters", v.Filters, filterFromJSON); !st) return core::Fail(st.error());
  if (auto st = readRecords(j, "sorts", v.Sorts, sortFromJSON); !st) return core::Fail(st.error());
  if (const Json* calc = core::FindKeyFold(j, "calculations"); calc != nullptr && !calc->is_null()) {
    if (!calc->is_object()) return core::WrongJSONType(*calc, "calculations", "map[string]string");
    for (auto it = calc->begin(); it != calc->end(); ++it) {
      // A null entry keeps its key with an empty text: {"price": null} is stored as "price" -> ""
      // and is written back as "price": "".
      if (it->is_null()) {
        v.Calculations[it.key()] = "";
      } else if (it->is_string()) {
        v.Calculations[it.key()] = it->get<std::string>();
      } else {
        // The error names "calculations", not the entry's own key, and the view read so far is
        // discarded.
        return core::WrongJSONType(*it, "calculations", "string");
      }
    }
  }
  return v;
}

core::Result<databaseConfig> DatabaseFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseConfig");
  databaseConfig d;
  if (auto st = readTexts(j, {{"id", &d.ID},
                              {"name", &d.Name},
                              {"icon", &d.Icon},
                              {"description", &d.Description},
                              {"defaultViewId", &d.DefaultViewID},
                              {"updatedAt", &d.UpdatedAt}});
      !st) {
    return core::Fail(st.error());
  }
  // Without a source, or with a null one, the database keeps the default-constructed source and
  // the read goes on; any other non-object is an error.
  if (const Json* src = core::FindKeyFold(j, "source"); src != nullptr && !src->is_null()) {
    if (!src->is_object()) return notObject("databaseSourceConfig");
    if (auto st = core::ReadTexts(*src, "notebookIds", d.Source.NotebookIDs); !st) return core::Fail(st.error());
    if (auto st = core::ReadTexts(*src, "entityTypes", d.Source.EntityTypes); !st) return core::Fail(st.error());
  }
  // Hands each element to FieldFromJSON, whose own lists are read by the same helper one level
  // down.
  if (auto st = readRecords(j, "fields", d.Fields, FieldFromJSON); !st) return core::Fail(st.error());
  if (auto st = readLists(j, {{"deletedFields", &d.DeletedFields}, {"deletedViews", &d.DeletedViews}}); !st) {
    return core::Fail(st.error());
  }
  if (auto st = readRecords(j, "views", d.Views, ViewFromJSON); !st) return core::Fail(st.error());
  return d;
}

// Failures from any depth end up here. For a field with "options": ["x"], optionFromJSON refuses
// the text "x", and its error passes through FieldFromJSON and DatabaseFromJSON, so no partial
// store is returned. The schema version is read but not compared with anything; a caller that
// depends on a certain version has to check it.
core::Result<databaseStore> StoreFromJSON(const Json& j) {
  if (!j.is_object()) return notObject("databaseStore");
  databaseStore s;
  if (auto st = core::ReadInt(j, "schemaVersion", s.SchemaVersion); !st) return core::Fail(st.error());
  if (auto st = readRecords(j, "databases", s.Databases, DatabaseFromJSON); !st) return core::Fail(st.error());
  return s;
}

}  // namespace tarnwick::database
