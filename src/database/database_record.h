// One record of a database as it is served, cached and exported: an entity of the
// workspace with the values of the database's fields.
#pragma once

#include <string>

#include "core/json.h"

namespace tarnwick::database {

struct databaseRecordSource {
  std::string Kind;
  std::string DocID;
  std::string ResourceID;
  std::string MindmapID;
  std::string LayerID;
  std::string Notebook;
  std::string FilePath;  // always written
  std::string JSONPath;  // always written
};

struct databaseRecord {
  std::string ID;
  std::string Title;
  core::Json Values = core::Json::object();  // field id (or property key) to value
  databaseRecordSource Source;
  std::string Revision;
  std::string UpdatedAt;
  std::string CreatedAt;
};

core::OrderedJson ToJSON(const databaseRecordSource& s);
core::OrderedJson ToJSON(const databaseRecord& r);

}  // namespace tarnwick::database
