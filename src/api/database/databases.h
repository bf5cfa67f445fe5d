// The database routes: the definitions, their snapshots (definition, records and index
// status together), rebuilds, exports, and the entity-property and record routes.
#pragma once

#include <optional>

#include "database/edit_failure.h"
#include "database/records.h"
#include "http/context.h"
#include "http/router.h"

namespace tarnwick::api {

// Shared by the route files: the definition of the path's ":id", or none after a 404 with
// its failure; and the status a failed edit answers.
std::optional<database::databaseConfig> databaseDefinitionOr404(http::Context& c);
int databaseEditFailureStatus(database::databaseFailureKind kind);

// The sixteen routes of the databases under "/api", in their order.
void registerDatabaseRoutes(http::RouteGroup& api);

// GET /api/databases: {"ok": true, "databases": [...]}; 500 when the definitions cannot be read.
void handleDatabaseList(http::Context& c);
// GET /api/databases/:id: the snapshot; 404 for any failure.
void handleDatabaseGet(http::Context& c);
// PATCH /api/databases/:id {"database"}: saves the definition, answers its snapshot; 400
// for a body without a definition, 500 when the schema sync, the save or the snapshot fails.
void handleDatabaseUpdate(http::Context& c);
// GET /api/databases/:id/index-status: {"ok": true, "indexStatus"}; 404 for an unknown id.
void handleDatabaseIndexStatus(http::Context& c);
// POST /api/databases/:id/fields/:fieldId/hide?viewId=: the snapshot after the save.
void handleDatabaseHideField(http::Context& c);
// DELETE /api/databases/:id/fields/:fieldId?deleteEntityValues=&confirm=: the snapshot.
void handleDatabaseDeleteField(http::Context& c);
// POST /api/databases/:id/rescan: starts a rebuild, answers the snapshot.
void handleDatabaseRescan(http::Context& c);
// POST /api/databases/:id/reindex: starts a rebuild, answers 202 with the status.
void handleDatabaseReindex(http::Context& c);
// POST /api/databases/:id/export {"format", "fields"}: {"ok", "content", "mime", "filename"}.
void handleDatabaseExport(http::Context& c);

// GET /api/entities/:type/:id/properties: {"ok": true, "properties": model}; 404 with the
// failure's text when the entity cannot be read or its type is unknown.
void handleEntityPropertiesGet(http::Context& c);
// PATCH /api/entities/:type/:id/properties {"baseRevision", "operationId", "userProps" or
// "values"}: the patched entity's model; 400 "baseRevision is required" without a base, 409
// {"conflict": true, "currentRevision"} for a stale one, 400 for any other failure. An empty
// patch writes nothing and answers as GET.
void handleEntityPropertiesPatch(http::Context& c);

// The record routes (records.cpp): {"ok": true, "record"} unless said otherwise.
// POST /api/databases/:id/records {"title", "notebook", "values"}: a new note.
void handleDatabaseCreateRecord(http::Context& c);
// PATCH /api/databases/:id/records/:recordId {"values", "baseRevision", "operationId",
// "manualOrder", "viewId"}.
void handleDatabasePatchRecord(http::Context& c);
// POST /api/databases/:id/records/:recordId/duplicate: a copy of a note record.
void handleDatabaseDuplicateRecord(http::Context& c);
// DELETE /api/databases/:id/records/:recordId: the note to the trash; {"ok": true}.
void handleDatabaseDeleteRecord(http::Context& c);
// GET /api/databases/:id/records/:recordId/debug: {"ok", "sources", "raw", "filePath"}.
void handleDatabaseRecordDebug(http::Context& c);

}  // namespace tarnwick::api
