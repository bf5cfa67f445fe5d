/*
 * Answers graph queries at several scopes: the whole workspace, one document, block, mind map or
 * PDF, or the surroundings of a node. Each query loads a repository, adds nodes and edges from it
 * to a graphBuilder, and pairs the builder with the view's stored positions in an Answer. The
 * capitalised methods turn that Answer into a Response or a JSON string. Document and PDF queries
 * start from an outline and must call loadFocus before adding nodes, since it fills in the tags
 * and counts they are drawn with.
 */
#include "graph/service.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "graph/builder.h"
#include "graph/nodes.h"
#include "graph/positions.h"
#include "core/time_format.h"
#include "core/unicode.h"

namespace tarnwick::graph {

namespace {

// The stored positions of a view; none when they cannot be loaded.
std::vector<GraphPosition> positionsOf(std::string_view scope_type, std::string_view scope_id) {
  auto p = LoadGraphPositions(scope_type, scope_id);
  return p ? std::move(*p) : std::vector<GraphPosition>();
}

core::Error notFound(std::string_view text) { return core::Error{std::string(text)}; }

void fillGlobal(graphBuilder& g, const repository& repo) {
  SharedNodes shared;
  // A whole load from the index has each document's info at its place in the list.
  const bool placed = repo.orderInfos.size() == repo.docOrder.size();
  for (size_t i = 0; i < repo.docOrder.size(); ++i) {
    const std::string& id = repo.docOrder[i];
    const docInfo* info = placed ? repo.orderInfos[i] : nullptr;
    if (info == nullptr) {
      auto it = repo.docInfos.find(id);
      if (it != repo.docInfos.end()) info = &it->second;
    }
    const docCounts c = info != nullptr ? repo.countsOf(*info) : docCounts{};
    // With 3 links, 1 backlink and 10 blocks the weight is 0.35 * 4 + 1 + 0.08 * 10 = 3.2; with
    // all counts zero it is 1.
    const double weight = 0.35 * static_cast<double>(c.Links + c.Backlinks) + 1 + 0.08 * static_cast<double>(c.Blocks);
    // The info already at hand spares a second lookup, but only for an id that is not empty and
    // has nothing to trim; other ids go through the function that takes the bare id.
    if (placed && !id.empty() && trimSpace(id).size() == id.size()) {
      addDocumentNode(g, repo, *info, "", weight, &shared);
    } else {
      addDocumentFileNode(g, repo, id, "", weight, &shared);
    }
  }
  for (const index::Resource& r : repo.pdfs) {
    // A PDF with 4 references weighs 0.25 * 4 + 1 = 2.
    addPDFFileNode(g, repo, r.ID, 0.25 * static_cast<double>(repo.count(repo.pdfRefCounts, r.ID)) + 1);
  }
  for (const index::Mindmap& m : repo.dbMindmaps) addPDFMindmapToGraph(g, repo, m, &shared);
}

}  // namespace

// Clamping happens in 64 bits, before the narrowing, so a huge depth cannot wrap: -5 and 0 give 1,
// 7 gives 3.
int clampDepth(int64_t depth) { return static_cast<int>(std::clamp<int64_t>(depth, 1, 3)); }

// The detail has no effect on a read from the documents.
repository Service::load(RepositoryDetail detail) const {
  return source_ == Source::kDocuments ? loadRepositoryFromDocuments() : loadRepository(detail);
}

repository Service::outline() const {
  return source_ == Source::kDocuments ? loadRepositoryFromDocuments() : loadRepositoryOutline();
}

// The repository is gone, or being freed on another thread, once this returns, so the graph must
// not keep pointers into it.
graphBuilder Service::globalGraph(std::jthread* freeing) const {
  repository repo = load(RepositoryDetail::kCounts);
  graphBuilder g(Scope{.Type = "global"});
  // About a node for each document and PDF, and three edges for each (folder, tags).
  const size_t items = repo.docOrder.size() + repo.pdfs.size() + repo.dbMindmaps.size();
  g.reserve(items + 64, 3 * items + 64);
  fillGlobal(g, repo);
  // Some ten thousand documents' records and maps take a few milliseconds to free.
  constexpr size_t kFreedAside = 1000;
  // The lambda's parameter takes over the repository and is destroyed on the new thread. This must
  // come after fillGlobal, the last reader. Below the threshold, or with a null freeing, the
  // repository is freed on return instead.
  if (freeing != nullptr && repo.docOrder.size() >= kFreedAside) {
    *freeing = std::jthread([](repository) {}, std::move(repo));
  }
  return g;
}

Service::Answer Service::global() const {
  // A jthread joins when destroyed. Moving it into the Answer lets the reply be built while the
  // freeing runs; the wait comes when the Answer is destroyed.
  std::jthread freeing;
  graphBuilder g = globalGraph(&freeing);
  return Answer{std::move(g), positionsOf("global", ""), std::move(freeing)};
}

namespace {

// What the mind maps beside their PDFs draw: their PDFs, and their cards' note documents.
void focusOnMindmaps(Focus& focus, const repository& repo, const std::vector<const index::Mindmap*>& maps) {
  // Duplicates are kept: two maps of one PDF add its id twice, so loadFocus can be handed repeated
  // ids.
  for (const index::Mindmap* m : maps) {
    focus.pdfs.emplace_back(trimSpace(m->ResourceID));
    for (auto& [doc, title] : mindmapCardNotes(repo, *m)) focus.docs.push_back(std::move(doc));
  }
}

}  // namespace

core::Result<Service::Answer> Service::document(std::string_view document_id) const {
  repository repo = outline();
  const std::string id(document_id);
  loadDocumentInfos(repo, std::span<const std::string>(&id, 1));
  // Only visible documents get an info, so a hidden one is reported as not found too. The at(id)
  // below relies on this check.
  if (!repo.docInfos.contains(id)) return core::Fail(notFound(kDocumentNotFound));
  std::vector<const index::Mindmap*> touching;
  for (const index::Mindmap& m : repo.dbMindmaps) {
    // The touching maps are chosen before loadFocus because their PDFs and note documents decide
    // what it has to read.
    if (pdfMindmapTouchesDocument(repo, id, m)) touching.push_back(&m);
  }
  Focus focus{.docs = {id}};
  focusOnMindmaps(focus, repo, touching);
  loadFocus(repo, focus);
  graphBuilder g(Scope{.Type = "document", .DocumentID = id});
  addDocumentFileNode(g, repo, id, repo.docInfos.at(id).Title, 8);
  for (const index::Mindmap* m : touching) addPDFMindmapToGraph(g, repo, *m);
  return Answer{std::move(g), positionsOf("document", id), {}};
}

core::Result<Service::Answer> Service::block(std::string_view document_id, std::string_view block_id, int64_t depth) const {
  const int d = clampDepth(depth);
  const repository repo = load(RepositoryDetail::kBlocks);
  const std::string root(block_id);
  auto it = repo.blocks.find(root);
  // A block that exists in another document gets the same error as one that does not exist.
  if (it == repo.blocks.end() || it->second.DocumentID != document_id) return core::Fail(notFound(kBlockNotFound));
  graphBuilder g(Scope{.Type = "block", .DocumentID = std::string(document_id), .BlockID = root, .Depth = d});
  // Breadth-first search from the root. An entry here also marks a block as seen, so each block is
  // queued once, at its shortest distance, and reference cycles end.
  std::unordered_map<std::string, int> distance{{root, 0}};
  std::vector<std::string> reached;
  std::deque<std::string> queue{root};
  auto follow = [&](const ByID<std::vector<std::string>>& refs, const std::string& id, int next) {
    auto r = refs.find(id);
    if (r == refs.end()) return;
    for (const std::string& other : r->second) {
      // A reference to a block without a record is dropped, which keeps the at(id) lookup below
      // from throwing.
      if (!repo.blocks.contains(other) || distance.contains(other)) continue;
      distance[other] = next;
      queue.push_back(other);
    }
  };
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    reached.push_back(id);
    const blockInfo& info = repo.blocks.at(id);
    g.addNode(blockInfoToNode(repo, info));
    addBlockContext(g, repo, info);
    // Blocks at distance d are drawn but not expanded. With d = 1 the root's neighbours appear,
    // theirs do not. References are followed both ways.
    if (const int at = distance[id]; at < d) {
      follow(repo.outBlockRefs, id, at + 1);
      follow(repo.inBlockRefs, id, at + 1);
    }
  }
  // Edges wait until the reached set is final, so two outermost blocks that refer to each other
  // are joined as well. Only outgoing references are walked; using the incoming ones too would add
  // each edge twice.
  for (const std::string& id : reached) {
    auto out = repo.outBlockRefs.find(id);
    if (out == repo.outBlockRefs.end()) continue;
    for (const std::string& target : out->second) {
      if (distance.contains(target)) g.addEdge("block:" + id, "block:" + target, "block_ref", true, nullptr, 5);
    }
  }
  // The key leaves out the depth, so all depths of a block share one set of stored positions.
  return Answer{std::move(g), positionsOf("block", std::string(document_id) + ":" + root), {}};
}

