#include "filesys/document_lock.h"

#include "core/lock_order.h"
#include "filesys/document_listing.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tarnwick::filesys {

struct DocumentWriteLock::Entry {
  std::recursive_mutex mu;
  int users = 0;  // guarded by the registry's mutex: holders and waiters of mu
};

namespace {

// The registry's mutex guards its map. An entry lives while anyone holds or waits for it.
// Never destroyed, so that a writer still running at exit never finds it gone.
struct LockRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<DocumentWriteLock::Entry>> map;  // guarded by mu
};
LockRegistry& registry() {
  static auto* r = new LockRegistry;
  return *r;
}

}  // namespace

DocumentWriteLock::DocumentWriteLock(std::string id, std::shared_ptr<Entry> entry, bool writes)
    : id_(std::move(id)), entry_(std::move(entry)), writes_(writes) {}

DocumentWriteLock::DocumentWriteLock(DocumentWriteLock&& other) noexcept
    : id_(std::move(other.id_)), entry_(std::move(other.entry_)), writes_(other.writes_) {}

DocumentWriteLock& DocumentWriteLock::operator=(DocumentWriteLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    id_ = std::move(other.id_);
    entry_ = std::move(other.entry_);
    writes_ = other.writes_;
  }
  return *this;
}

DocumentWriteLock::~DocumentWriteLock() { Unlock(); }

void DocumentWriteLock::Unlock() {
  if (!entry_) return;
  // Every writer of the document's files holds this lock, so the end of a hold is when
  // listings must stop trusting what they read of the document before.
  if (writes_) markListedDocumentChanged(id_);
  if constexpr (core::kLockOrderChecks) core::lock_order::Released(&registry(), id_);
  entry_->mu.unlock();
  std::lock_guard lock(registry().mu);
  if (--entry_->users == 0) registry().map.erase(id_);
  entry_.reset();
}

namespace {

std::shared_ptr<DocumentWriteLock::Entry> acquire(std::string_view id) {
  if constexpr (core::kLockOrderChecks) {
    core::lock_order::Check(core::LockRank::kDocumentWrite, &registry(), id, true);
  }
  std::shared_ptr<DocumentWriteLock::Entry> entry;
  {
    std::lock_guard lock(registry().mu);
    auto& slot = registry().map[std::string(id)];
    if (!slot) slot = std::make_shared<DocumentWriteLock::Entry>();
    entry = slot;
    ++entry->users;
  }
  entry->mu.lock();
  if constexpr (core::kLockOrderChecks) {
    core::lock_order::Acquired(core::LockRank::kDocumentWrite, &registry(), id);
  }
  return entry;
}

}  // namespace

DocumentWriteLock LockDocumentForWrite(std::string_view id) {
  return DocumentWriteLock(std::string(id), acquire(id), true);
}

DocumentWriteLock LockDocumentForAssembly(std::string_view id) {
  return DocumentWriteLock(std::string(id), acquire(id), false);
}

std::vector<DocumentWriteLock> LockDocumentsForWrite(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<DocumentWriteLock> locks;
  locks.reserve(ids.size());
  for (const std::string& id : ids) locks.push_back(LockDocumentForWrite(id));
  return locks;
}

}  // namespace tarnwick::filesys
