/*
 * Serves the requests that list, create, change and delete mind-map records. The writes share one
 * order: the change itself, then the dirty marks, then the "relation-updated" event, then the
 * reply, so a change that failed is never announced. Deleting goes through the trash and not
 * straight to the index.
 */
#include "api/resources/mindmap_records.h"

#include "api/resources/mindmap_trash.h"
#include "api/resources/pdf_mindmaps.h"
#include "api/resources/pdf_route_binding.h"
#include "api/shell/workspace_events.h"
#include "core/unicode.h"
#include "index/event_bus.h"
#include "index/mindmaps.h"

namespace tarnwick::api {

namespace {

// Marks the map and, when it names one, its PDF. The results are dropped because the change is
// already stored by then, and a failed mark must not turn the reply into an error.
void markRecordDirty(const index::Mindmap& m, const char* reason) {
  (void)index::MarkDatabaseEntityDirty("", m.ID, "mindmap", reason);
  if (!core::TrimSpace(m.ResourceID).empty()) (void)index::MarkDatabaseEntityDirty("", m.ResourceID, "pdf", reason);
}

void respondRecord(http::Context& c, const index::Mindmap& m) {
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["mindmap"] = ToJSON(m);
  c.JSON(200, body);
}

}  // namespace

void handleMindmapList(http::Context& c) {
  // A blank or all-space id counts as none and lists the maps of every PDF.
  const std::string resource_id(core::TrimSpace(c.req.Query("resourceId")));
  auto list = resource_id.empty() ? index::ListAllMindmaps() : index::ListMindmaps(resource_id);
  if (!list) return fail(c, 500, list.error().message);
  core::OrderedJson maps = core::OrderedJson::array();
  for (const index::Mindmap& m : filterMindmapsByPDFState(*list)) maps.push_back(ToJSON(m));
  core::OrderedJson body = core::OrderedJson::object();
  body["ok"] = true;
  body["mindmaps"] = std::move(maps);
  c.JSON(200, body);
}

void handleMindmapCreate(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  index::Mindmap m;
  // The handler returns without a reply of its own and relies on bindText, which is given the
  // context, to have answered. The || stops at the first bad field, so only one answer is written.
  if (!bindText(c, *body, "name", m.Name) || !bindText(c, *body, "resourceId", m.ResourceID) ||
      !bindText(c, *body, "layerId", m.LayerID)) {
    return;
  }
  auto created = index::CreateMindmap(std::move(m));
  if (!created) return fail(c, 500, created.error().message);
  markRecordDirty(*created, "mindmap-create");
  publish("relation-updated", created->ResourceID);
  respondRecord(c, *created);
}

void handleMindmapUpdate(http::Context& c) {
  const std::string id = c.req.Param("id");
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  // Unset means "leave as it is": an absent key and a null both end up here, while an empty name
  // or a count of 0 is passed on as a value.
  std::optional<std::string> name;
  std::optional<int64_t> node_count;
  if (auto it = body->find("name"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return fail(c, 400, "name must be a string");
    name = it->get<std::string>();
  }
  if (auto it = body->find("nodeCount"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(c, 400, "nodeCount must be an integer");
    // A count beyond the 64-bit range is no count at all.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return fail(c, 400, "nodeCount is out of range");
    }
    node_count = it->get<int64_t>();
  }
  auto updated = index::UpdateMindmap(id, name, node_count);
  if (!updated) return fail(c, 500, updated.error().message);
  markRecordDirty(*updated, "mindmap-update");
  publish("relation-updated", updated->ResourceID);
  respondRecord(c, *updated);
}

void handleMindmapDelete(http::Context& c) {
  const std::string id = c.req.Param("id");
  // Looked up before the trashing, since the record is gone afterwards and the dirty mark needs
  // its PDF. A failure here is not reported: trashMindmap looks the id up again, and its error is
  // the one answered.
  auto found = index::findEntityPDFMindmap(id);
  if (auto st = trashMindmap(id); !st) return fail(c, 500, st.error().message);
  index::Mindmap gone;
  gone.ID = id;
  // Without a record the PDF id stays empty, and only the map gets marked.
  if (found) gone.ResourceID = found->ResourceID;
  markRecordDirty(gone, "mindmap-delete");
  // The deleted map's own id, unlike the other record routes, which name the PDF.
  publish("relation-updated", id);
  c.JSON(200, core::OrderedJson{{"ok", true}});
}

}  // namespace tarnwick::api
