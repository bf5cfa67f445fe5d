#include "filesys/document_cache.h"

namespace tarnwick::filesys {

std::optional<model::Block> DocumentReadCache::Get(std::string_view id,
                                                   const std::filesystem::path& path,
                                                   const std::optional<FileStatus>& status) {
  if (!status) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.path != path || !e.status.SameFile(*status)) {
    entries_.erase(it);
    return std::nullopt;
  }
  e.last_access = ++tick_;
  return e.doc;  // a deep copy: Block holds its tree by value
}

void DocumentReadCache::Store(std::string_view id, const std::filesystem::path& path,
                              const std::optional<FileStatus>& status, model::Block doc) {
  if (!status) return;
  // The caller's copy is made before locking; only the hit path copies under the lock.
  model::Block copy = std::move(doc);
  std::lock_guard lock(mu_);
  Entry& e = entries_[std::string(id)];
  e.path = path;
  e.status = *status;
  e.doc = std::move(copy);
  e.last_access = ++tick_;
  pruneLocked();
}

void DocumentReadCache::Invalidate(std::string_view id) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(id));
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
