/*
 * Turns the database and entity-property requests into calls of the database layer and its results
 * into JSON replies. A handler usually loads the definition first, which answers 404 by itself,
 * then reads the body or the query, calls the layer, and hands the result to one of the shared
 * reply helpers. Edits of a definition answer with a freshly built snapshot, so the client gets
 * the state after the save. The handlers keep no state between requests; each must stop as soon as
 * a helper has written a failure reply.
 */
#include "api/database/databases.h"

#include <fmt/format.h>

#include "core/json_fields.h"
#include "core/unicode.h"

#include "database/database_snapshot.h"
#include "database/definition_edits.h"
#include "database/definitions_store.h"
#include "database/entity_patch.h"
#include "database/entity_properties.h"
#include "database/record_export.h"
#include "database/values.h"

namespace tarnwick::api {

namespace {

// Written with each record's stored texts as they are: the same bytes as c.JSON(200,
// ToJSON(snap)) without decoding every row.
void replySnapshot(http::Context& c, const database::databaseSnapshot& snap) {
  c.String(200, "application/json; charset=utf-8", database::EncodeDatabaseSnapshotJSON(snap));
}

// The snapshot of the id, or `status` with its failure.
void replySnapshotOf(http::Context& c, std::string_view id, int status) {
  // The caller picks the failure status, because the same failure means an unknown id when a
  // snapshot is asked for (404) but a server fault right after a successful save (500).
  auto snap = database::buildDatabaseSnapshot(id);
  if (!snap) {
    c.JSON(status, http::ErrorBody(snap.error().message));
    return;
  }
  replySnapshot(c, *snap);
}

// The index status is read at the time of the call, so a handler that starts a rebuild must do
// that first for the reply to follow it.
void replyStatus(http::Context& c, int status, std::string_view id) {
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["indexStatus"] = database::ToJSON(database::currentDatabaseIndexStatus(id));
  c.JSON(status, reply);
}

// A saved definition answers its snapshot; a failed edit its status.
void replyEdited(http::Context& c, const database::databaseEditResult<database::databaseConfig>& edited) {
  if (!edited) {
    c.JSON(databaseEditFailureStatus(edited.error().kind), http::ErrorBody(edited.error().error.message));
    return;
  }
  // Uses the id of the saved definition, as the handlers may have moved their own copy into the
  // edit.
  replySnapshotOf(c, edited->ID, 500);
}

// Letter case does not matter, but "1" or "yes" counts as false.
bool queryTrue(const http::Context& c, std::string_view name) { return core::EqualFold(c.req.Query(name), "true"); }

}  // namespace

// On an empty result the 404 is already written, so the caller must return without another reply.
// Every failure to get the definition gives 404, whatever its cause.
std::optional<database::databaseConfig> databaseDefinitionOr404(http::Context& c) {
  auto config = database::getDatabaseConfig(c.req.Param("id"));
  if (!config) {
    c.JSON(404, http::ErrorBody(config.error().message));
    return std::nullopt;
  }
  return std::move(*config);
}

// The switch has no default, so a compiler can warn when a new kind is left out; the last return
// covers a value outside the enumerators.
int databaseEditFailureStatus(database::databaseFailureKind kind) {
  switch (kind) {
    case database::databaseFailureKind::kBadRequest: return 400;
    case database::databaseFailureKind::kNotFound: return 404;
    case database::databaseFailureKind::kConflict: return 409;
    case database::databaseFailureKind::kInternal: return 500;
  }
  return 500;
}

// The names after the colons are the keys the handlers pass to Param, so renaming one here means
// changing its handlers too, including the record handlers in records.cpp.
void registerDatabaseRoutes(http::RouteGroup& api) {
  api.GET("/entities/:type/:id/properties", handleEntityPropertiesGet);
  api.PATCH("/entities/:type/:id/properties", handleEntityPropertiesPatch);
  api.GET("/databases", handleDatabaseList);
  api.GET("/databases/:id", handleDatabaseGet);
  api.PATCH("/databases/:id", handleDatabaseUpdate);
  api.GET("/databases/:id/index-status", handleDatabaseIndexStatus);
  api.POST("/databases/:id/fields/:fieldId/hide", handleDatabaseHideField);
  api.POST("/databases/:id/records", handleDatabaseCreateRecord);
  api.PATCH("/databases/:id/records/:recordId", handleDatabasePatchRecord);
  api.POST("/databases/:id/records/:recordId/duplicate", handleDatabaseDuplicateRecord);
  api.DELETE("/databases/:id/fields/:fieldId", handleDatabaseDeleteField);
  api.DELETE("/databases/:id/records/:recordId", handleDatabaseDeleteRecord);
  api.GET("/databases/:id/records/:recordId/debug", handleDatabaseRecordDebug);
  api.POST("/databases/:id/rescan", handleDatabaseRescan);
  api.POST("/databases/:id/reindex", handleDatabaseReindex);
  api.POST("/databases/:id/export", handleDatabaseExport);
}

void handleDatabaseGet(http::Context& c) { replySnapshotOf(c, c.req.Param("id"), 404); }

void handleDatabaseUpdate(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  const core::Json* sent = core::FindKeyFold(*body, "database");
  // Without a "database" key a null value is passed on, and the refusal is left to the update,
  // whose failure kind sets the status.
  replyEdited(c, database::updateDatabaseDefinition(c.ctx, c.req.Param("id"), sent ? *sent : core::Json()));
}

void handleDatabaseIndexStatus(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  replyStatus(c, 200, config->ID);
}

void handleDatabaseHideField(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  replyEdited(c, database::hideDatabaseField(std::move(*config), c.req.Query("viewId"), c.req.Param("fieldId")));
}

void handleDatabaseDeleteField(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  // Both flags are only passed on; what a deletion without them does is decided by
  // deleteDatabaseField.
  replyEdited(c, database::deleteDatabaseField(c.ctx, std::move(*config), c.req.Param("fieldId"),
                                               queryTrue(c, "deleteEntityValues"), queryTrue(c, "confirm")));
}

void handleDatabaseRescan(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  // The definition is looked up before this, so an unknown id gets 404 and starts no rebuild.
  database::triggerDatabaseReindex(config->ID);
  replySnapshotOf(c, c.req.Param("id"), 404);
}

void handleDatabaseReindex(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  database::triggerDatabaseReindex(config->ID);
  // 202 tells the client that the rebuild was accepted, not that it has finished.
  replyStatus(c, 202, config->ID);
}

void handleDatabaseExport(http::Context& c) {
  // The snapshot is built before the body is read, so an unknown id answers 404 even when the body
  // is malformed. It supplies the records, the default columns and the file name.
  auto snap = database::buildDatabaseSnapshot(c.req.Param("id"));
  if (!snap) {
    c.JSON(404, http::ErrorBody(snap.error().message));
    return;
  }
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string format;
  std::optional<std::vector<std::string>> fields;
  if (auto st = core::ReadText(*body, "format", format); !st) {
    c.JSON(400, http::ErrorBody(st.error().message));
    return;
  }
  if (auto st = core::ReadTexts(*body, "fields", fields); !st) {
    c.JSON(400, http::ErrorBody(st.error().message));
    return;
  }
  // " CSV " and "csv" mean the same, and a missing or blank format falls back to "csv". An
  // unsupported format is left to the export, whose failure answers 400.
  format = core::TrimLower(format);
  if (format.empty()) format = "csv";
  std::vector<std::string> columns = fields.value_or(std::vector<std::string>{});
  // An absent and an empty "fields" list are treated alike: the visible fields are exported in the
  // order of the definition. A hidden field is exported only when the client names it.
  if (columns.empty()) {
    for (const database::databaseFieldConfig& f : snap->Database.Fields) {
      if (!f.Hidden) columns.push_back(f.ID);
    }
  }
  auto exported = database::exportDatabaseRecords(database::decodeSnapshotRecords(*snap), columns, format, snap->Database);
  if (!exported) {
    c.JSON(400, http::ErrorBody(exported.error().message));
    return;
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["content"] = exported->content;
  reply["mime"] = exported->mime;
  // The extension is added after the name is sanitized, so the clean-up cannot alter it.
  reply["filename"] = database::sanitizeDatabaseFilename(snap->Database.Name) + "." + exported->extension;
  c.JSON(200, reply);
}

void handleDatabaseList(http::Context& c) {
  // No id is involved here, so a failed read is a server error and not a 404.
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

// Also called by the patch handler when there is nothing to write; it reads only the path, so it
// does not matter that the body was already consumed.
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
  // Null counts as absent for both keys; an array, text or number is refused here, before the
  // patch is chosen below.
  for (const char* key : {"userProps", "values"}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_null() && !it->is_object()) {
      c.JSON(400, http::ErrorBody(fmt::format("json: field \"{}\" must be an object", key)));
      return;
    }
  }
  // The base is required before the patch is looked at, so even an empty patch needs one. Its
  // value is not checked here but handed on as sent.
  auto base = body->find("baseRevision");
  if (base == body->end() || base->is_null()) {
    c.JSON(400, http::ErrorBody("baseRevision is required"));
    return;
  }
  auto user_props = body->find("userProps");
  // "userProps" wins whenever it is present and not null: with {"userProps": {}, "values": {"a":
  // 1}} the patch is the empty object and "values" is ignored.
  core::Json patch = user_props != body->end() && !user_props->is_null() ? *user_props : body->value("values", core::Json());
  if (patch.is_object()) {
    // The operation id travels as a key of the patch itself; a blank one is left out.
    const std::string op(core::TrimSpace(*operation_id));
    if (!op.empty()) patch["operationId"] = op;
  }
  if (!patch.is_object() || patch.empty()) {
    handleEntityPropertiesGet(c);
    return;
  }
  auto model = database::patchEntityUserProperties(c.ctx, c.req.Param("type"), c.req.Param("id"), *base, patch);
  if (!model) {
    // Only a revision conflict yields a revision here. It is sent back so that the client can load
    // the current state and try again; other failures fall through to 400.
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
