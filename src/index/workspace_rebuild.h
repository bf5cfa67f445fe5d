// The full rebuild of the index from the workspace's files: every listed document is
// re-indexed with its relations, indexed documents that are no longer listed are retired,
// and the legacy relations are cleared. The PDF, calendar and card relation families join
// the rebuild, after the legacy clean-up, as their stores arrive. It runs at start-up and
// on request.
#pragma once

#include "core/error.h"

namespace tarnwick::index {

// A document that fails to index (or to retire) is logged and skipped, so one bad
// document never stops the rebuild or the start-up; only a failure of the database
// itself is returned. Documents are written in batches, each document under a savepoint
// of the batch's transaction, so that an unchanged workspace costs a few commits rather
// than one per document.
core::Status ReindexWorkspaceRelations();
// The same at start-up: a document whose stored rows are known to be current (see
// document_index_state.h) is passed over unread. Its dirty mark keeps its time, since
// nothing in its records changed.
core::Status ReindexWorkspaceRelationsAtStartup();

}  // namespace tarnwick::index
