/*
 * Takes one sync run from its settings to the reply. runWorkspaceSync builds the context and hands
 * it to the hash or the file strategy, runWorkspaceSyncDirections puts the given upload and
 * download passes in order, and importWorkspaceSyncDownload brings a downloaded package into the
 * workspace. Results gather in one shared tally, whose reply is moved out once the strategy has
 * returned. Provider and direction are compared exactly, so settings need to be normalised before
 * they get here.
 */
#include <algorithm>

#include "core/unicode.h"
#include "filesys/history/resource_history.h"
#include "sync/s3_store.h"
#include "sync/strategy.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {

core::OrderedJson ToJSON(const workspaceSyncResponse& r) {
  core::OrderedJson j;
  j["ok"] = r.OK;
  j["provider"] = r.Provider;
  j["direction"] = r.Direction;
  j["uploaded"] = r.Uploaded;
  j["downloaded"] = r.Downloaded;
  j["remoteExisted"] = r.RemoteExisted;
  // From here on empty texts and zero counts are left out, so a reader has to take a missing count
  // as 0. The six fields above are written even when false or empty.
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  const auto count = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("syncFormat", r.SyncFormat);
  count("packageSize", r.PackageSize);
  count("uploadedFiles", r.UploadedFiles);
  count("skippedFiles", r.SkippedFiles);
  count("downloadedFiles", r.DownloadedFiles);
  count("deletedFiles", r.DeletedFiles);
  count("skippedLargeFiles", r.SkippedLargeFiles);
  count("skippedLargeBytes", r.SkippedLargeBytes);
  count("bytesUploaded", r.BytesUploaded);
  count("bytesDownloaded", r.BytesDownloaded);
  count("concurrency", r.Concurrency);
  count("concurrencyDrops", r.ConcurrencyDrops);
  text("uploadedAt", r.UploadedAt);
  text("remoteUpdatedAt", r.RemoteUpdatedAt);
  if (r.Report) j["report"] = package::ToJSON(*r.Report);
  return j;
}

void workspaceSyncTally::NoteBatch(const workspaceSyncAdaptiveResult& r) {
  std::lock_guard lock(mu_);
  // Keeps the lowest concurrency and adds up the drops: from a start of 8, batches reporting 4
  // with 2 drops and 6 with 1 drop leave 4 and 3. A batch reporting 0 does not touch the
  // concurrency.
  if (r.Concurrency > 0 && (reply_.Concurrency == 0 || reply_.Concurrency > r.Concurrency)) {
    reply_.Concurrency = r.Concurrency;
  }
  reply_.ConcurrencyDrops += r.Drops;
}

core::Status workspaceSyncContext::RunTasks(std::vector<workspaceSyncTask> tasks) {
  workspaceSyncAdaptiveResult r = runWorkspaceSyncAdaptiveTasks(Ctx, std::move(tasks), Settings.MaxConcurrency);
  // Noted before the result is returned, so a failed batch counts in the tally too.
  Tally.NoteBatch(r);
  return r.Err;
}

std::string normalizeWorkspaceSyncConflictMode(std::string_view mode) {
  const std::string m = core::TrimLower(mode);
  if (m == "keep-local" || m == "keep-remote") return m;
  // An unknown or empty mode is not an error; it falls back to this one.
  return "keep-both";
}

filesys::SyncSettings normalizeWorkspaceSyncSettings(filesys::SyncSettings s) {
  // The run reads none of the status fields; the route trims them and keeps the rest.
  const std::string status(core::TrimSpace(s.LastStatus));
  // The choices are compared trimmed and lower-cased (" S3 " is "s3").
  for (std::string* choice : {&s.Provider, &s.Strategy, &s.Direction, &s.ConflictMode}) *choice = core::TrimLower(*choice);
  s = filesys::normalizeSyncSettings(std::move(s));
  // Puts back the trimmed status from before the call, whatever the shared normalisation made of
  // it. It was copied out because s is moved into that call.
  s.LastStatus = status;
  s.ConflictMode = normalizeWorkspaceSyncConflictMode(s.ConflictMode);
  return s;
}

