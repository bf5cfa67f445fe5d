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
  // The part of this graph within `depth` edges of the root, in both directions.
  graphBuilder neighborhood(std::string_view root, int depth) const;
  // The reply: nodes by type then title, edges between present nodes by weight (largest
  // first) then id, the positions as given, and the summary.
  Response response(const std::vector<GraphPosition>& positions) const;

  const Scope& scope() const { return scope_; }
  const Node* node(std::string_view id) const;
  size_t nodeCount() const { return nodes_.size(); }
  size_t edgeCount() const { return edges_.size(); }

 private:
  Scope scope_;
  std::unordered_map<std::string, Node> nodes_;
  std::unordered_map<std::string, Edge> edges_;
};

}  // namespace tarnwick::graph
