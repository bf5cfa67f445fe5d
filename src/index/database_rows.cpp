#include "index/database_rows.h"

#include <set>
#include <utility>
#include <vector>

#include "core/time_format.h"
#include "core/unicode.h"

namespace tarnwick::index {

core::Status deleteDatabaseRowsByPageIDTx(const IndexLease& lease, std::string_view page_id) {
  const std::string id(core::TrimSpace(page_id));
  if (id.empty()) return {};
  return Guard([&]() -> core::Status {
    // Read every match first: the statements below must not run under an open cursor.
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto q = lease.Prepare(
          "SELECT database_id, row_id FROM database_rows WHERE page_id = ? OR row_id = ?");
      q->bind(1, id);
      q->bind(2, id);
      while (q->executeStep()) rows.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getString());
    }
    for (const auto& [database_id, row_id] : rows) {
      for (const char* sql : {"DELETE FROM property_values WHERE database_id = ? AND row_id = ?",
                              "DELETE FROM database_rows WHERE database_id = ? AND row_id = ?"}) {
        auto q = lease.Prepare(sql);
        q->bind(1, database_id);
        q->bind(2, row_id);
        q->exec();
      }
      auto meta = lease.Prepare(
          "UPDATE database_index_meta SET indexed_at = ?, row_count = (SELECT COUNT(*) FROM "
          "database_rows WHERE database_id = ?) WHERE database_id = ?");
      meta->bind(1, core::FormatRFC3339Nano(core::Now()));
      meta->bind(2, database_id);
      meta->bind(3, database_id);
      meta->exec();
    }
    return {};
  });
}

core::Status MarkDatabaseRowsStale(std::string_view database_id) {
  const std::string id(core::TrimSpace(database_id));
  if (id.empty()) return {};
  auto lease = UseIndex();
  if (!lease) return core::Fail(lease.error());
  return Guard([&]() -> core::Status {
    auto q = lease->Prepare("DELETE FROM database_index_meta WHERE database_id = ?");
    q->bind(1, id);
    q->exec();
    return {};
  });
}

}  // namespace tarnwick::index
