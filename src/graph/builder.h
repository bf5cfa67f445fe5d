// The graph of one request under construction: nodes keyed by id and edges keyed by id,
// merged as they are added, cut to a node's neighbourhood, and turned into the reply.
// A builder belongs to one request and is never shared.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/model.h"

namespace tarnwick::graph {

class graphBuilder {
 public:
  explicit graphBuilder(Scope scope) : scope_(std::move(scope)) {}

  // Merges with a node of the same id: the larger weight and child count, summed link
  // counts, children if either has them, and a title filled in or replacing a generated
  // folder title; everything else stays the first node's.
  void addNode(Node node);
  // Adds to an edge of the same id (the weights sum); drops edges with an empty or equal
  // end, and edges from a PDF to a document or folder.
  void addEdge(std::string_view source, std::string_view target, std::string_view type, bool directed,
               core::Json metadata, double weight);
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
  // Room for this many nodes and edges, for a caller that knows about how many it adds.
  void reserve(size_t nodes, size_t edges);

  const Scope& scope() const { return scope_; }
  const Node* node(std::string_view id) const;
  size_t nodeCount() const { return nodes_.size(); }
  size_t edgeCount() const { return edges_.size(); }

 private:
  // The ids within `depth` edges of the root, with their distances.
  std::unordered_map<std::string, int> reached(std::string_view root, int depth) const;
  // The reply of a builder, copying its nodes and edges, or moving them when it is not const.
  template <class Self>
  static Response answer(Self& self, const std::vector<GraphPosition>& positions);

  Scope scope_;
  std::unordered_map<std::string, Node> nodes_;
  std::unordered_map<std::string, Edge> edges_;
};

}  // namespace tarnwick::graph
