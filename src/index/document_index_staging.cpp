/*
 * Writes a batch of rows to an index table in three steps on one write lease: fill a temp table
 * row by row, run the caller's moving statement once, empty the temp table. writeThroughStaging
 * drives this and takes the table's name and width from stagingDef, so a width there must match
 * the parameters the caller's bind sets. The threshold is only kept here; the caller compares its
 * row count with it.
 */
#include "index/document_index_staging.h"

#include <atomic>

#include <fmt/format.h>

namespace tarnwick::index {

namespace {

constexpr std::size_t kDefaultStagedRowsFrom = 64;
std::atomic<std::size_t> g_staged_rows_from{kDefaultStagedRowsFrom};

struct StagingDef {
  std::string_view name;
  int columns;
};

StagingDef stagingDef(StagingTable table) {
  switch (table) {
    case StagingTable::kBlocks:
      return {"temp.index_staged_blocks", 6};
    case StagingTable::kSegments:
      return {"temp.index_staged_segments", 9};
    case StagingTable::kRelations:
      return {"temp.index_staged_relations", 14};
  }
  return {"temp.index_staged_blocks", 6};
}

std::string columnList(int columns, std::string_view each) {
  std::string out;
  // The pattern is a parameter, hence fmt::runtime. "?{}" with 3 columns gives "?1, ?2, ?3".
  for (int c = 1; c <= columns; ++c) out += fmt::format(fmt::runtime(each), c) + (c < columns ? ", " : "");
  return out;
}

}  // namespace

std::string_view stagingTableName(StagingTable table) { return stagingDef(table).name; }

std::size_t stagedRowsFrom() { return g_staged_rows_from.load(std::memory_order_relaxed); }

void SetStagedRowsFromForTest(std::size_t rows) {
  g_staged_rows_from.store(rows ? rows : kDefaultStagedRowsFrom, std::memory_order_relaxed);
}

void writeThroughStaging(const IndexLease& lease, StagingTable table, std::size_t rows, const StageRow& bind,
                         const std::string& move_sql, const std::function<void(SQLite::Statement&)>& bind_move) {
  const StagingDef def = stagingDef(table);
  // A plain table without constraints: its inserts need no statement journal, so they
  // open no savepoint of their own.
  lease.Prepare(fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", def.name, columnList(def.columns, "c{}")))->exec();
  // Declared before both statements, so it is destroyed after them: the DELETE runs once the
  // insert and the move are finalized, on success and on a throw alike.
  struct Empty {
    const IndexLease& lease;
    const std::string sql;
    ~Empty() {
      try {
        lease.Prepare(sql)->exec();
      } catch (...) {
        // The transaction this runs in is rolled back on the error under way, and the
        // staged rows with it.
      }
    }
  } empty{lease, fmt::format("DELETE FROM {}", def.name)};
  {
    auto q = lease.Prepare(fmt::format("INSERT INTO {} VALUES ({})", def.name, columnList(def.columns, "?{}")));
    for (std::size_t i = 0; i < rows; ++i) {
      q->reset();
      // reset keeps the old bindings; without this a parameter that bind skips would repeat the
      // previous row's value instead of NULL.
      q->clearBindings();
      bind(*q, i);
      q->exec();
    }
  }
  auto move = lease.Prepare(move_sql);
  if (bind_move) bind_move(*move);
  move->exec();
}

}  // namespace tarnwick::index
