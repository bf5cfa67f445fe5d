// What a sync strategy is: one function that runs a whole synchronisation of the
// workspace in the direction of the settings, given the sync context: the normalised
// settings, the remote store, the view of the local workspace as sync objects, the
// request's cancellation and the running tally that becomes the reply.
//
// runWorkspaceSync picks the strategy by the settings' "strategy"; both strategies reuse
// the direction dispatch (runWorkspaceSyncDirections) and the task batches (RunTasks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "filesys/workspace_settings.h"
#include "package/import/apply.h"
#include "package/import/plan.h"
#include "sync/local_objects.h"
#include "sync/remote_store.h"
#include "sync/tasks.h"

namespace tarnwick::sync {

// The reply of a successful run, and the tally every step of a run adds to. Members in
// the order of the reply; the counters and texts are left out of it when empty.
struct workspaceSyncResponse {
  bool OK = true;             // "ok"
  std::string Provider;       // "provider"
  std::string Direction;      // "direction"
  bool Uploaded = false;      // "uploaded": an upload pass completed
  bool Downloaded = false;    // "downloaded": a download pass completed
  bool RemoteExisted = true;  // "remoteExisted": false only when a bidirectional run found no data
  std::string SyncFormat;     // "syncFormat"
  int64_t PackageSize = 0;    // "packageSize"
  int64_t UploadedFiles = 0;  // "uploadedFiles": objects and manifests sent
  int64_t SkippedFiles = 0;   // "skippedFiles": the other side had them already
  int64_t DownloadedFiles = 0;    // "downloadedFiles"
  int64_t DeletedFiles = 0;       // "deletedFiles"
  int64_t SkippedLargeFiles = 0;  // "skippedLargeFiles": over the size limit
  int64_t SkippedLargeBytes = 0;  // "skippedLargeBytes"
  int64_t BytesUploaded = 0;      // "bytesUploaded"
  int64_t BytesDownloaded = 0;    // "bytesDownloaded"
  int64_t Concurrency = 0;        // "concurrency": the lowest worker count a transfer step finished at
  int64_t ConcurrencyDrops = 0;   // "concurrencyDrops"
  std::string UploadedAt;         // "uploadedAt"
  std::string RemoteUpdatedAt;    // "remoteUpdatedAt"
  std::optional<package::workspacePackageImportReport> Report;  // "report"
};
core::OrderedJson ToJSON(const workspaceSyncResponse& r);

inline constexpr std::string_view kStrategyHash = "hash";
inline constexpr std::string_view kStrategyPackage = "package";
inline constexpr std::string_view kDirectionUpload = "upload";
inline constexpr std::string_view kDirectionDownload = "download";
inline constexpr std::string_view kDirectionBidirectional = "bidirectional";

// The tally of one run. The request's thread reads and sets it directly while no batch
// runs; transfer workers change it only through Update.
class workspaceSyncTally {
 public:
  explicit workspaceSyncTally(workspaceSyncResponse start) : reply_(std::move(start)) {}
  workspaceSyncResponse& Reply() { return reply_; }
  // Runs fn(reply) under the tally's lock.
  template <class F>
  void Update(F&& fn) {
    std::lock_guard lock(mu_);
    fn(reply_);
  }
  // After a transfer step: the lowest worker count it finished at, and its drops.
  void NoteBatch(const workspaceSyncAdaptiveResult& r);

 private:
  std::mutex mu_;
  workspaceSyncResponse reply_;  // guarded by mu_ while a batch runs
};

// Everything a strategy works with during one run.
struct workspaceSyncContext {
  const core::Context& Ctx;                // the request's cancellation and deadline
  const filesys::SyncSettings& Settings;   // normalised (normalizeWorkspaceSyncSettings)
  workspaceSyncRemoteStore& Store;
  workspaceSyncLocalView& Local;           // the local workspace as sync objects
  workspaceSyncTally& Tally;
  // How an import of a download announces what it changed; none when empty.
  package::ImportEventPublisher Publish;

  // Runs the tasks through runWorkspaceSyncAdaptiveTasks at the settings'
  // "maxConcurrency" and notes the outcome in the tally; the step's error, if any.
  core::Status RunTasks(std::vector<workspaceSyncTask> tasks);
};

// A strategy, or one pass of it: reads and fills the context's tally.
using workspaceSyncPass = core::Status (*)(workspaceSyncContext& sc);

// "upload", "download", or "bidirectional": the download, where a remote without sync
// data sets "remoteExisted" false and the run goes on, then the upload. Any other
// direction fails with "unsupported sync direction: %s".
core::Status runWorkspaceSyncDirections(workspaceSyncContext& sc, workspaceSyncPass upload, workspaceSyncPass download);

// A download's way in: the package the manifest and its fetched files describe, planned,
// settled by the strategy's own conflict rule (which may change the data), put through the
// settings' conflict mode and imported with the documents' own stamps (an unchanged
// document then has here the bytes it has on the remote, and the next pass neither fetches
// nor sends it again), then its history files restored. Fills the reply's download fields;
// `modified_at` stands in for a manifest without "uploadedAt".
using workspaceSyncSettle =
    std::function<void(package::workspacePackageImportReport& report, package::workspacePackageData& data)>;
core::Status importWorkspaceSyncDownload(workspaceSyncContext& sc, const workspaceSyncFileMap& files,
                                         const workspaceSyncManifest& manifest, std::string_view modified_at,
                                         const workspaceSyncSettle& settle);

// The strategy "package": files under their package paths, "manifest.json" last, and
// "resume.json" for an interrupted upload.
core::Status runWorkspaceFileSync(workspaceSyncContext& sc);
// The strategy "hash": content-addressed objects under a chain of manifests.
core::Status runWorkspaceHashSync(workspaceSyncContext& sc);

// The whole run: the starting tally from the settings, then the strategy they name.
// `settings` must be normalised. The partial tally of a failed run is dropped.
core::Result<workspaceSyncResponse> runWorkspaceSync(const core::Context& ctx, workspaceSyncRemoteStore& store,
                                                     const filesys::SyncSettings& settings,
                                                     package::ImportEventPublisher publish = {});
// The store the normalised settings name: S3-compatible for "s3", WebDAV otherwise, with
// the secret of the request (never part of the settings); the constructor's error.
core::Result<std::unique_ptr<workspaceSyncRemoteStore>> workspaceSyncStoreFromSettings(
    const filesys::SyncSettings& settings, std::string_view webdav_password, std::string_view s3_secret_key);

// The route's rules for the settings, and the conflict mode alone.
filesys::SyncSettings normalizeWorkspaceSyncSettings(filesys::SyncSettings s);
std::string normalizeWorkspaceSyncConflictMode(std::string_view mode);

}  // namespace tarnwick::sync
