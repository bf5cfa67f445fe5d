/*
 * Answers requests for graph views with JSON text that the graph service has already built. The
 * handlers pass ids from the path, and for the block and neighbour views a depth from the query,
 * to the service and give its result to respondGraph.
 */
#include "api/graph/graph_views.h"

#include "api/index/search.h"
#include "graph/service.h"

namespace tarnwick::api {

namespace {

// 200 with the graph, or 404 with the view's not-found text.
void respondGraph(http::Context& c, const core::Result<std::string>& r) {
  // Any error from the service becomes a 404, whatever its cause.
  if (!r) {
    c.JSON(404, http::ErrorBody(r.error().message));
    return;
  }
  // Sent as a string because the text is already JSON; passing it through c.JSON would encode it
  // again.
  c.String(200, "application/json; charset=utf-8", *r);
}

}  // namespace

void handleGraphGlobal(http::Context& c) { respondGraph(c, graph::Service().GlobalJSON()); }

void handleGraphDocument(http::Context& c) { respondGraph(c, graph::Service().DocumentJSON(c.req.Param("documentId"))); }

void handleGraphBlock(http::Context& c) {
  respondGraph(c, graph::Service().BlockJSON(c.req.Param("documentId"), c.req.Param("blockId"),
                                         parseSearchInt(c.req.Query("depth"), 2)));
}

void handleGraphMindmap(http::Context& c) { respondGraph(c, graph::Service().MindmapJSON(c.req.Param("mindmapId"))); }

void handleGraphPDF(http::Context& c) { respondGraph(c, graph::Service().PDFJSON(c.req.Param("pdfId"))); }

void handleGraphNeighbors(http::Context& c) {
  respondGraph(c, graph::Service().NeighborsJSON(c.req.Param("nodeId"), parseSearchInt(c.req.Query("depth"), 1)));
}

}  // namespace tarnwick::api
