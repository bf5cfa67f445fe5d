/*
 * Syncs a workspace through files stored under their content hash, a manifest that lists them, and
 * a small record naming the newest manifest. An upload sends the content the remote manifest does
 * not list, then the manifest, and the pointer last, so that it names a manifest already in place.
 * A download fetches what differs from the local files, applies the tombstones and then imports,
 * merging documents changed on both sides. Both directions end by saving the vault state, from
 * which later runs tell a deleted file from one not seen before and find the version to merge
 * against.
 */
#include "sync/hash_sync.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/document_locations.h"
#include "filesys/file_util.h"
#include "filesys/history/resource_history.h"
#include "package/import/apply.h"
#include "package/import/plan.h"
#include "sync/checks.h"
#include "sync/hash_merge.h"
#include "sync/keys.h"
#include "sync/manifests.h"
#include "sync/state.h"

namespace tarnwick::sync {

namespace {

workspaceSyncEntity SyncEntityOf(const package::workspacePackageEntity& e) {
  return {e.Key, e.Kind, e.ID, e.Hash, e.SyncHash};
}

// Sends one JSON record (a manifest or the pointer) outside the task batches and counts
// it as sent.
core::Status sendHashSyncJSON(workspaceSyncContext& sc, std::string_view label, std::string_view key,
                              const core::OrderedJson& value) {
  auto file = writeWorkspaceSyncJSONTemp(label, value);
  if (!file) return core::Fail(file.error());
  auto sent = sc.Store.Upload(sc.Ctx, key, file->Path, kJSONContentType);
  if (!sent) return core::Fail(sent.error());
  // Changed directly and not through Tally.Update as in the tasks, because the upload calls this
  // only after RunTasks has returned.
  workspaceSyncResponse& reply = sc.Tally.Reply();
  ++reply.UploadedFiles;
  reply.BytesUploaded += *sent;
  return {};
}

// Whether a file the last sync saw is really gone, not merely left out of this build (a
// document that could not be read this time): a tombstone deletes it on other devices.
bool goneLocally(const workspaceSyncStateObject& base) {
  if (base.Kind == package::kKindDocument && !core::TrimSpace(base.ID).empty()) {
    return !filesys::PathExists(filesys::GetDocumentPath(base.ID));
  }
  return true;
}

// A document file read back; none when it cannot be read or decoded.
std::optional<model::Block> readSyncDocumentFile(const std::filesystem::path& path) {
  auto json = readWorkspaceSyncJSONFile(path);
  if (!json) return std::nullopt;
  auto doc = model::BlockFromJSON(std::move(*json));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The document without the stamp an import's save puts on it.
model::Block withoutSaveStamp(model::Block doc) {
  for (model::Properties* p : {&doc.Properties, &doc.SystemProps}) {
    if (p->is_object()) p->erase("updated");
  }
  return doc;
}

// An import stamps "updated" on every document it writes, so the copy a download brought
// here never has the bytes of the version another device synced and then deleted: its
// tombstone's "previousHash" would never match. The deleted version is still on the
// remote under that hash; when it is this local document but for the stamp, the
// tombstone is taken as naming the local bytes. Whatever cannot be fetched or read keeps
// the tombstone as it came (the document then stays).
std::vector<workspaceSyncTombstone> tombstonesMatchingImportedCopies(
    workspaceSyncContext& sc, const std::vector<workspaceSyncTombstone>& tombstones,
    const std::map<std::string, workspaceSyncLocalObject>& local) {
  // The changes go into a copy: the manifest's own list stays as received and is what the download
  // later saves in the vault state.
  std::vector<workspaceSyncTombstone> out = tombstones;
  for (workspaceSyncTombstone& t : out) {
    if (t.Kind != package::kKindDocument || t.PreviousHash.empty()) continue;
    const auto here = local.find(t.Path);
    // Nothing to do when the path does not exist here, when the hash already matches, or when the
    // path now holds a document with another ID.
    if (here == local.end() || here->second.Object.Hash == t.PreviousHash || here->second.Object.ID != t.ID) continue;
    workspaceSyncObject previous{t.Path, t.Kind, t.ID, t.PreviousHash, 0, {}, workspaceSyncObjectKey(t.PreviousHash), {}};
    // PreviousHash comes from the remote manifest, so the key built from it is checked before
    // anything is requested under it.
    if (!IsContentAddressedKey(previous.ObjectKey)) continue;
    auto got = downloadCheckedWorkspaceSyncObject(sc.Ctx, sc.Store, previous);
    if (!got) continue;
    auto remove = workspaceSyncCleanup::Adopt(got->Path);
    auto deleted = readSyncDocumentFile(got->Path);
    auto mine = readSyncDocumentFile(here->second.LocalPath);
    if (deleted && mine && model::SameEncoding(withoutSaveStamp(*deleted), withoutSaveStamp(*mine))) {
      // Say another device synced the document with hash h1, and the import here stamped it,
      // giving h2. A tombstone naming h1 is changed to h2 when both versions are equal without the
      // stamp. If the local text was edited as well, they differ and the tombstone keeps h1.
      t.PreviousHash = here->second.Object.Hash;
    }
  }
  return out;
}

// The document as the last synced manifest of this vault listed it: the version this
// device and the remote last agreed on. Read lazily, once per manifest, only for the
// documents the import finds changed on both sides.
class agreedDocuments {
 public:
  // Keeps references to the context, the current manifest and the file map, so all three must
  // outlive this object.
  agreedDocuments(workspaceSyncContext& sc, const workspaceSyncManifest& current, std::string last_manifest_id,
                  const workspaceSyncFileMap& files)
      : sc_(sc), current_(current), last_id_(std::move(last_manifest_id)), files_(files) {}

  std::optional<model::Block> operator()(std::string_view doc_id) {
    const workspaceSyncManifest* agreed = Manifest();
    if (agreed == nullptr) return std::nullopt;
    const workspaceSyncObject* object = nullptr;
    for (const workspaceSyncObject& o : agreed->Objects) {
      if (o.Kind == package::kKindDocument && o.ID == doc_id) object = &o;
    }
    if (object == nullptr) return std::nullopt;
    // Declared outside the branch that fills it, so that a fetched file is still held when it is
    // read at the end.
    std::optional<workspaceSyncCleanup> fetched;
    std::filesystem::path path;
    // The current manifest's copy serves when it has the same bytes.
    for (const workspaceSyncObject& o : current_.Objects) {
      if (o.Path != object->Path || o.Hash != object->Hash) continue;
      if (auto f = files_.find(o.Path); f != files_.end()) path = f->second;
    }
    if (path.empty()) {
      auto got = downloadCheckedWorkspaceSyncObject(sc_.Ctx, sc_.Store, *object);
      // Without an agreed version the merge still runs, but it only adds and takes nothing as
      // deleted.
      if (!got) return std::nullopt;
      path = got->Path;
      fetched = workspaceSyncCleanup::Adopt(got->Path);
    }
    return readSyncDocumentFile(path);
  }

 private:
  const workspaceSyncManifest* Manifest() {
    if (core::TrimSpace(last_id_).empty()) return nullptr;
    // The remote has not moved since the last sync, so its manifest is itself the agreed one, and
    // the merge then sees the remote side as unchanged.
    if (last_id_ == current_.ManifestID) return &current_;
    if (!loaded_) {
      // Set before the attempt, so a manifest that cannot be fetched is asked for once and not
      // again for each conflicting document.
      loaded_ = true;
      if (auto got = downloadWorkspaceHashSyncManifestAt(sc_.Ctx, sc_.Store, workspaceSyncManifestKey(last_id_))) {
        auto remove = workspaceSyncCleanup::Adopt(got->Object.Path);
        manifest_ = std::move(got->Manifest);
      }
    }
    return manifest_ ? &*manifest_ : nullptr;
  }

  workspaceSyncContext& sc_;
  const workspaceSyncManifest& current_;
  std::string last_id_;
  const workspaceSyncFileMap& files_;
  bool loaded_ = false;
  std::optional<workspaceSyncManifest> manifest_;
};

}  // namespace

std::string workspaceHashSyncWorkspaceID(std::string_view source_workspace_id) {
  const std::string_view id = core::TrimSpace(source_workspace_id);
  if (!id.empty()) return std::string(id);
  // The fallback comes from the data directory's path: "workspace-" and 16 hex digits, 26
  // characters in all. It stays the same between runs as long as that path does.
  return "workspace-" + core::SHA256Hex(filesys::DataDir().string()).substr(0, 16);
}

// On success the downloaded file belongs to the caller, which has to clean it up. On a hash
// failure it is removed here, because the caller then gets an error and no path.
core::Result<workspaceSyncRemoteObject> downloadCheckedWorkspaceSyncObject(const core::Context& ctx,
                                                                           workspaceSyncRemoteStore& store,
                                                                           const workspaceSyncObject& o) {
  const std::string key = workspaceSyncObjectRemoteName(o);
  auto got = store.Download(ctx, key);
  if (!got) return core::Fail(ListedObjectError(got.error(), key));
  auto hash = core::fileSHA256(got->Path);
  if (!hash || *hash != o.Hash) {
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot replace the hash error
    // reported below.
    std::filesystem::remove(got->Path, ec);
    if (!hash) return core::Fail(hash.error());
    return core::Fail("同步文件校验失败：" + o.Path);
  }
  return got;
}

core::Status uploadWorkspaceHashSyncFiles(workspaceSyncContext& sc) {
  auto snapshot = sc.Local.Snapshot();
  if (!snapshot) return core::Fail(snapshot.error());
  workspaceSyncResponse& reply = sc.Tally.Reply();
  reply.SkippedLargeFiles = snapshot->Prepared.SkippedLarge.Files;
  reply.SkippedLargeBytes = snapshot->Prepared.SkippedLarge.Bytes;

  const std::string vault_key = workspaceSyncVaultKeyFromSettings(sc.Settings);
  const workspaceSyncState state = loadWorkspaceSyncState(vault_key);

  std::optional<workspaceSyncManifest> remote;
  // A missing manifest means a first upload: no known hashes, no tombstones and an empty parent.
  // Any other error ends the upload, since going on would publish a manifest that drops the
  // remote's tombstones and its parent link.
  if (auto got = downloadWorkspaceHashSyncManifest(sc.Ctx, sc.Store)) {
    remote = std::move(*got);
  } else if (!IsWorkspaceSyncRemoteNotFound(got.error())) {
    return core::Fail(got.error());
  }
  std::unordered_set<std::string> remote_hashes;
  std::map<std::string, workspaceSyncTombstone> tombstones;
  std::string parent;
  if (remote) {
    // Content the manifest lists is taken as present on the remote, which saves a request for each
    // file.
    for (const workspaceSyncObject& o : remote->Objects) remote_hashes.insert(o.Hash);
    for (const workspaceSyncTombstone& t : remote->Tombstones) tombstones[t.Path] = t;
    parent = remote->ManifestID;
  }

  const std::string now = workspaceSyncTime();
  std::vector<workspaceSyncLocalObject>& local = snapshot->Objects.Objects;
  std::vector<workspaceSyncObject> objects;
  objects.reserve(local.size());
  // Holds views into the snapshot's own paths, not into the copies in objects, which are moved
  // into the manifest later.
  std::unordered_set<std::string_view> local_paths;
  for (workspaceSyncLocalObject& lo : local) {
    workspaceSyncObject& o = lo.Object;
    o.ObjectKey = workspaceSyncObjectKey(o.Hash);
    o.UpdatedAt = now;
    local_paths.insert(o.Path);
    objects.push_back(o);
    // The path holds new content: its old deletion no longer applies.
    if (auto t = tombstones.find(o.Path);
        t != tombstones.end() && !t->second.PreviousHash.empty() && t->second.PreviousHash != o.Hash) {
      // With a PreviousHash of h1, a local file with hash h2 removes the tombstone. One that still
      // has h1 leaves it in place, and so does a tombstone without a PreviousHash.
      tombstones.erase(t);
    }
  }
  const std::string device_id = workspaceSyncDeviceID();
  // Only paths in the saved state can produce a new tombstone. A remote file this device has not
  // synced yet is therefore not mistaken for one deleted here.
  for (const auto& [path, base] : state.BaseObjects) {
    if (local_paths.contains(path) || !goneLocally(base)) continue;
    // A deletion already recorded for the same content keeps its first time and device instead of
    // being stamped anew by each upload.
    if (auto t = tombstones.find(path); t != tombstones.end() && t->second.PreviousHash == base.Hash) continue;
    tombstones[path] = workspaceSyncTombstone{path, base.Kind, base.ID, now, device_id, base.Hash};
  }

  std::vector<workspaceSyncTask> tasks;
  for (const workspaceSyncLocalObject& lo : local) {
    const workspaceSyncObject& o = lo.Object;
    if (remote_hashes.contains(o.Hash)) {
      ++reply.SkippedFiles;
      continue;
    }
    // The key, path and type are captured by value because the task runs after this iteration's
    // references are gone.
    tasks.push_back({o.ObjectKey, [&sc, key = o.ObjectKey, file = lo.LocalPath,
                                   type = o.ContentType](const core::Context& ctx) -> core::Status {
                       auto sent = sc.Store.Upload(ctx, key, file, type);
                       if (!sent) return core::Fail(sent.error());
                       sc.Tally.Update([&](workspaceSyncResponse& r) {
                         ++r.UploadedFiles;
                         r.BytesUploaded += *sent;
                       });
                       return {};
                     }});
  }
  // All content has to be stored before a manifest may list it. A failed task returns here, and
  // the remote pointer goes on naming the earlier manifest.
  if (auto st = sc.RunTasks(std::move(tasks)); !st) return st;

  const package::workspacePackageManifest& pm = snapshot->Prepared.Data.Manifest;
  const std::string workspace_id = workspaceHashSyncWorkspaceID(pm.SourceWorkspaceID);
  workspaceSyncManifest manifest;
  manifest.Format = std::string(kHashManifestFormat);
  manifest.Version = kHashManifestVersion;
  manifest.Provider = sc.Settings.Provider;
  manifest.WorkspaceID = workspace_id;
  manifest.SourceWorkspaceID = workspace_id;
  manifest.ManifestID = generateWorkspaceSyncManifestID(workspace_id, now, device_id);
  manifest.ParentManifestID = parent;
  manifest.CreatedAt = pm.CreatedAt;
  manifest.UploadedAt = now;
  manifest.DeviceID = device_id;
  manifest.IncludePdf = pm.IncludePDF;
  for (const package::workspacePackageEntity& e : pm.Entities) manifest.Entities.push_back(SyncEntityOf(e));
  manifest.Counts = pm.Counts;
  manifest.Objects = std::move(objects);
  manifest.Tombstones = workspaceSyncSortedTombstones(tombstones);

  const std::string manifest_key = workspaceSyncManifestKey(manifest.ManifestID);
  if (auto st = sendHashSyncJSON(sc, "hash-manifest", manifest_key, ToJSON(manifest)); !st) return st;
  workspaceSyncLatestManifest latest{std::string(kLatestFormat), kLatestVersion, workspace_id, manifest.ManifestID,
                                     manifest_key, now};
  // A failure here returns before the vault state is saved, so the next run still compares with
  // the previous agreement.
  if (auto st = sendHashSyncJSON(sc, "latest", kLatestKey, ToJSON(latest)); !st) return st;

  reply.Uploaded = true;
  reply.UploadedAt = now;
  // Adds up every listed object, including those skipped as already stored. With three objects of
  // 100 bytes, one of them new, this is 300, while BytesUploaded is 100 plus the two JSON records.
  reply.PackageSize = 0;
  for (const workspaceSyncObject& o : manifest.Objects) reply.PackageSize += o.Size;
  (void)saveWorkspaceSyncStateFromObjects(vault_key, manifest.ManifestID, manifest.Objects, manifest.Tombstones);
  return {};
}

core::Status downloadWorkspaceHashSyncFiles(workspaceSyncContext& sc) {
  auto got = downloadWorkspaceHashSyncManifestWithObject(sc.Ctx, sc.Store);
  if (!got) return core::Fail(got.error());
  auto manifest_file = workspaceSyncCleanup::Adopt(got->Object.Path);
  const workspaceSyncManifest& manifest = got->Manifest;

  const std::string vault_key = workspaceSyncVaultKeyFromSettings(sc.Settings);
  const workspaceSyncState state = loadWorkspaceSyncState(vault_key);
  const workspaceSyncSwitches& switches = sc.Local.Switches();
  workspaceSyncLocalObjectMap local = sc.Local.Map();

  // Guards the file map and the downloaded files while the transfers run.
  std::mutex mu;
  workspaceSyncFileMap files;
  // Holds the fetched files until the function returns: the file map has only their paths, and
  // both the import and the lookup of agreed versions read them later.
  std::vector<workspaceSyncCleanup> downloaded;
  std::vector<workspaceSyncTask> tasks;
  workspaceSyncResponse& reply = sc.Tally.Reply();
  for (const workspaceSyncObject& o : manifest.Objects) {
    // Tasks are only queued in this loop, so an invalid entry ends the download before any listed
    // file is fetched or any local one changed.
    if (auto st = validateWorkspaceSyncObject(o); !st) return st;
    if ((o.Kind == "historyFile" && !switches.HistoryFiles) || (o.Kind == "resourceFile" && !switches.ResourceFiles)) {
      continue;
    }
    if (auto l = local.ByPath.find(o.Path); l != local.ByPath.end() && l->second.Object.Hash == o.Hash) {
      // The map points at the workspace's own file here, so it must not go into downloaded, whose
      // entries are cleaned up at the end.
      files[o.Path] = l->second.LocalPath;
      ++reply.SkippedFiles;
      continue;
    }
    // The object is copied into the task; the rest is captured by reference and outlives RunTasks,
    // which is called in this same function.
    tasks.push_back({workspaceSyncObjectRemoteName(o), [&, o](const core::Context& ctx) -> core::Status {
                       auto fetched = downloadCheckedWorkspaceSyncObject(ctx, sc.Store, o);
                       if (!fetched) return core::Fail(fetched.error());
                       {
                         std::lock_guard lock(mu);
                         files[o.Path] = fetched->Path;
                         downloaded.push_back(workspaceSyncCleanup::Adopt(fetched->Path));
                       }
                       sc.Tally.Update([&](workspaceSyncResponse& r) {
                         ++r.DownloadedFiles;
                         r.BytesDownloaded += fetched->Size;
                       });
                       return {};
                     }});
  }
  // A failed transfer returns before the tombstones and the import, so an incomplete set of files
  // does not reach the workspace.
  if (auto st = sc.RunTasks(std::move(tasks)); !st) return st;

  int64_t deleted = 0;
  auto applied = applyWorkspaceSyncTombstones(tombstonesMatchingImportedCopies(sc, manifest.Tombstones, local.ByPath),
                                              local.ByPath, deleted, state);
  // Added before the status is checked, so that files already deleted are counted even when a
  // later tombstone fails.
  reply.DeletedFiles += deleted;
  if (!applied) return applied;

  // The state was loaded before this download saves its own, so LastManifestID still names the
  // previous agreement, which is the base the merge needs.
  agreedDocuments agreed(sc, manifest, state.LastManifestID, files);
  if (auto st = importWorkspaceSyncDownload(sc, files, manifest, got->Object.ModifiedAt,
                                            [&](package::workspacePackageImportReport& report,
                                                package::workspacePackageData& data) {
                                              // Passed by reference because std::function would
                                              // otherwise copy the object, and the manifest it
                                              // loads would be cached in the copy.
                                              applyWorkspaceHashTextMergePlan(&report, &data, std::ref(agreed));
                                            });
      !st) {
    return st;
  }

  // The local files are mapped again because deletions, stamps and merges have changed them. The
  // state has to record the hashes now on disk: a merged document no longer has the one in the
  // manifest.
  workspaceSyncLocalObjectMap after = sc.Local.Map();
  (void)saveWorkspaceSyncStateFromLocalMap(vault_key, manifest.ManifestID, manifest.Tombstones, after.ByPath);
  return {};
}

core::Status runWorkspaceHashSync(workspaceSyncContext& sc) {
  return runWorkspaceSyncDirections(sc, uploadWorkspaceHashSyncFiles, downloadWorkspaceHashSyncFiles);
}

}  // namespace tarnwick::sync
