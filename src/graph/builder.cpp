#include "graph/builder.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

#include "core/time_format.h"
#include "graph/block_text.h"

namespace tarnwick::graph {

graphBuilder::Ref graphBuilder::intern(std::string_view id) {
  if (auto it = ids_.find(id); it != ids_.end()) return it->second;
  const Ref r = static_cast<Ref>(names_.size());
  auto it = ids_.emplace(std::string(id), r).first;
  names_.push_back(&it->first);
  node_at_.push_back(kNoNode);
  return r;
}

graphBuilder::Ref graphBuilder::find(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? kNone : it->second;
}

void graphBuilder::addNode(Node node) {
  if (node.ID.empty()) return;
  if (node.Weight <= 0) node.Weight = 1;
  const Ref r = intern(node.ID);
  if (node_at_[r] == kNoNode) {
    node_at_[r] = static_cast<uint32_t>(nodes_.size());
    node_ref_.push_back(r);
    nodes_.push_back(std::move(node));
    ++live_nodes_;
    return;
  }
  Node& stored = nodes_[node_at_[r]];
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
  const EdgeKey key{intern(type), intern(source), intern(target)};
  auto [it, fresh] = edge_at_.try_emplace(key, static_cast<uint32_t>(edges_.size()));
  if (!fresh) {
    StoredEdge& e = edges_[it->second];
    if (e.live) {
      e.weight += weight;
      return;
    }
    // Cut away before: it comes back as a new edge.
    e = StoredEdge{key, weight, directed, true, std::move(metadata)};
    ++live_edges_;
    return;
  }
  edges_.push_back(StoredEdge{key, weight, directed, true, std::move(metadata)});
  ++live_edges_;
}

void graphBuilder::merge(const graphBuilder& other) {
  for (size_t i = 0; i < other.nodes_.size(); ++i) {
    if (other.node_at_[other.node_ref_[i]] == i) addNode(other.nodes_[i]);
  }
  for (const StoredEdge& e : other.edges_) {
    if (!e.live) continue;
    addEdge(other.text(e.key.source), other.text(e.key.target), other.text(e.key.type), e.directed, e.metadata,
            e.weight);
  }
}

const Node* graphBuilder::node(std::string_view id) const {
  const Ref r = find(id);
  return r != kNone && isNode(r) ? &nodes_[node_at_[r]] : nullptr;
}

void graphBuilder::reserve(size_t nodes, size_t edges) {
  ids_.reserve(nodes + 16);
  names_.reserve(nodes + 16);
  node_at_.reserve(nodes + 16);
  nodes_.reserve(nodes);
  node_ref_.reserve(nodes);
  edge_at_.reserve(edges);
  edges_.reserve(edges);
}

std::vector<int> graphBuilder::reached(std::string_view root, int depth) const {
  std::vector<int> distance(names_.size(), -1);
  const Ref start = find(root);
  if (start == kNone) return distance;
  // Each id's edges, both directions, as one flat list, so the walk costs what it visits.
  std::vector<uint32_t> begin(names_.size() + 1, 0);
  for (const StoredEdge& e : edges_) {
    if (!e.live) continue;
    ++begin[e.key.source + 1];
    ++begin[e.key.target + 1];
  }
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<Ref> other(begin.back());
  std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
  for (const StoredEdge& e : edges_) {
    if (!e.live) continue;
    other[fill[e.key.source]++] = e.key.target;
    other[fill[e.key.target]++] = e.key.source;
  }
  std::vector<Ref> queue{start};
  distance[start] = 0;
  for (size_t at = 0; at < queue.size(); ++at) {
    const Ref id = queue[at];
    const int d = distance[id];
    if (d >= depth) continue;
    for (uint32_t k = begin[id]; k < begin[id + 1]; ++k) {
      if (distance[other[k]] >= 0) continue;
      distance[other[k]] = d + 1;
      queue.push_back(other[k]);
    }
  }
  return distance;
}

void graphBuilder::keepOnly(const std::vector<int>& distance) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Ref r = node_ref_[i];
    if (node_at_[r] == i && distance[r] < 0) {
      node_at_[r] = kNoNode;
      --live_nodes_;
    }
  }
  for (StoredEdge& e : edges_) {
    if (e.live && (distance[e.key.source] < 0 || distance[e.key.target] < 0)) {
      e.live = false;
      --live_edges_;
    }
  }
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) const& {
  graphBuilder out(Scope{.Type = "neighbors", .Depth = depth});
  const std::vector<int> distance = reached(root, depth);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Ref r = node_ref_[i];
    if (node_at_[r] == i && distance[r] >= 0) out.addNode(nodes_[i]);
  }
  for (const StoredEdge& e : edges_) {
    if (e.live && distance[e.key.source] >= 0 && distance[e.key.target] >= 0) {
      out.addEdge(text(e.key.source), text(e.key.target), text(e.key.type), e.directed, e.metadata, e.weight);
    }
  }
  return out;
}

