/*
 * Loads and saves the node positions of one graph view, identified by a type and an id. A read
 * takes both from the query; a save takes them from the body, either as explicit fields or derived
 * from a scope object by savedView. The save parses the whole body before it stores anything, so
 * bad input gives 400 and a storage failure 500.
 */
#include "api/graph/graph_layout.h"

#include "core/json_fields.h"
#include "core/unicode.h"
#include "graph/positions.h"

namespace tarnwick::api {

namespace {

// The view a save names: its explicit scope type and id, else the one its "scope" shows.
std::pair<std::string, std::string> savedView(const std::string& scope_type, const std::string& scope_id,
                                              const graph::Scope& scope) {
  // An explicit type wins over the scope object, and its id then comes from scope_id alone, even
  // when that is empty.
  const std::string type(core::TrimSpace(scope_type));
  if (!type.empty()) return {type, std::string(core::TrimSpace(scope_id))};
  if (scope.Type == "pdf") return {"pdf", scope.PDFID};
  // A block is identified within its document: document "d1" and block "b2" give the id "d1:b2".
  if (scope.Type == "block") return {"block", scope.DocumentID + ":" + scope.BlockID};
  if (scope.Type == "mindmap") return {"mindmap", scope.MindmapID};
  if (scope.Type == "document") return {"document", scope.DocumentID};
  // A scope of another type, or a body that names no view, falls to the global one, which has no
  // id.
  return {"global", ""};
}

}  // namespace

void handleGraphLayoutGet(http::Context& c) {
  std::string type(core::TrimSpace(c.req.Query("scope")));
  // "scopeType" is read only when "scope" is missing or blank.
  if (type.empty()) type = std::string(core::TrimSpace(c.req.Query("scopeType")));
  auto positions = graph::LoadGraphPositions(type, core::TrimSpace(c.req.Query("scopeId")));
  if (!positions) {
    c.JSON(500, http::ErrorBody(positions.error().message));
    return;
  }
  core::OrderedJson list = core::OrderedJson::array();
  for (const graph::GraphPosition& p : *positions) list.push_back(graph::ToJSON(p));
  c.JSON(200, core::OrderedJson{{"ok", true}, {"positions", std::move(list)}});
}

void handleGraphLayoutSave(http::Context& c) {
  auto body = c.BindJSONObject();
  if (!body) {
    c.JSON(400, http::ErrorBody(body.error().message));
    return;
  }
  std::string scope_type, scope_id;
  graph::Scope scope;
  std::vector<graph::GraphPosition> positions;
  // Collects the parsing steps in one function, so any of them can stop early and all share the
  // single 400 answer below.
  auto read = [&]() -> core::Status {
    if (auto st = core::ReadText(*body, "scopeType", scope_type); !st) return st;
    if (auto st = core::ReadText(*body, "scopeId", scope_id); !st) return st;
    // A null scope or position list is treated like a missing one.
    if (const core::Json* s = core::FindKeyFold(*body, "scope"); s != nullptr && !s->is_null()) {
      auto parsed = graph::ScopeFromJSON(*s);
      if (!parsed) return core::Fail(parsed.error());
      scope = std::move(*parsed);
    }
    if (const core::Json* list = core::FindKeyFold(*body, "positions"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return core::WrongJSONType(*list, "positions", "[]graph.GraphPosition");
      for (const core::Json& e : *list) {
        auto p = graph::PositionFromJSON(e);
        // One bad element rejects the whole save; the positions parsed before it are dropped.
        if (!p) return core::Fail(p.error());
        positions.push_back(std::move(*p));
      }
    }
    return {};
  };
  if (auto st = read(); !st) {
    c.JSON(400, http::ErrorBody(st.error().message));
    return;
  }
  const auto [type, id] = savedView(scope_type, scope_id, scope);
  if (auto st = graph::SaveGraphPositions(type, id, positions); !st) {
    c.JSON(500, http::ErrorBody(st.error().message));
    return;
  }
  c.JSON(200, core::OrderedJson{{"ok", true}, {"saved", positions.size()}});
}

}  // namespace tarnwick::api
