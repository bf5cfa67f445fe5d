// Long maintenance of the workspace database (VACUUM rewrites the whole file) holds the one
// write connection for seconds. Saves must not wait for it: a block edit is acknowledged
// only once its document's rows are written, and a sender gives up after a few seconds.
// So while a maintenance runs, the document hooks leave each saved or deleted document's
// latest state here instead of writing it, and the maintenance writes them all once it has
// let go of the connection, before the next save writes directly again. The history's
// counters rows of those saves wait likewise (filesys::HoldHistoryCounterRows).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "filesys/document_hooks.h"
#include "index/connection.h"
#include "model/block.h"

namespace tarnwick::index {

// Waits for the saves already writing, then runs `fn` while saves are held back, then
// writes what they left (a failing document is noted as failing to index, as a failing
// save's is; it does not fail the maintenance). `fn` takes the connection itself, as often
// as it needs (a rebuild in batches). Maintenances run one at a time.
core::Status RunWithSavesHeldBack(const std::function<core::Status()>& fn);
// The same with `fn` run under the write lease, taken once.
core::Status RunIndexMaintenance(const std::function<core::Status(const IndexLease&)>& fn);

// The document hooks' side: each writes the rows now, or leaves them for the running
// maintenance. Same results as ReindexDocument, ReindexDocumentChanges and
// MarkDocumentDeleted, which they call.
core::Status indexSavedDocument(const model::Block& doc);
core::Status indexSavedDocumentChanges(const model::Block& doc, const filesys::DocumentChangeSet& changes);
core::Status indexDeletedDocument(const std::string& id);

// The documents whose rows may lag their files because a maintenance held their saves
// back (until those are written): a block the index lacks may be in one of them.
std::vector<std::string> heldBackDocumentIDs();

// Saves held back by the running maintenance so far (0 when none runs). For tests.
std::size_t heldBackDocumentWrites();

}  // namespace tarnwick::index
