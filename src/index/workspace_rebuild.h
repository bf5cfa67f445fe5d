// The full rebuild of the index from the workspace's files: every listed document is
// re-indexed with its relations, indexed documents that are no longer listed are retired,
// and the legacy relations are cleared. The PDF, calendar and card relation families join
// the rebuild, after the legacy clean-up, as their stores arrive. It runs at start-up and
// on request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::index {

// A document that fails to index (or to retire) is logged and skipped, so one bad
// document never stops the rebuild or the start-up; only a failure of the database
// itself is returned. Documents are read on a few threads and written in batches, one
// transaction each, so that a workspace costs a few commits rather than one per document.
//
// Saves may run meanwhile: a document whose rows a save wrote after the rebuild read it
// keeps the save's rows, and one a save created is not retired (documentWriteEpoch).
core::Status ReindexWorkspaceRelations();
// The same at start-up: a document whose stored rows are known to be current (see
// document_index_state.h) is passed over unread. Its dirty mark keeps its time, since
// nothing in its records changed. `beside_requests`: its reading threads give way to the
// requests the process serves meanwhile.
core::Status ReindexWorkspaceRelationsAtStartup(bool beside_requests = false);
// A relation family kept by a module above the index (the flashcards'): rebuilt at the end
// of every workspace rebuild, after the legacy clean-up, in the order added. Adding a name
// again replaces its rebuild. Its failure fails the rebuild.
void AddRelationFamilyRebuild(std::string_view name, std::function<core::Status()> rebuild);
// Makes a running rebuild stop at its next document with "index rebuild stopped"; what it
// wrote so far stays. For shutdown.
void StopWorkspaceRebuild();

// Where the last rebuild stands: building (with the listed documents done so far), ready
// once it finished (also when none ran), or failed with its error.
struct IndexBuildStatus {
  enum class State { kReady, kBuilding, kFailed };
  State state = State::kReady;
  std::size_t indexed = 0;
  std::size_t total = 0;
  std::string error;
};
IndexBuildStatus CurrentIndexBuildStatus();
// Back to "none finished yet", as the database opens: ready, or building when a rebuild is
// about to start.
void ResetIndexBuildStatus(IndexBuildStatus::State state = IndexBuildStatus::State::kReady);
// True while the index's rows stand for every document file as far as this process knows:
// the database is open with the hooks installed, and a rebuild finished since it opened
// (so changes made while the process was down are in). A block id the index does not hold
// is then in no document except perhaps those of documentsFailingToIndex().
bool IndexRowsCurrent();

}  // namespace tarnwick::index
