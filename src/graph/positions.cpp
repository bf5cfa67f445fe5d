/*
 * Reads and upserts graph node coordinates with SQL on the index, each call under one lease held
 * to its end. Both functions trim the scope pair the same way, so positions saved under " a " are
 * found under "a". SQL work runs inside index::Guard, and its status decides whether the caller
 * gets a result or an error.
 */
#include "graph/positions.h"

#include "core/time_format.h"
#include "core/unicode.h"
#include "index/connection.h"

namespace tarnwick::graph {

core::Result<std::vector<GraphPosition>> LoadGraphPositions(std::string_view scope_type, std::string_view scope_id) {
  const std::string type(trimSpace(scope_type));
  const std::string id(trimSpace(scope_id));
  auto lease = index::UseIndexReader();
  if (!lease) return core::Fail(lease.error());
  std::vector<GraphPosition> out;
  auto st = index::Guard([&]() -> core::Status {
    // A row whose scope_id is NULL answers for the empty id; a plain comparison with NULL would
    // never match it.
    auto q = lease->Prepare(
        "SELECT node_id, x, y, fixed, updated_at FROM graph_layout_positions "
        "WHERE scope_type = ? AND COALESCE(scope_id, '') = ?");
    q->bind(1, type);
    q->bind(2, id);
    while (q->executeStep()) {
      if (q->getColumn(0).isNull() || q->getColumn(1).isNull() || q->getColumn(2).isNull()) continue;
      GraphPosition p;
      p.NodeID = q->getColumn(0).getString();
      // The scope comes from the trimmed arguments, so a row with a NULL scope_id gets an empty
      // ScopeID.
      p.ScopeType = type;
      p.ScopeID = id;
      p.X = q->getColumn(1).getDouble();
      p.Y = q->getColumn(2).getDouble();
      p.Fixed = q->getColumn(3).getInt64() != 0;
      p.UpdatedAt = q->getColumn(4).getInt64();
      out.push_back(std::move(p));
    }
    return {};
  });
  // Rows read before a failure are not answered here: a caller gets the error alone.
  if (!st) return core::Fail(st.error());
  return out;
}

core::Status SaveGraphPositions(std::string_view scope_type, std::string_view scope_id,
                                const std::vector<GraphPosition>& positions) {
  const std::string type(trimSpace(scope_type));
  const std::string id(trimSpace(scope_id));
  auto lease = index::UseIndex();
  if (!lease) return core::Fail(lease.error());
  // Checked after the lease, so without an index a blank type gets the lease's error. A blank id
  // is accepted.
  if (type.empty()) return core::Fail("scopeType is required", std::string(core::kInvalid));
  auto tx = index::WriteTransaction::Begin(*lease);
  if (!tx) return core::Fail(tx.error());
  const int64_t now = core::UnixMillis(core::Now());
  auto st = index::Guard([&]() -> core::Status {
    // The conflict target needs a unique key over these three columns. Stored times are not
    // compared: an older position replaces a newer one, and of a node listed twice the later entry
    // stays.
    auto q = lease->Prepare(
        "INSERT INTO graph_layout_positions (scope_type, scope_id, node_id, x, y, fixed, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(scope_type, scope_id, node_id) DO UPDATE SET "
        "x = excluded.x, y = excluded.y, fixed = excluded.fixed, updated_at = excluded.updated_at");
    for (const GraphPosition& p : positions) {
      const std::string node(trimSpace(p.NodeID));
      if (node.empty()) continue;
      // One prepared statement serves every row, so it must be reset before it is bound again.
      q->reset();
      q->bind(1, type);
      q->bind(2, id);
      q->bind(3, node);
      q->bind(4, p.X);
      q->bind(5, p.Y);
      q->bind(6, p.Fixed ? 1 : 0);
      // A time of 0 or -5 becomes the batch's shared now, while 1700 stays 1700.
      q->bind(7, static_cast<int64_t>(p.UpdatedAt > 0 ? p.UpdatedAt : now));
      q->exec();
    }
    return {};
  });
  if (!st) return st;  // the transaction rolls back as it goes
  return tx->Commit();
}

}  // namespace tarnwick::graph
