// The node positions the user arranged, per view (scope type and scope id), in the
// workspace index database's graph_layout_positions table. The only part of the graph
// that is stored.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "graph/model.h"

namespace tarnwick::graph {

// The positions of one view (both arguments trimmed), in no particular order; unreadable
// rows are skipped. "index not initialized" without an open index.
core::Result<std::vector<GraphPosition>> LoadGraphPositions(std::string_view scope_type, std::string_view scope_id);
// Inserts or replaces each position of the view in one transaction (all or none); blank
// node ids are skipped, a position without a time gets the save's. Never deletes rows.
core::Status SaveGraphPositions(std::string_view scope_type, std::string_view scope_id,
                                const std::vector<GraphPosition>& positions);

}  // namespace tarnwick::graph
