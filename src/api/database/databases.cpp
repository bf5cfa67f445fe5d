#include "api/database/databases.h"

#include <fmt/format.h>

#include "core/unicode.h"

#include "database/definitions_store.h"
#include "database/entity_patch.h"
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

namespace {

void replyProperties(http::Context& c, const database::entityPropertyModel& model) {
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["properties"] = database::ToJSON(model);
  c.JSON(200, reply);
}

}  // namespace

void handleEntityPropertiesGet(http::Context& c) {
  auto model = database::loadEntityPropertyModel(c.req.Param("type"), c.req.Param("id"));
  if (!model) {
    c.JSON(404, http::ErrorBody(model.error().message));
    return;
  }
  replyProperties(c, *model);
}

void handleEntityPropertiesPatch(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  auto operation_id = http::StringField(*body, "operationId");
  if (!operation_id) {
    c.JSON(400, http::ErrorBody(operation_id.error().message));
    return;
  }
  for (const char* key : {"userProps", "values"}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_null() && !it->is_object()) {
      c.JSON(400, http::ErrorBody(fmt::format("json: field \"{}\" must be an object", key)));
      return;
    }
  }
  auto base = body->find("baseRevision");
  if (base == body->end() || base->is_null()) {
    c.JSON(400, http::ErrorBody("baseRevision is required"));
    return;
  }
  auto user_props = body->find("userProps");
  core::Json patch = user_props != body->end() && !user_props->is_null() ? *user_props : body->value("values", core::Json());
  if (patch.is_object()) {
    const std::string op(core::TrimSpace(*operation_id));
    if (!op.empty()) patch["operationId"] = op;
  }
  if (!patch.is_object() || patch.empty()) {
    handleEntityPropertiesGet(c);
    return;
  }
  auto model = database::patchEntityUserProperties(c.ctx, c.req.Param("type"), c.req.Param("id"), *base, patch);
  if (!model) {
    if (auto current = database::entityRevisionConflictRevision(model.error())) {
      core::OrderedJson reply = core::OrderedJson::object();
      reply["ok"] = false;
      reply["conflict"] = true;
      reply["currentRevision"] = *current;
      reply["error"] = "entity revision conflict";
      c.JSON(409, reply);
      return;
    }
    c.JSON(400, http::ErrorBody(model.error().message));
    return;
  }
  replyProperties(c, *model);
}

}  // namespace tarnwick::api
