/*
 * Answers the index routes by calling the index or health code and turning the outcome into JSON:
 * 200 with a body, or 500 with the error's message. The health and repair routes share one JSON
 * form, so a client can read both replies the same way. The rebuild route runs just the relation
 * rebuild, which is also the first step of the repair.
 */
#include "api/index/index_routes.h"

#include "api/index/index_health.h"
#include "index/document_queries.h"
#include "index/maintenance_window.h"
#include "index/workspace_rebuild.h"

namespace tarnwick::api {

namespace {

// An empty list is still a success and goes out under its key with status 200.
void replyList(http::Context& c, const char* key, const core::Result<std::vector<std::string>>& list) {
  if (!list) {
    c.JSON(500, http::ErrorBody(list.error().message));
    return;
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body[key] = *list;
  c.JSON(200, body);
}

}  // namespace

void handleIndexTypes(http::Context& c) { replyList(c, "types", index::ListIndexedBlockTypes()); }

void handleIndexTags(http::Context& c) { replyList(c, "tags", index::ListIndexedTagNames()); }

// There is no error branch: an unhealthy index is also answered with 200, and the grade is in the
// body.
void handleIndexHealth(http::Context& c) { c.JSON(200, ToJSON(buildIndexHealth())); }

void handleIndexRebuild(http::Context& c) {
  // Saves made meanwhile wait for none of its batches (maintenance_window.h).
  if (auto st = index::RunWithSavesHeldBack(index::ReindexWorkspaceRelations); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  c.JSON(200, body);
}

void handleIndexRepair(http::Context& c) {
  auto report = repairIndex();
  if (!report) {
    c.JSON(500, http::ErrorBody(report.error().message));
    return;
  }
  c.JSON(200, ToJSON(*report));
}

}  // namespace tarnwick::api
