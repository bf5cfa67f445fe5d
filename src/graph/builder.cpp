#include "graph/builder.h"

#include <algorithm>
#include <deque>

#include "core/time_format.h"
#include "graph/block_text.h"

namespace tarnwick::graph {

void graphBuilder::addNode(Node node) {
  if (node.ID.empty()) return;
  if (node.Weight <= 0) node.Weight = 1;
  auto [it, inserted] = nodes_.try_emplace(node.ID, node);
  if (inserted) return;
  Node& stored = it->second;
  stored.Weight = std::max(stored.Weight, node.Weight);
  stored.LinkCount += node.LinkCount;
  stored.BacklinkCount += node.BacklinkCount;
  stored.ChildCount = std::max(stored.ChildCount, node.ChildCount);
  stored.HasChildren = stored.HasChildren || node.HasChildren;
  const bool incoming_generated = !node.Title.empty() && isGeneratedFolderTitle(node.Title);
  if (stored.Title.empty() || (isGeneratedFolderTitle(stored.Title) && !incoming_generated && !node.Title.empty())) {
    if (!node.Title.empty()) stored.Title = std::move(node.Title);
  }
}

void graphBuilder::addEdge(std::string_view source, std::string_view target, std::string_view type, bool directed,
                           core::Json metadata, double weight) {
  if (source.empty() || target.empty() || source == target) return;
  if (source.starts_with("pdf:") && (target.starts_with("document:") || target.starts_with("folder:"))) return;
  if (weight <= 0) weight = 1;
  std::string id;
  id.reserve(type.size() + source.size() + target.size() + 3);
  id.append(type).append(":").append(source).append("->").append(target);
  auto it = edges_.find(id);
  if (it != edges_.end()) {
    it->second.Weight += weight;
    return;
  }
  Edge e;
  e.ID = id;
  e.Source = std::string(source);
  e.Target = std::string(target);
  e.Type = std::string(type);
  e.Weight = weight;
  e.Directed = directed;
  e.Metadata = std::move(metadata);
  edges_.emplace(std::move(id), std::move(e));
}

void graphBuilder::merge(const graphBuilder& other) {
  for (const auto& [id, n] : other.nodes_) addNode(n);
  for (const auto& [id, e] : other.edges_) addEdge(e.Source, e.Target, e.Type, e.Directed, e.Metadata, e.Weight);
}

const Node* graphBuilder::node(std::string_view id) const {
  auto it = nodes_.find(std::string(id));
  return it == nodes_.end() ? nullptr : &it->second;
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) const {
  graphBuilder out(Scope{.Type = "neighbors", .Depth = depth});
  // Each node's edges, both directions, so the walk costs what it visits.
  std::unordered_map<std::string_view, std::vector<std::string_view>> adjacent;
  for (const auto& [id, e] : edges_) {
    adjacent[e.Source].push_back(e.Target);
    adjacent[e.Target].push_back(e.Source);
  }
  std::unordered_map<std::string, int> distance{{std::string(root), 0}};
  std::deque<std::string> queue{std::string(root)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (const Node* n = node(id)) out.addNode(*n);
    const int d = distance[id];
    if (d >= depth) continue;
    auto it = adjacent.find(id);
    if (it == adjacent.end()) continue;
    for (std::string_view other : it->second) {
      auto [at, fresh] = distance.try_emplace(std::string(other), d + 1);
      if (fresh) queue.emplace_back(other);
    }
  }
  for (const auto& [id, e] : edges_) {
    if (distance.contains(e.Source) && distance.contains(e.Target)) {
      out.addEdge(e.Source, e.Target, e.Type, e.Directed, e.Metadata, e.Weight);
    }
  }
  return out;
}

Response graphBuilder::response(const std::vector<GraphPosition>& positions) const {
  Response r;
  r.Scope = scope_;
  std::unordered_map<std::string_view, const GraphPosition*> at;
  for (const GraphPosition& p : positions) at[p.NodeID] = &p;
  r.Nodes.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) {
    Node copy = n;
    if (auto it = at.find(id); it != at.end()) {
      copy.X = it->second->X;
      copy.Y = it->second->Y;
    }
    r.Nodes.push_back(std::move(copy));
  }
  std::sort(r.Nodes.begin(), r.Nodes.end(), [](const Node& a, const Node& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    if (a.Title != b.Title) return a.Title < b.Title;
    return a.ID < b.ID;  // a fixed order where the reply leaves one open
  });
  for (const auto& [id, e] : edges_) {
    if (nodes_.contains(e.Source) && nodes_.contains(e.Target)) {
      r.Edges.push_back(e);
      r.Summary.MaxEdgeWeight = std::max(r.Summary.MaxEdgeWeight, e.Weight);
    }
  }
  std::sort(r.Edges.begin(), r.Edges.end(), [](const Edge& a, const Edge& b) {
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    return a.ID < b.ID;
  });
  r.Positions = positions;
  r.Summary.NodeCount = static_cast<int64_t>(r.Nodes.size());
  r.Summary.EdgeCount = static_cast<int64_t>(r.Edges.size());
  r.Summary.HasLayoutCache = !positions.empty();
  r.Summary.IndexedAt = core::UnixMillis(core::Now());
  return r;
}

}  // namespace tarnwick::graph
