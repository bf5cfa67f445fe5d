// The document read cache: up to 128 parsed documents keyed by id, each valid only while
// the file it was read from is unchanged (same path, size, modification time and inode).
// An entry holds its document as an immutable shared value: Get copies it for callers that
// change what they read, GetShared hands out the value itself (the transaction worker
// reads its "before" state this way and never changes it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/lock_order.h"
#include "filesys/file_util.h"
#include "model/block.h"

namespace tarnwick::filesys {

class DocumentReadCache {
 public:
  static constexpr std::size_t kMaxEntries = 128;

  DocumentReadCache() = default;
  DocumentReadCache(const DocumentReadCache&) = delete;
  DocumentReadCache& operator=(const DocumentReadCache&) = delete;

  // A copy of the cached document when the entry matches the file; an entry that does
  // not match is removed. No status: a miss.
  std::optional<model::Block> Get(std::string_view id, const std::filesystem::path& path,
                                  const std::optional<FileStatus>& status);
  // The cached value itself, shared; null on a miss (with the same removal as Get).
  std::shared_ptr<const model::Block> GetShared(std::string_view id,
                                                const std::filesystem::path& path,
                                                const std::optional<FileStatus>& status);
  // Keeps the document under the id, replacing its entry, then trims to kMaxEntries by
  // evicting the least recently stored or hit entry. Callers pass a copy, or move in a
  // document that nobody else holds.
  void Store(std::string_view id, const std::filesystem::path& path,
             const std::optional<FileStatus>& status, model::Block doc);
  // The same with a value that nobody changes any more (the caller keeps reading it).
  void StoreShared(std::string_view id, const std::filesystem::path& path,
                   const std::optional<FileStatus>& status,
                   std::shared_ptr<const model::Block> doc);
  void Invalidate(std::string_view id);
  void Clear();
  std::size_t Size() const;

 private:
  struct Entry {
    std::filesystem::path path;
    FileStatus status;
    std::shared_ptr<const model::Block> doc;
    uint64_t last_access = 0;  // tick_ at the last store or hit: a strict access order
  };

  void pruneLocked();

  mutable core::RankedMutex<core::LockRank::kDocumentCache> mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> entries_;
  uint64_t tick_ = 0;
};

// The process-wide cache the document store reads through.
DocumentReadCache& DocumentCache();

std::optional<model::Block> getCachedDocumentRead(std::string_view id,
                                                  const std::filesystem::path& path,
                                                  const std::optional<FileStatus>& status);
void storeCachedDocumentRead(std::string_view id, const std::filesystem::path& path,
                             const std::optional<FileStatus>& status, model::Block doc);
void invalidateDocumentReadCache(std::string_view id);

}  // namespace tarnwick::filesys
