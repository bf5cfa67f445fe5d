// One write lock per document. Every writer of a document's files takes it: the
// transaction worker (from its read through its write), whole saves, renames, moves,
// deletes, restores and tag rewrites. Without it a whole save outside the worker could
// replace an edit the worker just committed. Readers that assemble a document from its
// block store take it too, so that they never see a write half done.
//
// The lock is recursive: a thread that holds it may take it again (a writer that reads
// the document, a rename that saves it). Take several locks in ascending id order (the
// checked builds of core/lock_order.h abort otherwise); code that only asks whether
// another document exists looks at its files instead of taking its lock. The
// store runs the index hooks after releasing its own hold, but a caller that holds the
// lock around a save (the worker) runs them under it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::filesys {

class DocumentWriteLock {
 public:
  DocumentWriteLock(DocumentWriteLock&& other) noexcept;
  DocumentWriteLock& operator=(DocumentWriteLock&& other) noexcept;
  DocumentWriteLock(const DocumentWriteLock&) = delete;
  DocumentWriteLock& operator=(const DocumentWriteLock&) = delete;
  ~DocumentWriteLock();

  // Releases early; the destructor then does nothing.
  void Unlock();

  struct Entry;

 private:
  friend DocumentWriteLock LockDocumentForWrite(std::string_view id);
  friend DocumentWriteLock LockDocumentForAssembly(std::string_view id);
  DocumentWriteLock(std::string id, std::shared_ptr<Entry> entry, bool writes);

  std::string id_;
  std::shared_ptr<Entry> entry_;
  bool writes_ = true;  // the end of the hold tells the document listing (document_listing.h)
};

// Blocks until this thread holds the document's write lock.
[[nodiscard]] DocumentWriteLock LockDocumentForWrite(std::string_view id);
// The same lock for a reader that only assembles the document from its block store: its
// release does not make the listings read the document again. A reader that finds work
// left by a crash and writes marks the listing itself.
[[nodiscard]] DocumentWriteLock LockDocumentForAssembly(std::string_view id);
// The locks of several documents, taken in ascending byte order of the ids (each once).
[[nodiscard]] std::vector<DocumentWriteLock> LockDocumentsForWrite(std::vector<std::string> ids);

}  // namespace tarnwick::filesys
