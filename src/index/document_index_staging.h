#pragma once
// Many rows written by one statement: the rows wait in a table of the write connection's own
// (in memory, outside the workspace file), and a single INSERT ... SELECT moves them.
//
// Why: every statement that writes through a trigger runs inside a statement savepoint,
// and at each savepoint and its release the text indexes write out the terms they hold in
// memory as a segment of their own and later merge those segments again. One statement for
// all of a large document's rows leaves them a few large segments instead of one small one
// per statement, and spares each row its own statement start, journal and trigger set-up.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "index/connection.h"

namespace tarnwick::index {

// The staging tables; each is created on first use with untyped columns c1 ... cN, so
// that every bound value (text, integer, NULL) reaches the target exactly as bound.
enum class StagingTable { kBlocks, kSegments, kRelations };

// The staging table's name, "temp." included, for the moving statement's FROM clause.
std::string_view stagingTableName(StagingTable table);

// Binds row `i` into the staging insert (values ?1 ... ?N).
using StageRow = std::function<void(SQLite::Statement&, std::size_t i)>;

// Stages `rows` rows through `bind`, then runs `move_sql` (which reads the staging table
// ORDER BY rowid, so rows arrive in the order given); `bind_move` binds its own
// parameters. The staging table is empty again on every way out. Throws what SQLite
// throws; a failing move is undone whole, as any failing statement is.
void writeThroughStaging(const IndexLease& lease, StagingTable table, std::size_t rows, const StageRow& bind,
                         const std::string& move_sql,
                         const std::function<void(SQLite::Statement&)>& bind_move = {});

// Fewer rows than this go a statement of their own each (or a few to a statement): the
// staging's own statements cost more than they save there. 64 unless a test set it.
std::size_t stagedRowsFrom();
// Tests compare both ways of writing on the same rows; 0 restores the default.
void SetStagedRowsFromForTest(std::size_t rows);

}  // namespace tarnwick::index
