// The check of the trash store: index, entries, trashed-file folders and journal, with an
// optional repair. It answers the check route and runs with repair at every start.
#pragma once

#include <optional>
#include <vector>

#include "core/error.h"
#include "trash/records.h"

namespace tarnwick::trash {

struct TrashCheckResult {
  bool OK = false;
  std::vector<TrashCheckIssue> Issues;
  std::optional<core::Error> Err;  // only when the migration or the repaired index's write fails
};

// Takes the trash lock for its whole run. The findings: "index_migration_failed",
// "damaged_index", "missing_snapshot", "missing_resource_file", "orphan_files" and
// "pending_operation". The repair replaces a damaged index, moves folders of files that
// belong to no entry into the quarantine folder, and always rewrites the index from the
// entry files. OK only when nothing was found, fixed or not.
TrashCheckResult CheckAndRepairTrash(bool repair);

// The index items of every loadable entry file, newest deletion first, equal times in
// file-name order. With the trash lock held.
std::vector<TrashIndexItem> rebuildTrashIndexItemsLocked();

}  // namespace tarnwick::trash
