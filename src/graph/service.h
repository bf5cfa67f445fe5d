// The six views of the graph: the whole workspace, one document, the reference
// neighbourhood of one block, one PDF mind map, one PDF, and the neighbourhood of any node
// of the whole-workspace graph. Each call reads the workspace afresh, fills a builder and
// answers it with the view's stored positions. No state: calls run side by side.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "graph/builder.h"
#include "graph/model.h"
#include "graph/repository.h"

namespace tarnwick::graph {

inline constexpr std::string_view kDocumentNotFound = "document not found";
inline constexpr std::string_view kBlockNotFound = "block not found";
inline constexpr std::string_view kMindmapNotFound = "mindmap not found";
inline constexpr std::string_view kPDFNotFound = "pdf not found";

class Service {
 public:
  // Where the workspace is read from: the index's rows (the default), or every document
  // read whole (the reference the index reader is compared with).
  enum class Source { kIndex, kDocuments };
  explicit Service(Source source = Source::kIndex) : source_(source) {}

  Response Global() const;
  core::Result<Response> Document(std::string_view document_id) const;
  core::Result<Response> Block(std::string_view document_id, std::string_view block_id, int64_t depth) const;
  core::Result<Response> Mindmap(std::string_view mindmap_id) const;
  core::Result<Response> PDF(std::string_view resource_id) const;
  Response Neighbors(std::string_view node_id, int64_t depth) const;

  // The same views as the JSON text of their replies, written without building the
  // reply's records (what the routes send).
  std::string GlobalJSON() const;
  core::Result<std::string> DocumentJSON(std::string_view document_id) const;
  core::Result<std::string> BlockJSON(std::string_view document_id, std::string_view block_id, int64_t depth) const;
  core::Result<std::string> MindmapJSON(std::string_view mindmap_id) const;
  core::Result<std::string> PDFJSON(std::string_view resource_id) const;
  std::string NeighborsJSON(std::string_view node_id, int64_t depth) const;

  // A view's graph with the positions its reply carries.
  struct Answer {
    graphBuilder graph;
    std::vector<GraphPosition> positions;
    // A large workspace's picture is freed on a thread of its own while the reply is
    // written; the answer waits for it when it goes.
    std::jthread freeing;
  };

 private:
  Answer global() const;
  core::Result<Answer> document(std::string_view document_id) const;
  core::Result<Answer> block(std::string_view document_id, std::string_view block_id, int64_t depth) const;
  core::Result<Answer> mindmap(std::string_view mindmap_id) const;
  core::Result<Answer> pdf(std::string_view resource_id) const;
  Answer neighbors(std::string_view node_id, int64_t depth) const;

  repository load(RepositoryDetail detail) const;
  // Hands the workspace it was built from to `freeing`, when given, to be freed there.
  graphBuilder globalGraph(std::jthread* freeing = nullptr) const;
  // The catalogues and document infos, for a view that then loads its focus.
  repository outline() const;
  Source source_;
};

// The depth a view walks: clamped to 1 to 3.
int clampDepth(int64_t depth);

}  // namespace tarnwick::graph
