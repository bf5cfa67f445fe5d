// The graph of one request under construction: nodes keyed by id and edges keyed by id,
// merged as they are added, cut to a node's neighbourhood, and turned into the reply.
// A builder belongs to one request and is never shared.
//
// Every id the builder meets (of a node, an edge's end or an edge type) is numbered once,
// so nodes and edges sit in flat arrays found through those numbers: an edge is merged,
// walked and cut without building or hashing its id text, which the reply alone needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model.h"

namespace tarnwick::graph {

class graphBuilder {
 public:
  explicit graphBuilder(Scope scope) : scope_(std::move(scope)) {}
  // Its id numbers point into its own map: moved, never copied.
  graphBuilder(graphBuilder&&) noexcept = default;
  graphBuilder& operator=(graphBuilder&&) noexcept = default;
  graphBuilder(const graphBuilder&) = delete;
  graphBuilder& operator=(const graphBuilder&) = delete;

  using Ref = uint32_t;  // the number of an id
  static constexpr Ref kNone = UINT32_MAX;

  // Merges with a node of the same id: the larger weight and child count, summed link
  // counts, children if either has them, and a title filled in or replacing a generated
  // folder title; everything else stays the first node's. Returns the number of its id
  // (kNone for a node without one).
  Ref addNode(Node&& node);
  Ref addNode(const Node& node) { return addNode(Node(node)); }
  // Adds to an edge of the same id (the weights sum); drops edges with an empty or equal
  // end, and edges from a PDF to a document or folder.
  void addEdge(std::string_view source, std::string_view target, std::string_view type, bool directed,
               core::Json metadata, double weight);
  // The same with ids already numbered (by addNode or intern), for a caller that adds many
  // edges between the same ids.
  void addEdge(Ref source, Ref target, Ref type, bool directed, core::Json metadata, double weight);
  // The number of an id, given one when it has none.
  Ref intern(std::string_view id);
  void merge(const graphBuilder& other);
  // The part of this graph within `depth` edges of the root, in both directions; the
  // second takes its nodes and edges out of this builder instead of copying them.
  graphBuilder neighborhood(std::string_view root, int depth) const&;
  graphBuilder neighborhood(std::string_view root, int depth) &&;
  // The graph as its reply shows it, kept as a builder: each node that has one of the
  // positions takes it (a later one for a node replacing an earlier), and the edges whose
  // ends are not both nodes are gone.
  void answerWith(const std::vector<GraphPosition>& positions);
  // The reply: nodes by type then title, edges between present nodes by weight (largest
  // first) then id, the positions as given, and the summary. The second moves the nodes
  // and edges into it.
  Response response(const std::vector<GraphPosition>& positions) const&;
  Response response(const std::vector<GraphPosition>& positions) &&;
  // The same reply as its JSON text, the bytes EncodeJSON(ToJSON(response(positions)))
  // gives, written straight from the builder's arrays (`indexed_at` is the summary's time).
  std::string responseJSON(const std::vector<GraphPosition>& positions, int64_t indexed_at) const;
  // Room for this many nodes and edges, for a caller that knows about how many it adds.
  void reserve(size_t nodes, size_t edges);

  const Scope& scope() const { return scope_; }
  const Node* node(std::string_view id) const;
  size_t nodeCount() const { return live_nodes_; }
  size_t edgeCount() const { return live_edges_; }

 private:
  static constexpr uint32_t kNoNode = UINT32_MAX;

  struct EdgeKey {
    Ref type, source, target;
    bool operator==(const EdgeKey&) const = default;
  };
  struct EdgeKeyHash {
    size_t operator()(const EdgeKey& k) const {
      uint64_t h = (uint64_t{k.source} << 32 | k.target) * 0x9E3779B97F4A7C15ull;
      return static_cast<size_t>(h ^ (h >> 29) ^ (uint64_t{k.type} * 0xC2B2AE3D27D4EB4Full));
    }
  };
  struct StoredEdge {
    EdgeKey key;
    double weight = 0;
    bool directed = false;
    bool live = true;
    core::Json metadata;
  };

  // The number of an id; kNone for an unknown id.
  Ref find(std::string_view id) const;
  void addEdgeKey(const EdgeKey& key, bool directed, core::Json metadata, double weight);
  std::string_view text(Ref r) const {
    const size_t start = r == 0 ? 0 : name_end_[r - 1];
    return std::string_view(name_bytes_).substr(start, name_end_[r] - start);
  }
  size_t idCount() const { return name_end_.size(); }
  bool isNode(Ref r) const { return r < node_at_.size() && node_at_[r] != kNoNode; }
  // The distance from the root of each id (-1 where it was not reached).
  std::vector<int> reached(std::string_view root, int depth) const;
  // Leaves only the nodes, and the edges between ids, that the walk reached.
  void keepOnly(const std::vector<int>& distance);
  // The reply of a builder, copying its nodes and edges, or moving them when it is not const.
  template <class Self>
  static Response answer(Self& self, const std::vector<GraphPosition>& positions);
  // Sorts edges by weight (largest first), then by id (type ":" source "->" target).
  template <class Edges, class Key, class Weight>
  void sortByWeightAndID(Edges& edges, Key key, Weight weight) const;
  // The reply's order: the live nodes' indexes by type, title and id.
  std::vector<uint32_t> sortedNodes() const;
  // The position of each id number; a later position replaces an earlier one.
  std::vector<const GraphPosition*> positionsByRef(const std::vector<GraphPosition>& positions) const;

  Scope scope_;
  // The ids by number, one after another in one text (name_end_[r] is where id r ends),
  // found through an open-addressing table of their numbers like the edges below.
  std::string name_bytes_;
  std::vector<size_t> name_end_;
  std::vector<Ref> id_slots_;
  size_t idSlot(std::string_view id) const;
  std::vector<uint32_t> node_at_;  // by id number: the index into nodes_, kNoNode when none
  std::vector<Node> nodes_;        // some are dropped (their id's node_at_ is kNoNode)
  std::vector<Ref> node_ref_;      // by index into nodes_
  // The edges by key, open addressing over a power-of-two table of edge indexes (kNoEdge
  // where empty), at most half full: no allocation per edge. Edges are never erased (a cut
  // edge only stops being live), so a lookup ends at the first empty slot.
  static constexpr uint32_t kNoEdge = UINT32_MAX;
  std::vector<uint32_t> edge_slots_;
  // The slot of the edge with this key, or where it would go when there is none.
  size_t edgeSlot(const EdgeKey& key) const;
  std::vector<StoredEdge> edges_;
  size_t live_nodes_ = 0;
  size_t live_edges_ = 0;
};

}  // namespace tarnwick::graph
