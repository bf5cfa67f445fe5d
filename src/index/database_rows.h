// The databases' row cache as the document index meets it: the rows that stand for a
// document go when the document does.
#pragma once

#include <string_view>

#include "core/error.h"
#include "index/connection.h"

namespace tarnwick::index {

// Inside the caller's transaction: deletes every database_rows row whose page_id or row_id
// is the trimmed id, with its property values, and brings each affected database's
// database_index_meta row (indexed_at, row_count) up to date. A blank id does nothing.
core::Status deleteDatabaseRowsByPageIDTx(const IndexLease& lease, std::string_view page_id);

// Makes a database's cached rows not ready (deletes its database_index_meta row; the rows
// and dirty marks stay), after its definition changed. A blank id changes nothing.
core::Status MarkDatabaseRowsStale(std::string_view database_id);

}  // namespace tarnwick::index
