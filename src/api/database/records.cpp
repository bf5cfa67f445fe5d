// The record routes of a database: create, patch, duplicate, delete and debug.
#include <fmt/format.h>

#include "api/database/databases.h"
#include "api/shell/mojibake_guard.h"
#include "core/json_fields.h"
#include "database/definitions_store.h"
#include "database/entity_properties.h"
#include "database/record_editing.h"
#include "database/values.h"

namespace tarnwick::api {

namespace {

using core::Json;

// A conflict needs its own body, because the client must learn the current revision; other kinds
// go through the shared status table. If the error carries no revision, the reply holds an empty
// text, so the key is present either way.
void replyFailure(http::Context& c, const database::databaseEditFailure& f) {
  using database::databaseFailureKind;
  if (f.kind == databaseFailureKind::kConflict) {
    core::OrderedJson reply = core::OrderedJson::object();
    reply["ok"] = false;
    reply["conflict"] = true;
    reply["currentRevision"] = database::entityRevisionConflictRevision(f.error).value_or("");
    reply["error"] = "entity revision conflict";
    c.JSON(409, reply);
    return;
  }
  c.JSON(databaseEditFailureStatus(f.kind), http::ErrorBody(f.error.message));
}

// The failure must be handled first, since the record exists only in a successful result.
void replyRecord(http::Context& c, const database::databaseEditResult<database::databaseRecord>& r) {
  if (!r) return replyFailure(c, r.error());
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["record"] = database::ToJSON(*r);
  c.JSON(200, reply);
}

// The body's "values": an object, or none when absent or null. False after a 400.
bool readValues(http::Context& c, const Json& body, Json& out) {
  // Set before any return, so a caller that gets true for absent or null values works with an
  // empty object and needs no null check.
  out = Json::object();
  const Json* v = core::FindKeyFold(body, "values");
  if (!v || v->is_null()) return true;
  if (!v->is_object()) {
    c.JSON(400, http::ErrorBody("json: field \"values\" must be an object"));
    return false;
  }
  out = *v;
  return true;
}

// True means the 400 is already written. Chained with ||, the calls stop at the first bad field,
// so one request gets one reply.
bool badField(http::Context& c, const core::Status& st) {
  if (st) return false;
  c.JSON(400, http::ErrorBody(st.error().message));
  return true;
}

// The titles the encoding guard looks at: the values' "title", as text.
std::vector<std::string> valueTitle(const Json& values) {
  if (const Json* t = database::jsonMember(values, "title")) return {database::plainText(*t)};
  return {};
}

}  // namespace

void handleDatabaseCreateRecord(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  std::string title, notebook;
  // Although unused, it is still read, so a value that ReadBool refuses answers 400.
  bool stored = false;  // accepted, not used
  Json values;
  if (badField(c, core::ReadText(*body, "title", title)) || badField(c, core::ReadText(*body, "notebook", notebook)) ||
      badField(c, core::ReadBool(*body, "stored", stored)) || !readValues(c, *body, values)) {
    return;
  }
  // A title can arrive at the top level or inside "values", so both go to the encoding guard
  // before anything is created.
  std::vector<std::string> texts{title};
  for (std::string& t : valueTitle(values)) texts.push_back(std::move(t));
  if (rejectLikelyPowerShellMojibake(c, texts)) return;
  replyRecord(c, database::createDatabaseRecord(c.ctx, *config, title, notebook, values));
}

void handleDatabasePatchRecord(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  database::databaseRecordPatch patch;
  std::optional<std::vector<std::string>> order;
  if (!readValues(c, *body, patch.values) || badField(c, core::ReadTexts(*body, "manualOrder", order)) ||
      badField(c, core::ReadText(*body, "viewId", patch.view_id)) ||
      badField(c, core::ReadText(*body, "operationId", patch.operation_id))) {
    return;
  }
  // An absent "manualOrder" and an empty list both become an empty list, so the patch cannot tell
  // them apart.
  patch.manual_order = order.value_or(std::vector<std::string>{});
  // Kept as raw JSON rather than text, so the null test below can tell a missing base from one
  // that was sent.
  core::ReadRaw(*body, "baseRevision", patch.base_revision);
  if (rejectLikelyPowerShellMojibake(c, valueTitle(patch.values))) return;
  // Only changed values need a base: {"manualOrder": ["r1", "r2"]} passes without one, while
  // {"values": {"title": "x"}} gets 400.
  if (!patch.values.empty() && patch.base_revision.is_null()) {
    c.JSON(400, http::ErrorBody("baseRevision is required"));
    return;
  }
  replyRecord(c, database::patchDatabaseRecord(c.ctx, *config, c.req.Param("recordId"), patch));
}

// Reads no body: the path alone names the record to copy.
void handleDatabaseDuplicateRecord(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  replyRecord(c, database::duplicateDatabaseRecord(c.ctx, *config, c.req.Param("recordId")));
}

void handleDatabaseDeleteRecord(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  auto deleted = database::deleteDatabaseRecord(*config, c.req.Param("recordId"));
  // A failed delete uses the same failure replies as the edits, so its status follows the failure
  // kind.
  if (!deleted) return replyFailure(c, deleted.error());
  c.JSON(200, Json{{"ok", true}});
}

void handleDatabaseRecordDebug(http::Context& c) {
  auto config = databaseDefinitionOr404(c);
  if (!config) return;
  auto debug = database::databaseRecordDebug(*config, c.req.Param("recordId"));
  if (!debug) return replyFailure(c, debug.error());
  // The debug value is sent as the database layer built it; unlike the other record replies, no
  // "ok" is added here.
  c.JSON(200, *debug);
}

}  // namespace tarnwick::api
