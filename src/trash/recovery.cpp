#include "trash/recovery.h"

#include "trash/check.h"
#include "trash/journal.h"
#include "trash/restore.h"

namespace tarnwick::trash {

void recoverPendingTrashOperations() {
  auto pending = ListTrashOperations(kTrashOpPending);
  if (!pending) return;
  for (const TrashOperation& op : *pending) {
    if (op.Type == "delete") {
      if (!op.EntryIDs.empty()) {
        (void)CommitTrashOperation(op.ID);
      } else {
        const core::Error err = core::MakeError("delete operation has no committed trash entry");
        (void)FailTrashOperation(op.ID, &err);
      }
      continue;
    }
    if (op.Type == "restore") {
      replayTrashRestoreOperation(op);
      continue;
    }
    if (op.Type == "purge") {
      replayTrashPurgeOperation(op);
      continue;
    }
    const core::Error err = core::MakeError("unsupported trash operation: " + op.Type);
    (void)FailTrashOperation(op.ID, &err);
  }
  (void)CheckAndRepairTrash(true);
}

}  // namespace tarnwick::trash