// Builds the package data and a temporary zip from the downloaded files, plans the import, adjusts
// the plan, then applies it. Each step needs the one before, and a failure returns at once with
// the reply untouched.
core::Status importWorkspaceSyncDownload(workspaceSyncContext& sc, const workspaceSyncFileMap& files,
                                         const workspaceSyncManifest& manifest, std::string_view modified_at,
                                         const workspaceSyncSettle& settle) {
  const workspaceSyncSwitches& sw = sc.Local.Switches();
  auto pkg = workspacePackageDataFromSyncManifestWithPolicy(files, sw.ResourceFiles, sw.HistoryFiles, manifest);
  if (!pkg) return core::Fail(pkg.error());
  auto zip = writeWorkspaceSyncPackageZipTemp(files, pkg->Data);
  if (!zip) return core::Fail(zip.error());
  package::workspacePackageImportReport report = package::planWorkspacePackageImport(pkg->Data);
  // The caller adjusts the plan first; the conflict mode then works on the settled report, and the
  // import follows the result of both.
  settle(report, pkg->Data);
  applyWorkspaceSyncConflictMode(report, sc.Settings.ConflictMode);
  if (auto st = package::applyWorkspacePackageImport(sc.Ctx, zip->Path, pkg->Data, report, sc.Publish, false); !st) {
    return st;
  }
  // History files go in after the import has succeeded, and the index is rebuilt from them last.
  // The rebuild's result is dropped, so its failure does not fail the sync.
  if (!pkg->HistoryPaths.empty()) {
    if (auto st = restoreWorkspaceSyncHistoryFiles(pkg->HistoryPaths, files); !st) return st;
    (void)filesys::RebuildResourceHistoryIndexFromFiles();
  }
  workspaceSyncResponse& reply = sc.Tally.Reply();
  reply.Downloaded = true;
  reply.RemoteExisted = true;
  // Reset before summing, so an earlier value is not counted in. Objects of 100 and 250 bytes give
  // 350, taken from the manifest and not from the bytes transferred.
  reply.PackageSize = 0;
  for (const workspaceSyncObject& o : manifest.Objects) reply.PackageSize += o.Size;
  // The manifest's own upload time wins; the remote's modification time is used only when that is
  // blank.
  const std::string_view at = core::TrimSpace(manifest.UploadedAt);
  reply.RemoteUpdatedAt = std::string(at.empty() ? core::TrimSpace(modified_at) : at);
  reply.Report = std::move(report);
  return {};
}

core::Status runWorkspaceSyncDirections(workspaceSyncContext& sc, workspaceSyncPass upload, workspaceSyncPass download) {
  const std::string& direction = sc.Settings.Direction;
  if (direction == kDirectionUpload) return upload(sc);
  if (direction == kDirectionDownload) return download(sc);
  // Downloading first lets the upload pass start from what the download brought in. Only an empty
  // remote lets the run go on after a failed download; with any other error nothing is uploaded.
  if (direction == kDirectionBidirectional) {
    if (auto st = download(sc); !st) {
      if (!IsWorkspaceSyncRemoteNotFound(st.error())) return st;
      sc.Tally.Reply().RemoteExisted = false;
    }
    return upload(sc);
  }
  return core::Fail("unsupported sync direction: " + direction);
}

// Every provider other than "s3" gets a WebDAV store. The S3 factory takes its secret first and
// the WebDAV one last; mixed-up text arguments could still compile.
core::Result<std::unique_ptr<workspaceSyncRemoteStore>> workspaceSyncStoreFromSettings(
    const filesys::SyncSettings& settings, std::string_view webdav_password, std::string_view s3_secret_key) {
  if (settings.Provider == "s3") {
    const filesys::SyncS3Settings& s3 = settings.S3;
    auto store = newS3WorkspaceSyncStore(s3_secret_key, s3.Endpoint, s3.Region, s3.Bucket, s3.Prefix, s3.AccessKeyID,
                                         s3.ForcePathStyle);
    if (!store) return core::Fail(store.error());
    return std::unique_ptr<workspaceSyncRemoteStore>(std::move(*store));
  }
  const filesys::SyncWebDAVSettings& dav = settings.WebDAV;
  auto store = newWebDAVWorkspaceSyncStore(dav.URL, dav.Username, dav.RemotePath, webdav_password);
  if (!store) return core::Fail(store.error());
  return std::unique_ptr<workspaceSyncRemoteStore>(std::move(*store));
}

core::Result<workspaceSyncResponse> runWorkspaceSync(const core::Context& ctx, workspaceSyncRemoteStore& store,
                                                     const filesys::SyncSettings& settings,
                                                     package::ImportEventPublisher publish) {
  // The reported format and the chosen strategy both come from this one flag, so they cannot
  // disagree. Any strategy other than hash means files.
  const bool hash = core::TrimSpace(settings.Strategy) == kStrategyHash;
  workspaceSyncResponse start;
  start.Provider = settings.Provider;
  start.Direction = settings.Direction;
  start.SyncFormat = std::string(hash ? kHashManifestFormat : kFilesManifestFormat);
  // The starting value that NoteBatch can lower; it stays in the reply if no batch reports a
  // concurrency.
  start.Concurrency = clampWorkspaceSyncConcurrency(settings.MaxConcurrency);
  workspaceSyncTally tally(std::move(start));
  workspaceSyncLocalView local(ctx, settings);
  workspaceSyncContext sc{ctx, settings, store, local, tally, std::move(publish)};
  const workspaceSyncPass strategy = hash ? runWorkspaceHashSync : runWorkspaceFileSync;
  if (auto st = strategy(sc); !st) return core::Fail(st.error());
  return std::move(tally.Reply());
}

}  // namespace tarnwick::sync
