// Pruning of the text index caches: the hash directories under "cache/pdf" and the
// per-resource OCR page files under "pdf-ocr". What is stale goes first (another index
// generation, untouched for 7 days, an OCR result of an older schema); then, while both
// trees together exceed the budget, the oldest. Hash directories in use (a build, an open
// index database, queued work: see filesys::StoragePathInUse) are never removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::pdfindex {

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kDefaultCacheBudgetBytes = 128 * kMiB;
inline constexpr std::chrono::seconds kCachePruneInterval{300};
inline constexpr std::chrono::seconds kStaleCacheAge{604800};

using PruneClock = std::chrono::system_clock;

struct PathUsage {
  int64_t Size = 0;                             // bytes of every file below the path
  std::optional<PruneClock::time_point> Newest;  // none without any file
};
PathUsage pathSizeAndNewestModTime(const std::filesystem::path& path);

// The hash directory belongs to another index generation, or its newest file is older
// than 7 days (an empty directory always is).
bool shouldRemovePDFCacheDir(const std::filesystem::path& dir, PruneClock::time_point now);
// Marks a hash directory as opened now (its "meta.json" touched, at most once a minute),
// so that a prune over the budget takes the least recently opened index first.
void markCacheDirOpened(std::string_view hash);
// Removes every empty directory below the root (the root stays).
void removeEmptyDirs(const std::filesystem::path& root);

// Prunes both trees of the current data directory to the budget (below 1: 128 MiB),
// never touching the keep hash's directory or the keep resource's page file.
void prunePDFIndexCaches(std::string_view keep_hash, std::string_view keep_resource_id, int keep_page,
                         int64_t budget_bytes);

struct PruneRoots {
  std::filesystem::path CacheRoot;  // cache/pdf
  std::filesystem::path OCRRoot;    // pdf-ocr
  std::filesystem::path KeepOCRFile;  // empty when none is protected
};
// The roots of the current data directory, taken when a prune is asked for, so that a
// prune running later works on the tree it was asked about.
PruneRoots currentPruneRoots(std::string_view keep_resource_id, int keep_page);
void prunePDFIndexCachesIn(const PruneRoots& roots, std::string_view keep_hash, int64_t budget_bytes);

}  // namespace tarnwick::pdfindex
