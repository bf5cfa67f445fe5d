// One write lock per PDF resource id: the one place that serialises writers of a PDF's
// reading state. Every writer takes it: the core-file writer (from reading the stored
// revision until the read cache is refreshed), the state transaction (from its revision
// check to the end of its save, so two clients with the same base cannot both pass), the
// history restores of PDF domains, the mind-map routes' final sidecar write, and any
// later subsystem that reads, changes and writes a PDF's state or sidecars.
//
// The lock is recursive: a holder may take it again (the transaction's save calls the
// core writer). Lock order: a PDF's state lock before any document's write lock and
// before any resource's history lock (the core writer records history under it).
#pragma once

#include <string_view>

#include "core/keyed_lock.h"

namespace tarnwick::filesys {

using PDFStateLock = core::KeyedLock;

// Blocks until this thread holds the lock of the trimmed resource id.
[[nodiscard]] PDFStateLock LockPDFState(std::string_view resource_id);

}  // namespace tarnwick::filesys
