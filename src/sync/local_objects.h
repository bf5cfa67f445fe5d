// The workspace as sync sees it: the package data of the local workspace with the sync
// switches applied, every entity of it written as its own JSON file in a temporary
// folder and every file-backed item (resource files, assets, history files) beside them,
// each one a hashed sync object. On the way back: package data rebuilt from a downloaded
// manifest and its files, the import package assembled from them, the restore of history
// files, and the user's conflict mode applied to the import plan.
//
// Everything made here is temporary and owned by a workspaceSyncCleanup, which removes
// it when its owner goes, however the pass that asked for it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "filesys/workspace_settings.h"
#include "package/import/plan.h"
#include "package/records.h"
#include "sync/records.h"

namespace tarnwick::sync {

inline constexpr int64_t kMaxSyncUploadFileSizeMb = 1048576;
inline constexpr int64_t kMaxSyncHistoryFileBytes = 268435456;

// A temporary file or folder, removed (with everything in it) when its owner goes.
class workspaceSyncCleanup {
 public:
  workspaceSyncCleanup() = default;
  explicit workspaceSyncCleanup(std::filesystem::path p) : path_(std::move(p)) {}
  workspaceSyncCleanup(workspaceSyncCleanup&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  workspaceSyncCleanup& operator=(workspaceSyncCleanup&& o) noexcept;
  workspaceSyncCleanup(const workspaceSyncCleanup&) = delete;
  workspaceSyncCleanup& operator=(const workspaceSyncCleanup&) = delete;
  ~workspaceSyncCleanup() { Run(); }
  // Removes it now; failures are not reported.
  void Run() noexcept;
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
};

// The path of an entity's object: "data/documents/<id>.json", "data/settings/
// workspace-settings.json" and the like; empty for a kind that has none.
std::string workspaceSyncEntityPath(std::string_view kind, std::string_view id);

// Which files take part, from the normalised settings.
struct workspaceSyncSwitches {
  bool ResourceFiles = true;   // "uploadResourceFiles", true when absent
  bool HistoryFiles = false;   // "uploadHistory", false when absent
  int64_t SizeLimit = 0;       // bytes ("maxUploadFileSizeMb" clamped, times 1 MiB); 0: none
};
workspaceSyncSwitches workspaceSyncSwitchesFromSettings(const filesys::SyncSettings& s);

// Files left out for exceeding the size limit.
struct workspaceSyncSkippedLarge {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

struct preparedWorkspaceSyncPackage {
  workspaceSyncSwitches Switches;
  workspaceSyncSkippedLarge SkippedLarge;  // resource files the policy left out
  package::workspacePackageData Data;
};
// Collects the workspace (resource files exactly when that switch is on), clears the
// sync status fields of its settings, applies the resource-file policy, rebuilds the
// manifest and validates the data.
core::Result<preparedWorkspaceSyncPackage> prepareWorkspaceSyncPackageData(const core::Context& ctx,
                                                                           const filesys::SyncSettings& settings);
// Leaves out resource files: all of them with the switch off, those larger than the limit
// otherwise. Resource records always stay, with "fileIncluded" false for a left-out file.
workspaceSyncSkippedLarge applyWorkspaceSyncResourceFilePolicy(package::workspacePackageData& data, bool resource_files,
                                                               bool history_files, int64_t size_limit);

struct workspaceSyncLocalObjects {
  std::vector<workspaceSyncLocalObject> Objects;  // sorted by path, byte-wise
  workspaceSyncCleanup Cleanup;                   // the folder the entity files lie in
};
// Every entity as a JSON file in a new "vzq-workspace-sync-upload-*" folder and every
// file-backed item that exists, each hashed. Files over the size limit are left out and
// added to `skipped` (when given). A failure removes the folder.
core::Result<workspaceSyncLocalObjects> buildWorkspaceSyncLocalObjects(const workspaceSyncSwitches& switches,
                                                                       workspaceSyncSkippedLarge* skipped,
                                                                       const package::workspacePackageData& data);

struct workspaceSyncLocalObjectMap {
  std::map<std::string, workspaceSyncLocalObject> ByPath;
  workspaceSyncCleanup Cleanup;  // empty when nothing was built
};
// The local objects by path; an empty map when they cannot be built. Never fails.
workspaceSyncLocalObjectMap collectWorkspaceSyncLocalObjectMap(const core::Context& ctx,
                                                               const workspaceSyncSwitches& switches,
                                                               const filesys::SyncSettings& settings);

// The view of the local workspace a strategy works with: built fresh on each call, so
// that the upload of a bidirectional run sees what its download imported.
struct workspaceSyncLocalSnapshot {
  preparedWorkspaceSyncPackage Prepared;
  workspaceSyncLocalObjects Objects;
};
class workspaceSyncLocalView {
 public:
  workspaceSyncLocalView(const core::Context& ctx, const filesys::SyncSettings& settings)
      : ctx_(ctx), settings_(settings), switches_(workspaceSyncSwitchesFromSettings(settings)) {}
  const workspaceSyncSwitches& Switches() const { return switches_; }
  // The prepared package data and its objects; files the policy or the build left out
  // for size are in Prepared.SkippedLarge.
  core::Result<workspaceSyncLocalSnapshot> Snapshot() const;
  workspaceSyncLocalObjectMap Map() const { return collectWorkspaceSyncLocalObjectMap(ctx_, switches_, settings_); }

 private:
  const core::Context& ctx_;
  const filesys::SyncSettings& settings_;
  workspaceSyncSwitches switches_;
};

// --- the way back ------------------------------------------------------------------------

// Object path -> the local file that holds its bytes (downloaded or local).
using workspaceSyncFileMap = std::map<std::string, std::filesystem::path>;

struct workspaceSyncManifestPackage {
  package::workspacePackageData Data;
  std::vector<std::string> HistoryPaths;  // sorted
};
// The package data a downloaded manifest (of either format) and its files describe.
core::Result<workspaceSyncManifestPackage> workspacePackageDataFromSyncManifestWithPolicy(
    const workspaceSyncFileMap& files, bool resource_files, bool history_files, const workspaceSyncManifest& manifest);

// A "vzq-workspace-sync-import-*.zip" package of the data, with the asset and resource
// files taken from the file map, ready for the package import.
struct workspaceSyncTempFile {
  std::filesystem::path Path;
  workspaceSyncCleanup Cleanup;
};
core::Result<workspaceSyncTempFile> writeWorkspaceSyncPackageZipTemp(const workspaceSyncFileMap& files,
                                                                     const package::workspacePackageData& data);
core::Status writeWorkspaceSyncPackageZip(int fd, const workspaceSyncFileMap& files,
                                          const package::workspacePackageData& data);

// Writes each downloaded history file into the data directory, stopping at the first
// failure; a path that is not a history path is refused.
core::Status restoreWorkspaceSyncHistoryFiles(const std::vector<std::string>& paths, const workspaceSyncFileMap& files);

// A "vzq-workspace-sync-<label>-*.json" file holding the value, two-space indented.
core::Result<workspaceSyncTempFile> writeWorkspaceSyncJSONTemp(std::string_view label, const core::OrderedJson& value);

// "keep-local" skips every conflict, "keep-remote" takes the package's record, "keep-both"
// leaves them to the import's conflict copies; the counts are rebuilt.
void applyWorkspaceSyncConflictMode(package::workspacePackageImportReport& report, std::string_view mode);

}  // namespace tarnwick::sync
