// The checks every object and tombstone read from a remote (or built locally) passes
// before anything is transferred or deleted. Messages are lower-case English.
#pragma once

#include "core/error.h"
#include "sync/records.h"

namespace tarnwick::sync {

core::Status validateWorkspaceSyncObject(const workspaceSyncObject& o);
core::Status validateWorkspaceSyncTombstone(const workspaceSyncTombstone& t);

}  // namespace tarnwick::sync
