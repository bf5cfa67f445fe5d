#include "filesys/pdf_state/pdf_state_lock.h"

#include "core/unicode.h"

namespace tarnwick::filesys {

PDFStateLock LockPDFState(std::string_view resource_id) {
  static auto* locks = new core::KeyedLockTable(core::LockRank::kPDFState);  // outlives writers still running at exit
  return locks->Lock(std::string(core::TrimSpace(resource_id)));
}

}  // namespace tarnwick::filesys