core::Result<Service::Answer> Service::mindmap(std::string_view mindmap_id) const {
  // The catalogues are enough here: a map's inner graph needs no documents.
  const repository repo = load(RepositoryDetail::kCatalogues);
  for (const index::Mindmap& m : repo.dbMindmaps) {
    if (m.ID != mindmap_id) continue;
    graphBuilder g(Scope{.Type = "mindmap", .MindmapID = m.ID});
    addPDFMindmapInternalGraph(g, repo, m);
    return Answer{std::move(g), positionsOf("mindmap", m.ID), {}};
  }
  return core::Fail(notFound(kMindmapNotFound));
}

core::Result<Service::Answer> Service::pdf(std::string_view resource_id) const {
  repository repo = outline();
  const std::string id(resource_id);
  if (repo.pdf(id) == nullptr) return core::Fail(notFound(kPDFNotFound));
  std::vector<const index::Mindmap*> own;
  for (const index::Mindmap& m : repo.dbMindmaps) {
    if (m.ResourceID == id) own.push_back(&m);
  }
  // The PDF itself is always in focus, so its reference count is loaded even when it has no mind
  // map.
  Focus focus{.pdfs = {id}};
  focusOnMindmaps(focus, repo, own);
  loadFocus(repo, focus);
  graphBuilder g(Scope{.Type = "pdf", .PDFID = id});
  addPDFFileNode(g, repo, id, 8);
  for (const index::Mindmap* m : own) addPDFMindmapToGraph(g, repo, *m);
  return Answer{std::move(g), positionsOf("pdf", id), {}};
}

