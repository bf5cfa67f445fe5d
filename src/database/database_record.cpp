#include "database/database_record.h"

namespace tarnwick::database {

namespace {
void putText(core::OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

core::OrderedJson ToJSON(const databaseRecordSource& s) {
  core::OrderedJson j = core::OrderedJson::object();
  putText(j, "kind", s.Kind);
  putText(j, "docId", s.DocID);
  putText(j, "resourceId", s.ResourceID);
  putText(j, "mindmapId", s.MindmapID);
  putText(j, "layerId", s.LayerID);
  putText(j, "notebook", s.Notebook);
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
  j["source"] = ToJSON(r.Source);
  putText(j, "revision", r.Revision);
  putText(j, "updatedAt", r.UpdatedAt);
  putText(j, "createdAt", r.CreatedAt);
  return j;
}

}  // namespace tarnwick::database
