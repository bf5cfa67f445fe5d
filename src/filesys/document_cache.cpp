/*
 * Keeps parsed documents in memory by id and hands one out while the path and file status passed
 * in still match those stored with it. Lookups go through GetShared and stores through
 * StoreShared; Get and Store add a copy or a move around them, and the free functions at the end
 * forward to one process-wide instance. A single mutex guards the map and the access counter,
 * while documents leave it as shared pointers, so a reader keeps its document even after the entry
 * is replaced or evicted.
 */
#include "filesys/document_cache.h"

namespace tarnwick::filesys {

std::shared_ptr<const model::Block> DocumentReadCache::GetShared(
    std::string_view id, const std::filesystem::path& path,
    const std::optional<FileStatus>& status) {
  // Without a status there is nothing to compare, so this is a miss that leaves the entry in
  // place, unlike a mismatch below.
  if (!status) return nullptr;
  std::shared_ptr<const model::Block> found;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return nullptr;
    Entry& e = it->second;
    if (e.path != path || !e.status.SameFile(*status)) {
      found = std::move(e.doc);  // freed below, outside the lock
      entries_.erase(it);
    } else {
      // A hit counts as a use: the entry gets the highest tick and moves to the back of the
      // eviction order.
      e.last_access = ++tick_;
      return e.doc;
    }
  }
  return nullptr;
}

std::optional<model::Block> DocumentReadCache::Get(std::string_view id,
                                                   const std::filesystem::path& path,
                                                   const std::optional<FileStatus>& status) {
  // The value never changes once stored, so the copy is made outside the lock.
  auto shared = GetShared(id, path, status);
  if (!shared) return std::nullopt;
  return *shared;
}

void DocumentReadCache::Store(std::string_view id, const std::filesystem::path& path,
                              const std::optional<FileStatus>& status, model::Block doc) {
  if (!status) return;
  StoreShared(id, path, status, std::make_shared<const model::Block>(std::move(doc)));
}

void DocumentReadCache::StoreShared(std::string_view id, const std::filesystem::path& path,
                                    const std::optional<FileStatus>& status,
                                    std::shared_ptr<const model::Block> doc) {
  if (!status || !doc) return;
  std::shared_ptr<const model::Block> replaced;  // freed outside the lock
  // Locals are destroyed in reverse order, so the lock, declared after the old document's pointer,
  // is released before that pointer lets go.
  std::lock_guard lock(mu_);
  Entry& e = entries_[std::string(id)];
  replaced = std::move(e.doc);
  e.path = path;
  e.status = *status;
  e.doc = std::move(doc);
  // The new entry takes the highest tick before pruning, so the prune cannot pick it. With 128
  // entries and a new id, the map grows to 129 and the entry with the lowest tick goes.
  e.last_access = ++tick_;
  pruneLocked();
}

void DocumentReadCache::Invalidate(std::string_view id) {
  std::shared_ptr<const model::Block> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return;
  dropped = std::move(it->second.doc);
  entries_.erase(it);
}

void DocumentReadCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t DocumentReadCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Expects mu_ held. The map stays small, so a scan per eviction is cheap.
void DocumentReadCache::pruneLocked() {
  while (entries_.size() > kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_access < oldest->second.last_access) oldest = it;
    }
    entries_.erase(oldest);
  }
}

DocumentReadCache& DocumentCache() {
  // Never destroyed: a thread still reading at exit must not find it gone.
  static auto* cache = new DocumentReadCache;
  return *cache;
}

std::optional<model::Block> getCachedDocumentRead(std::string_view id,
                                                  const std::filesystem::path& path,
                                                  const std::optional<FileStatus>& status) {
  return DocumentCache().Get(id, path, status);
}

void storeCachedDocumentRead(std::string_view id, const std::filesystem::path& path,
                             const std::optional<FileStatus>& status, model::Block doc) {
  DocumentCache().Store(id, path, status, std::move(doc));
}

void invalidateDocumentReadCache(std::string_view id) { DocumentCache().Invalidate(id); }

}  // namespace tarnwick::filesys
