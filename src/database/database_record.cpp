/*
 * Turns a record and its source into ordered JSON, with keys in the order they are put here. The
 * source becomes a nested object of the record. Optional strings are left out when empty, while
 * id, title, values and source are written for every record.
 */
#include "database/database_record.h"

#include "core/json_fields.h"

namespace tarnwick::database {

core::OrderedJson ToJSON(const databaseRecordSource& s) {
  core::OrderedJson j = core::OrderedJson::object();
  core::PutNonEmpty(j, "kind", s.Kind);
  core::PutNonEmpty(j, "docId", s.DocID);
  core::PutNonEmpty(j, "resourceId", s.ResourceID);
  core::PutNonEmpty(j, "mindmapId", s.MindmapID);
  core::PutNonEmpty(j, "layerId", s.LayerID);
  core::PutNonEmpty(j, "notebook", s.Notebook);
  j["filePath"] = s.FilePath;
  j["jsonPath"] = s.JSONPath;
  return j;
}

core::OrderedJson ToJSON(const databaseRecord& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  // A generic map: the writer puts its keys in byte order.
  j["values"] = core::OrderedJson(r.Values.is_object() ? r.Values : core::Json::object());
  // A source with no fields set still yields both path keys, as empty strings.
  j["source"] = ToJSON(r.Source);
  core::PutNonEmpty(j, "revision", r.Revision);
  core::PutNonEmpty(j, "updatedAt", r.UpdatedAt);
  core::PutNonEmpty(j, "createdAt", r.CreatedAt);
  return j;
}

}  // namespace tarnwick::database
