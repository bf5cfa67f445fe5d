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

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::filesys {

class PDFStateLock {
 public:
  PDFStateLock(PDFStateLock&& other) noexcept;
  PDFStateLock& operator=(PDFStateLock&& other) noexcept;
  PDFStateLock(const PDFStateLock&) = delete;
  PDFStateLock& operator=(const PDFStateLock&) = delete;
  ~PDFStateLock();

  struct Entry;

 private:
  friend PDFStateLock LockPDFState(std::string_view resource_id);
  PDFStateLock(std::string id, std::shared_ptr<Entry> entry);
  void release();

  std::string id_;
  std::shared_ptr<Entry> entry_;
};

// Blocks until this thread holds the lock of the trimmed resource id.
[[nodiscard]] PDFStateLock LockPDFState(std::string_view resource_id);

}  // namespace tarnwick::filesys
