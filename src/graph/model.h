// The records every graph reply carries: nodes, edges, the view's scope, the summary and
// the stored node positions, with the node id forms and node and edge types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::graph {

struct Node {
  std::string ID;
  std::string Type;
  std::string Title;  // always written
  std::string DocumentID;
  std::string BlockID;
  std::string PDFID;
  int64_t Page = 0;
  std::string MindmapID;
  std::string Path;
  double Weight = 0;
  int64_t LinkCount = 0;
  int64_t BacklinkCount = 0;
  int64_t ChildCount = 0;
  bool HasChildren = false;
  std::optional<double> X;
  std::optional<double> Y;
  int64_t CreatedAt = 0;  // Unix milliseconds
  int64_t UpdatedAt = 0;
  core::Json Metadata;  // an object, or null
};

struct Edge {
  std::string ID;  // type ":" source "->" target
  std::string Source;
  std::string Target;
  std::string Type;
  double Weight = 0;
  bool Directed = false;
  core::Json Metadata;  // an object, or null
};

struct Scope {
  std::string Type;  // "global", "document", "block", "mindmap", "pdf" or "neighbors"
  std::string DocumentID;
  std::string BlockID;
  int64_t Depth = 0;
  std::string MindmapID;
  std::string PDFID;
};

struct Summary {
  int64_t NodeCount = 0;
  int64_t EdgeCount = 0;
  double MaxEdgeWeight = 0;
  bool HasLayoutCache = false;
  int64_t IndexedAt = 0;  // Unix milliseconds
};

struct GraphPosition {
  std::string NodeID;
  std::string ScopeType;
  std::string ScopeID;
  double X = 0;
  double Y = 0;
  bool Fixed = false;
  int64_t UpdatedAt = 0;  // Unix milliseconds
};

struct Response {
  bool OK = true;
  graph::Scope Scope;
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
  std::vector<GraphPosition> Positions;
  graph::Summary Summary;
};

core::OrderedJson ToJSON(const Node& n);
core::OrderedJson ToJSON(const Edge& e);
core::OrderedJson ToJSON(const Scope& s);
core::OrderedJson ToJSON(const Summary& s);
core::OrderedJson ToJSON(const GraphPosition& p);
core::OrderedJson ToJSON(const Response& r);

// Read strictly, keys in any letter case (an exact match first).
core::Result<GraphPosition> PositionFromJSON(const core::Json& j);
core::Result<Scope> ScopeFromJSON(const core::Json& j);

}  // namespace tarnwick::graph
