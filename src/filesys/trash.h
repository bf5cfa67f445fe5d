#pragma once

namespace tarnwick::filesys {

// Finishes trash operations that a previous run left pending. Reports nothing.
void recoverPendingTrashOperations();

}  // namespace tarnwick::filesys
