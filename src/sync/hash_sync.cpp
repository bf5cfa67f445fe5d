#include "sync/strategy.h"

namespace tarnwick::sync {

// Stands until the content-addressed strategy is built in this file.
core::Status runWorkspaceHashSync(workspaceSyncContext&) {
  return core::Fail("unsupported sync strategy: hash");
}

}  // namespace tarnwick::sync
