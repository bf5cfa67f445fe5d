/*
 * Serves the relation queries as JSON lists. Each handler reads its trimmed parameters, runs its
 * query only when the required one is present, and leaves the choice between 400, 500 and 200 to
 * one shared template. The handlers differ in the query, the key of the list and the row
 * converter.
 */
#include "api/index/relations.h"

#include "core/unicode.h"
#include "index/relation_queries.h"

namespace tarnwick::api {

namespace {

// A value of whitespace alone comes out empty and so counts as missing.
std::string param(http::Context& c, std::string_view name) {
  return std::string(core::TrimSpace(c.req.Query(name)));
}

// "sourceDocId", else "docId".
std::string relationSourceDocID(http::Context& c) {
  // With both given, "sourceDocId" wins; a blank one falls through, so a blank "sourceDocId" with
  // "docId" d1 gives d1.
  std::string id = param(c, "sourceDocId");
  return id.empty() ? param(c, "docId") : id;
}

// 400 for the missing required parameter (the queries check it after the database), 500
// for a failed query.
template <class T, class ToJSON>
void reply(http::Context& c, bool has_required, const char* required_text,
           const core::Result<std::vector<T>>& rows, const char* key, ToJSON to_json) {
  // Must come before the look at the rows: without the parameter, the handlers pass a default-made
  // result that holds no query's answer.
  if (!has_required) {
    c.JSON(400, http::ErrorBody(required_text));
    return;
  }
  if (!rows) {
    c.JSON(500, http::ErrorBody(rows.error().message));
    return;
  }
  // Made an array up front, so that no rows give an empty list and not null.
  core::OrderedJson list = core::OrderedJson::array();
  for (const T& r : *rows) list.push_back(to_json(r));
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body[key] = std::move(list);
  c.JSON(200, body);
}

}  // namespace

void handleRelationsList(http::Context& c) {
  const std::string id = relationSourceDocID(c);
  // Arguments are evaluated before the call, so the conditional is what keeps the query from
  // running with an empty id.
  reply(c, !id.empty(), "sourceDocId is required",
        id.empty() ? core::Result<std::vector<index::RelationRecord>>{} : index::ListRelationsBySourceDoc(id),
        "relations", index::RelationRecordToJSON);
}

void handleRelationsBySource(http::Context& c) {
  const std::string type = param(c, "sourceType");
  // Only the type is required; "sourceId" and "relationType" go to the query as they are, empty
  // when left out.
  reply(c, !type.empty(), "sourceType is required",
        type.empty() ? core::Result<std::vector<index::RelationRecord>>{}
                     : index::ListRelationsBySource(type, param(c, "sourceId"), param(c, "relationType")),
        "relations", index::RelationRecordToJSON);
}

void handleRelationsByTarget(http::Context& c) {
  const std::string type = param(c, "targetType");
  reply(c, !type.empty(), "targetType is required",
        type.empty() ? core::Result<std::vector<index::RelationRecord>>{}
                     : index::ListRelationsByTarget(type, param(c, "targetId"), param(c, "relationType")),
        "relations", index::RelationRecordToJSON);
}

void handleRelationsStatus(http::Context& c) {
  const std::string id = relationSourceDocID(c);
  // The rows here are statuses, not relations, so the template is instantiated for a second row
  // type with its own converter and key.
  reply(c, !id.empty(), "sourceDocId is required",
        id.empty() ? core::Result<std::vector<index::RelationStatus>>{}
                   : index::ListRelationStatusesBySourceDoc(id),
        "statuses", index::RelationStatusToJSON);
}

}  // namespace tarnwick::api