graphBuilder graphBuilder::neighborhood(std::string_view root, int depth) && {
  const std::vector<int> distance = reached(root, depth);
  // Nodes and edges are unique here, so the graph stays as it is, less what is not reached.
  graphBuilder out(std::move(*this));
  out.scope_ = Scope{.Type = "neighbors", .Depth = depth};
  out.keepOnly(distance);
  return out;
}

void graphBuilder::answerWith(const std::vector<GraphPosition>& positions) {
  for (const GraphPosition& p : positions) {
    if (const Ref r = find(p.NodeID); r != kNone && isNode(r)) {
      Node& n = nodes_[node_at_[r]];
      n.X = p.X;
      n.Y = p.Y;
    }
  }
  for (StoredEdge& e : edges_) {
    if (e.live && (!isNode(e.key.source) || !isNode(e.key.target))) {
      e.live = false;
      --live_edges_;
    }
  }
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
  // The position of each id number; a later position replaces an earlier one.
  std::vector<const GraphPosition*> at(self.names_.size(), nullptr);
  for (const GraphPosition& p : positions) {
    if (const Ref id = self.find(p.NodeID); id != kNone) at[id] = &p;
  }
  // Sorted as indexes, then taken once each in order.
  std::vector<uint32_t> nodes;
  nodes.reserve(self.live_nodes_);
  for (uint32_t i = 0; i < self.nodes_.size(); ++i) {
    if (self.node_at_[self.node_ref_[i]] == i) nodes.push_back(i);
  }
  std::ranges::sort(nodes, [&](uint32_t x, uint32_t y) {
    const Node& a = self.nodes_[x];
    const Node& b = self.nodes_[y];
    if (const int c = a.Type.compare(b.Type); c != 0) return c < 0;
    if (const int c = a.Title.compare(b.Title); c != 0) return c < 0;
    return a.ID < b.ID;  // a fixed order where the reply leaves one open
  });
  r.Nodes.reserve(nodes.size());
  for (uint32_t i : nodes) {
    const Ref id = self.node_ref_[i];
    Node& added = r.Nodes.emplace_back(take(self.nodes_[i]));
    if (const GraphPosition* p = at[id]) {
      added.X = p->X;
      added.Y = p->Y;
    }
  }
  std::vector<Edge> edges;
  edges.reserve(self.live_edges_);
  for (auto& e : self.edges_) {
    if (!e.live || !self.isNode(e.key.source) || !self.isNode(e.key.target)) continue;
    Edge& out = edges.emplace_back();
    const std::string& type = self.text(e.key.type);
    const std::string& source = self.text(e.key.source);
    const std::string& target = self.text(e.key.target);
    out.ID.reserve(type.size() + source.size() + target.size() + 3);
    out.ID.append(type).append(":").append(source).append("->").append(target);
    out.Source = source;
    out.Target = target;
    out.Type = type;
    out.Weight = e.weight;
    out.Directed = e.directed;
    out.Metadata = take(e.metadata);
    r.Summary.MaxEdgeWeight = std::max(r.Summary.MaxEdgeWeight, e.weight);
  }
  std::vector<uint32_t> order(edges.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](uint32_t x, uint32_t y) {
    if (edges[x].Weight != edges[y].Weight) return edges[x].Weight > edges[y].Weight;
    return edges[x].ID < edges[y].ID;
  });
  r.Edges.reserve(edges.size());
  for (uint32_t i : order) r.Edges.push_back(std::move(edges[i]));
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
