#include "api/graph/graph_views.h"

#include "api/index/search.h"
#include "graph/service.h"

namespace tarnwick::api {

namespace {

// 200 with the graph, or 404 with the view's not-found text.
void respondGraph(http::Context& c, const core::Result<graph::Response>& r) {
  if (!r) {
    c.JSON(404, http::ErrorBody(r.error().message));
    return;
  }
  c.JSON(200, graph::ToJSON(*r));
}

}  // namespace

void handleGraphGlobal(http::Context& c) { respondGraph(c, graph::Service().Global()); }

void handleGraphDocument(http::Context& c) { respondGraph(c, graph::Service().Document(c.req.Param("documentId"))); }

void handleGraphBlock(http::Context& c) {
  respondGraph(c, graph::Service().Block(c.req.Param("documentId"), c.req.Param("blockId"),
                                         parseSearchInt(c.req.Query("depth"), 2)));
}

void handleGraphMindmap(http::Context& c) { respondGraph(c, graph::Service().Mindmap(c.req.Param("mindmapId"))); }

void handleGraphPDF(http::Context& c) { respondGraph(c, graph::Service().PDF(c.req.Param("pdfId"))); }

void handleGraphNeighbors(http::Context& c) {
  respondGraph(c, graph::Service().Neighbors(c.req.Param("nodeId"), parseSearchInt(c.req.Query("depth"), 1)));
}

}  // namespace tarnwick::api