Service::Answer Service::neighbors(std::string_view node_id, int64_t depth) const {
  const int d = clampDepth(depth);
  // The whole-workspace graph as its reply shows it, cut without being answered first.
  std::jthread freeing;
  graphBuilder whole = globalGraph(&freeing);
  // The stored global positions go in before the cut, so neighborhood works on the graph as the
  // global view shows it. It consumes the whole graph.
  whole.answerWith(positionsOf("global", ""));
  return Answer{std::move(whole).neighborhood(node_id, d), positionsOf("neighbors", node_id), std::move(freeing)};
}

namespace {

// This consumes the Answer's graph, while toJSON only reads it and stamps the reply with the
// current time.
Response toResponse(Service::Answer&& a) { return std::move(a.graph).response(a.positions); }
std::string toJSON(const Service::Answer& a) {
  return a.graph.responseJSON(a.positions, core::UnixMillis(core::Now()));
}
// On failure the error is passed on and f is not called. Otherwise f receives the Answer as an
// rvalue, and its return type, Response or string, becomes the Result's.
template <class F>
auto finish(core::Result<Service::Answer>&& a, F f) -> core::Result<decltype(f(std::move(*a)))> {
  if (!a) return core::Fail(a.error());
  return f(std::move(*a));
}

}  // namespace

Response Service::Global() const { return toResponse(global()); }
core::Result<Response> Service::Document(std::string_view id) const { return finish(document(id), toResponse); }
core::Result<Response> Service::Block(std::string_view document_id, std::string_view block_id, int64_t depth) const {
  return finish(block(document_id, block_id, depth), toResponse);
}
core::Result<Response> Service::Mindmap(std::string_view id) const { return finish(mindmap(id), toResponse); }
core::Result<Response> Service::PDF(std::string_view id) const { return finish(pdf(id), toResponse); }
// Unlike the lookups by id above, this has no error result: an unknown node id is not reported as
// not found.
Response Service::Neighbors(std::string_view id, int64_t depth) const { return toResponse(neighbors(id, depth)); }

std::string Service::GlobalJSON() const { return toJSON(global()); }
core::Result<std::string> Service::DocumentJSON(std::string_view id) const { return finish(document(id), toJSON); }
core::Result<std::string> Service::BlockJSON(std::string_view document_id, std::string_view block_id,
                                             int64_t depth) const {
  return finish(block(document_id, block_id, depth), toJSON);
}
core::Result<std::string> Service::MindmapJSON(std::string_view id) const { return finish(mindmap(id), toJSON); }
core::Result<std::string> Service::PDFJSON(std::string_view id) const { return finish(pdf(id), toJSON); }
std::string Service::NeighborsJSON(std::string_view id, int64_t depth) const { return toJSON(neighbors(id, depth)); }

}  // namespace tarnwick::graph
