// The storage clean-up: how much space the workspace takes and what can be freed, by
// fixed category, and the run that frees it. Also the registry through which the
// subsystems that keep files open under the data directory (PDF render caches, text
// indexes) keep the clean-up away from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarnwick::filesys {

// --- paths in use ----------------------------------------------------------------------

// Held by a subsystem for as long as it has a file or folder under the data directory
// open or is writing it. The clean-up skips every target that overlaps a path in use,
// and a new hold on a path that the clean-up is deleting at that moment waits until the
// deletion is over (so the subsystem then recreates what it needs from scratch).
class StoragePathInUse {
 public:
  explicit StoragePathInUse(std::filesystem::path path);
  ~StoragePathInUse();
  StoragePathInUse(StoragePathInUse&& other) noexcept;
  StoragePathInUse& operator=(StoragePathInUse&&) = delete;
  StoragePathInUse(const StoragePathInUse&) = delete;
  StoragePathInUse& operator=(const StoragePathInUse&) = delete;

 private:
  uint64_t id_ = 0;  // 0 once moved from
};

// True when `path` lies inside a path in use or holds one.
bool IsStoragePathInUse(const std::filesystem::path& path);

enum class RemoveOutcome { Removed, InUse, Failed };
// Removes `path` with everything below it unless a path in use overlaps it; new holds on
// overlapping paths wait until the removal is over. A path already gone counts as removed.
RemoveOutcome RemoveStoragePathUnlessInUse(const std::filesystem::path& path);

// --- report ----------------------------------------------------------------------------

struct StorageCleanupOptions {
  bool ClearTextIndexCache = false;   // allows "pdf-text-cache" to be removed
  int64_t JSONBackupKeepLatest = 0;   // used when at least 1
  std::optional<std::vector<std::string>> Targets;  // category ids; none: every category
};
// Decodes {"clearTextIndexCache", "jsonBackupKeepLatest", "targets"}; null is absent.
core::Result<StorageCleanupOptions> StorageCleanupOptionsFromJSON(const core::Json& j);

struct StorageCleanupTarget {
  std::string Path;
  int64_t Size = 0;
  bool Truncate = false;  // truncated to 0 bytes instead of deleted
};

struct StorageCleanupCategory {
  std::string ID, Label, Description, Path;
  int64_t TotalBytes = 0;
  int64_t ItemCount = 0;
  int64_t RemovableBytes = 0;
  int64_t RemovableCount = 0;
  int64_t RetainedCount = 0;  // JSON backups only
  int64_t KeepLatest = 0;     // JSON backups only
  bool Protected = false;
  std::vector<StorageCleanupTarget> Targets;  // not part of the JSON form
};

struct StorageCleanupReport {
  std::string DataDir;
  std::string RanAt;  // UTC, whole seconds
  int64_t TotalBytes = 0;
  int64_t RemovableBytes = 0;
  int64_t DeletedBytes = 0;
  int64_t DeletedCount = 0;
  std::vector<StorageCleanupCategory> Categories;
  std::vector<std::string> Errors;
};

core::OrderedJson StorageCleanupReportToJSON(const StorageCleanupReport& r);

// The plan, with nothing changed.
StorageCleanupReport InspectStorageCleanup(const StorageCleanupOptions& options);
// Performs the plan (logs truncated, everything else deleted, paths in use skipped),
// then reports every category as it stands afterwards.
StorageCleanupReport RunStorageCleanup(const StorageCleanupOptions& options);

// Internals shared with the tests.
StorageCleanupReport buildStorageCleanupPlan(const StorageCleanupOptions& options);
StorageCleanupCategory buildWorkspaceBackupCleanupPlan(int64_t keep_latest);
StorageCleanupCategory buildStalePDFCacheCleanupPlan();
StorageCleanupCategory buildRenderCacheCleanupPlan();
StorageCleanupCategory buildLogCleanupPlan();
StorageCleanupCategory buildTextIndexCachePlan(bool selected);
StorageCleanupCategory buildResourcesPlan();
// Bytes of all regular files below `path` (the file's own size for a file); entries that
// cannot be read are skipped.
int64_t dirSize(const std::filesystem::path& path);

// Log files at least this large are truncated by a run.
inline constexpr int64_t kLogCleanupMinBytes = 1048576;

}  // namespace tarnwick::filesys
