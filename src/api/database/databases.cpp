#include "api/database/databases.h"

#include "database/definitions_store.h"
#include "database/entity_properties.h"

namespace tarnwick::api {

void handleDatabaseList(http::Context& c) {
  auto store = database::loadDatabaseStore();
  if (!store) {
    c.JSON(500, http::ErrorBody(store.error().message));
    return;
  }
  core::OrderedJson list = core::OrderedJson::array();
  for (const database::databaseConfig& d : store->Databases) list.push_back(database::ToJSON(d));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["databases"] = std::move(list);
  c.JSON(200, reply);
}

void handleEntityPropertiesGet(http::Context& c) {
  auto model = database::loadEntityPropertyModel(c.req.Param("type"), c.req.Param("id"));
  if (!model) {
    c.JSON(404, http::ErrorBody(model.error().message));
    return;
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["properties"] = database::ToJSON(*model);
  c.JSON(200, reply);
}

}  // namespace tarnwick::api
