/*
 * Turns the current state of the index build into JSON, both for the status route and for handlers
 * that mention the index only while it is not ready. Both paths use one conversion, so the object
 * has the same form everywhere.
 */
#include "api/index/index_status.h"

#include "index/workspace_rebuild.h"

namespace tarnwick::api {

namespace {

core::OrderedJson statusJSON(const index::IndexBuildStatus& st) {
  core::OrderedJson j = core::OrderedJson::object();
  using State = index::IndexBuildStatus::State;
  // Any state other than building or failed reads as "ready", so a newly added state needs its own
  // case here.
  j["state"] = st.state == State::kBuilding ? "building" : st.state == State::kFailed ? "failed" : "ready";
  j["indexed"] = static_cast<int64_t>(st.indexed);
  j["total"] = static_cast<int64_t>(st.total);
  if (!st.error.empty()) j["error"] = st.error;
  return j;
}

}  // namespace

core::OrderedJson indexStatusJSON() { return statusJSON(index::CurrentIndexBuildStatus()); }

std::optional<core::OrderedJson> indexStatusUnlessReady() {
  // One snapshot serves both the test and the JSON; a second read could find the build finished
  // and return "ready" where nothing is promised.
  const index::IndexBuildStatus st = index::CurrentIndexBuildStatus();
  if (st.state == index::IndexBuildStatus::State::kReady) return std::nullopt;
  return statusJSON(st);
}

void handleIndexStatus(http::Context& c) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["index"] = indexStatusJSON();
  c.JSON(200, body);
}

}  // namespace tarnwick::api
