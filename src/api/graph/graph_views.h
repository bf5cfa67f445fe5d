// The graph's view routes: the whole workspace, one document, block, mind map or PDF, and
// a node's neighbourhood, each computed on the request's thread.
#pragma once

#include "http/context.h"

namespace tarnwick::api {

// GET /api/graph/global, and POST /api/graph/reindex (the same graph; nothing is stored).
void handleGraphGlobal(http::Context& c);
// GET /api/graph/document/:documentId
void handleGraphDocument(http::Context& c);
// GET /api/graph/block/:documentId/:blockId?depth= (default 2)
void handleGraphBlock(http::Context& c);
// GET /api/graph/mindmap/:mindmapId
void handleGraphMindmap(http::Context& c);
// GET /api/graph/pdf/:pdfId
void handleGraphPDF(http::Context& c);
// GET /api/graph/neighbors/:nodeId?depth= (default 1)
void handleGraphNeighbors(http::Context& c);

}  // namespace tarnwick::api
