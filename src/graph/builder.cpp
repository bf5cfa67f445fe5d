#include "graph/builder.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <type_traits>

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

void graphBuilder::reserve(size_t nodes, size_t edges) {
  nodes_.reserve(nodes);
  edges_.reserve(edges);
}

std::unordered_map<std::string, int> graphBuilder::reached(std::string_view root, int depth) const {
  // Each node's edges, both directions, so the walk costs what it visits.
  std::unordered_map<std::string_view, std::vector<std::string_view>> adjacent;
  adjacent.reserve(nodes_.size());
  for (const auto& [id, e] : edges_) {
    adjacent[e.Source].push_back(e.Target);
    adjacent[e.Target].push_back(e.Source);
  }
  std::unordered_map<std::string, int> distance{{std::string(root), 0}};
  std::deque<std::string_view> queue{distance.begin()->first};
  while (!queue.empty()) {
    const std::string_view id = queue.front();
    queue.pop_front();
    const int d = distance.find(std::string(id))->second;
    if (d >= depth) continue;
    auto it = adjacent.find(id);
    if (it == adjacent.end()) continue;
    for (std::string_view other : it->second) {
      auto [at, fresh] = distance.try_emplace(std::string(other), d + 1);
      if (fresh) queue.emplace_back(at->first);  // keys stay put while the map grows
    }
  }
  return distance;
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) const& {
  graphBuilder out(Scope{.Type = "neighbors", .Depth = depth});
  const auto distance = reached(root, depth);
  for (const auto& [id, d] : distance) {
    if (const Node* n = node(id)) out.addNode(*n);
  }
  for (const auto& [id, e] : edges_) {
    if (distance.contains(e.Source) && distance.contains(e.Target)) {
      out.addEdge(e.Source, e.Target, e.Type, e.Directed, e.Metadata, e.Weight);
    }
  }
  return out;
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) && {
  graphBuilder out(Scope{.Type = "neighbors", .Depth = depth});
  const auto distance = reached(root, depth);
  // Nodes and edges are unique here, so they move over as they are.
  for (const auto& [id, d] : distance) {
    if (auto n = nodes_.extract(id)) out.nodes_.insert(std::move(n));
  }
  for (auto it = edges_.begin(); it != edges_.end();) {
    auto next = std::next(it);
    if (distance.contains(it->second.Source) && distance.contains(it->second.Target)) {
      out.edges_.insert(edges_.extract(it));
    }
    it = next;
  }
  return out;
}

void graphBuilder::answerWith(const std::vector<GraphPosition>& positions) {
  for (const GraphPosition& p : positions) {
    if (auto it = nodes_.find(p.NodeID); it != nodes_.end()) {
      it->second.X = p.X;
      it->second.Y = p.Y;
    }
  }
  std::erase_if(edges_, [&](const auto& e) {
    return !nodes_.contains(e.second.Source) || !nodes_.contains(e.second.Target);
  });
}

template <class Self>
Response graphBuilder::answer(Self& self, const std::vector<GraphPosition>& positions) {
  constexpr bool kMove = !std::is_const_v<Self>;
  auto take = [](auto& v) {
    if constexpr (kMove) {
      return std::move(v);
    } else {
      return v;
    }
  };
  Response r;
  r.Scope = self.scope_;
  std::unordered_map<std::string_view, const GraphPosition*> at;
  for (const GraphPosition& p : positions) at[p.NodeID] = &p;
  // Sorted as pointers, then taken once each in order.
  std::vector<std::conditional_t<kMove, Node*, const Node*>> nodes;
  nodes.reserve(self.nodes_.size());
  for (auto& [id, n] : self.nodes_) nodes.push_back(&n);
  std::ranges::sort(nodes, [](const Node* a, const Node* b) {
    if (a->Type != b->Type) return a->Type < b->Type;
    if (a->Title != b->Title) return a->Title < b->Title;
    return a->ID < b->ID;  // a fixed order where the reply leaves one open
  });
  r.Nodes.reserve(nodes.size());
  for (auto* n : nodes) {
    Node& added = r.Nodes.emplace_back(take(*n));
    if (auto it = at.find(added.ID); it != at.end()) {
      added.X = it->second->X;
      added.Y = it->second->Y;
    }
  }
  std::vector<std::conditional_t<kMove, Edge*, const Edge*>> edges;
  edges.reserve(self.edges_.size());
  for (auto& [id, e] : self.edges_) {
    // The map's keys still name every node, whatever was moved out of its values.
    if (self.nodes_.contains(e.Source) && self.nodes_.contains(e.Target)) {
      edges.push_back(&e);
      r.Summary.MaxEdgeWeight = std::max(r.Summary.MaxEdgeWeight, e.Weight);
    }
  }
  std::ranges::sort(edges, [](const Edge* a, const Edge* b) {
    if (a->Weight != b->Weight) return a->Weight > b->Weight;
    return a->ID < b->ID;
  });
  r.Edges.reserve(edges.size());
  for (auto* e : edges) r.Edges.push_back(take(*e));
  r.Positions = positions;
  r.Summary.NodeCount = static_cast<int64_t>(r.Nodes.size());
  r.Summary.EdgeCount = static_cast<int64_t>(r.Edges.size());
  r.Summary.HasLayoutCache = !positions.empty();
  r.Summary.IndexedAt = core::UnixMillis(core::Now());
  return r;
}

Response graphBuilder::response(const std::vector<GraphPosition>& positions) const& { return answer(*this, positions); }

// The builder is done with: its nodes and edges move into the reply.
Response graphBuilder::response(const std::vector<GraphPosition>& positions) && { return answer(*this, positions); }

}  // namespace tarnwick::graph
