#include "filesys/trash.h"

namespace tarnwick::filesys {

void recoverPendingTrashOperations() {
  // No trash journal is kept yet, so nothing can be pending.
}

}  // namespace tarnwick::filesys
