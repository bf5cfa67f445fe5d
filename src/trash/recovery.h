// The trash's start-up recovery: finishes the journal records an earlier run left pending,
// then checks the store with repair. Runs once, alone, before the router takes requests.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "trash/records.h"

namespace tarnwick::trash {

// A pending "delete" that names its entry is committed (the entry is in the trash), one
// that names none is failed; a pending restore or purge is replayed (restore.h). Records of
// other types are failed as unsupported. When the pending records cannot be listed nothing
// runs, not even the check.
//
// A "delete" that journaled a planned entry and file (TrashMovePlan) is finished for its
// kind: when it names its entry, the completer registered for the kind takes the item out
// of its store (done twice, it does nothing more) before the record is committed; when it
// names none, an entry stored under the planned id goes again, the file moves back to its
// path, and the record is failed. After a completer fails, the record stays pending.
void recoverPendingTrashOperations();

// Takes the item of a stored entry out of its store (its own locks, not the trash lock).
using TrashDeleteCompleter = std::function<core::Status(const TrashEntry&)>;
void RegisterTrashDeleteCompleter(std::string kind, TrashDeleteCompleter fn);

}  // namespace tarnwick::trash
