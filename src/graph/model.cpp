/*
 * Turns the graph records into ordered JSON and reads positions and scopes back from it. The
 * reply's writer builds its object from the writers of the scope, nodes, edges, positions and
 * summary. Optional fields are left out when empty or zero, while the fields a client counts on,
 * such as weights and link counts, are written even at zero. The two readers check for an object
 * first, then stop at the first field that fails and return its error in place of a record.
 */
#include "graph/model.h"

#include "core/json_fields.h"

namespace tarnwick::graph {

namespace {

using core::OrderedJson;

// Zero stands for "not set": page 0 or a creation time of 0 leaves no key, so this does not suit a
// field where zero carries a meaning.
void putInt(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
// Null metadata and an empty object look the same in the reply: no key at all.
void putMetadata(OrderedJson& j, const core::Json& m) {
  if (m.is_object() && !m.empty()) j["metadata"] = OrderedJson(m);
}

}  // namespace

// Keys appear in the order they are assigned here, so moving a line changes the reply's bytes,
// which graphBuilder::responseJSON promises to match.
OrderedJson ToJSON(const Node& n) {
  OrderedJson j = OrderedJson::object();
  j["id"] = n.ID;
  j["type"] = n.Type;
  j["title"] = n.Title;
  core::PutNonEmpty(j, "documentId", n.DocumentID);
  core::PutNonEmpty(j, "blockId", n.BlockID);
  core::PutNonEmpty(j, "pdfId", n.PDFID);
  putInt(j, "page", n.Page);
  core::PutNonEmpty(j, "mindmapId", n.MindmapID);
  core::PutNonEmpty(j, "path", n.Path);
  j["weight"] = n.Weight;
  j["linkCount"] = n.LinkCount;
  j["backlinkCount"] = n.BacklinkCount;
  putInt(j, "childCount", n.ChildCount);
  if (n.HasChildren) j["hasChildren"] = true;
  // Being optional, a coordinate can be zero and still count: a node placed at 0 gets "x", one
  // without a place gets none.
  if (n.X) j["x"] = *n.X;
  if (n.Y) j["y"] = *n.Y;
  putInt(j, "createdAt", n.CreatedAt);
  putInt(j, "updatedAt", n.UpdatedAt);
  putMetadata(j, n.Metadata);
  return j;
}

OrderedJson ToJSON(const Edge& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.ID;
  j["source"] = e.Source;
  j["target"] = e.Target;
  j["type"] = e.Type;
  j["weight"] = e.Weight;
  j["directed"] = e.Directed;
  putMetadata(j, e.Metadata);
  return j;
}

OrderedJson ToJSON(const Scope& s) {
  OrderedJson j = OrderedJson::object();
  j["type"] = s.Type;
  core::PutNonEmpty(j, "documentId", s.DocumentID);
  core::PutNonEmpty(j, "blockId", s.BlockID);
  putInt(j, "depth", s.Depth);
  core::PutNonEmpty(j, "mindmapId", s.MindmapID);
  core::PutNonEmpty(j, "pdfId", s.PDFID);
  return j;
}

OrderedJson ToJSON(const Summary& s) {
  OrderedJson j = OrderedJson::object();
  j["nodeCount"] = s.NodeCount;
  j["edgeCount"] = s.EdgeCount;
  j["maxEdgeWeight"] = s.MaxEdgeWeight;
  j["hasLayoutCache"] = s.HasLayoutCache;
  j["indexedAt"] = s.IndexedAt;
  return j;
}

OrderedJson ToJSON(const GraphPosition& p) {
  OrderedJson j = OrderedJson::object();
  j["nodeId"] = p.NodeID;
  j["scopeType"] = p.ScopeType;
  core::PutNonEmpty(j, "scopeId", p.ScopeID);
  // Unlike a node's coordinates, these are plain numbers and are written even when 0, since a
  // stored position has both.
  j["x"] = p.X;
  j["y"] = p.Y;
  if (p.Fixed) j["fixed"] = true;
  j["updatedAt"] = p.UpdatedAt;
  return j;
}

OrderedJson ToJSON(const Response& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.OK;
  j["scope"] = ToJSON(r.Scope);
  // Starting from an explicit array makes a graph without nodes give [] and not null; the edges
  // below work the same way.
  OrderedJson nodes = OrderedJson::array();
  for (const Node& n : r.Nodes) nodes.push_back(ToJSON(n));
  j["nodes"] = std::move(nodes);
  OrderedJson edges = OrderedJson::array();
  for (const Edge& e : r.Edges) edges.push_back(ToJSON(e));
  j["edges"] = std::move(edges);
  // In contrast to nodes and edges, an empty list of positions leaves its key out.
  if (!r.Positions.empty()) {
    OrderedJson positions = OrderedJson::array();
    for (const GraphPosition& p : r.Positions) positions.push_back(ToJSON(p));
    j["positions"] = std::move(positions);
  }
  j["summary"] = ToJSON(r.Summary);
  return j;
}

namespace {

std::unexpected<core::Error> notObject(std::string_view what) {
  return core::Fail("json: cannot unmarshal non-object into " + std::string(what), std::string(core::kInvalid));
}

// A missing or null key leaves `out` as the caller set it, so the record's default stands. Whole
// numbers are accepted and widened, but a number inside a string is a type error.
core::Status readNumber(const core::Json& j, std::string_view key, double& out) {
  const core::Json* v = core::FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return core::WrongJSONType(*v, key, "float64");
  out = v->get<double>();
  return {};
}

}  // namespace

core::Result<GraphPosition> PositionFromJSON(const core::Json& j) {
  if (!j.is_object()) return notObject("GraphPosition");
  GraphPosition p;
  // The pointers lead into the local record, so each text lands in its field directly; a failure
  // midway drops the half-filled record with the function's return.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"nodeId", &p.NodeID},
                          {"scopeType", &p.ScopeType},
                          {"scopeId", &p.ScopeID}}) {
    if (auto st = core::ReadText(j, key, *out); !st) return core::Fail(st.error());
  }
  if (auto st = readNumber(j, "x", p.X); !st) return core::Fail(st.error());
  if (auto st = readNumber(j, "y", p.Y); !st) return core::Fail(st.error());
  if (auto st = core::ReadBool(j, "fixed", p.Fixed); !st) return core::Fail(st.error());
  if (auto st = core::ReadInt(j, "updatedAt", p.UpdatedAt); !st) return core::Fail(st.error());
  return p;
}

core::Result<Scope> ScopeFromJSON(const core::Json& j) {
  if (!j.is_object()) return notObject("Scope");
  Scope s;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"type", &s.Type},
                          {"documentId", &s.DocumentID},
                          {"blockId", &s.BlockID},
                          {"mindmapId", &s.MindmapID},
                          {"pdfId", &s.PDFID}}) {
    if (auto st = core::ReadText(j, key, *out); !st) return core::Fail(st.error());
  }
  if (auto st = core::ReadInt(j, "depth", s.Depth); !st) return core::Fail(st.error());
  return s;
}

}  // namespace tarnwick::graph
