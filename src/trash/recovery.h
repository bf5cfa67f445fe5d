// The trash's start-up recovery: finishes the journal records an earlier run left pending,
// then checks the store with repair. Runs once, alone, before the router takes requests.
#pragma once

namespace tarnwick::trash {

// A pending "delete" that names its entry is committed (the entry is in the trash), one
// that names none is failed; a pending restore or purge is replayed (restore.h). Records of
// other types are failed as unsupported. When the pending records cannot be listed nothing
// runs, not even the check.
void recoverPendingTrashOperations();

}  // namespace tarnwick::trash
