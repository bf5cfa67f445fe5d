/*
 * Syncs a workspace with a remote store file by file, using a manifest that lists each object's
 * path and hash. Upload compares local objects with that manifest, sends what differs, deletes
 * what is gone here and writes the new manifest last. Download fetches what differs, checks the
 * hashes and hands the files to the import. Both directions end by saving the objects as the base,
 * which a later download uses to tell real conflicts from one-sided changes. A cancelled upload
 * leaves a resume file, so the next one can skip what already arrived.
 */
#include "sync/file_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "cards/decks.h"
#include "core/json_fields.h"
#include "core/unicode.h"
#include "filesys/document_locations.h"
#include "filesys/history/resource_history.h"
#include "filesys/resource_files.h"
#include "package/hashes.h"
#include "package/import/apply.h"
#include "package/import/plan.h"
#include "sync/checks.h"
#include "sync/keys.h"
#include "sync/manifests.h"
#include "sync/state.h"

namespace tarnwick::sync {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How long the resume file may take to reach the remote once the sync has ended.
constexpr auto kResumeUploadTimeout = 15s;

// Follows symbolic links, so a dangling link counts as absent, and so does a directory.
bool fileExists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether a remote file that the upload's objects leave out still has its source here:
// a document or card deck that could not be read, a resource file that could not be
// hashed. Such a file is left on the remote; only what is really gone is deleted.
class LocalSources {
 public:
  // Keeps only a reference, so the package must outlive this object.
  explicit LocalSources(const preparedWorkspaceSyncPackage& p) : p_(p) {}

  // Asked only about remote files that have no local object. True keeps the file on the remote,
  // false lets the upload delete it.
  bool StillHeld(const workspaceSyncObject& o) {
    if (o.Kind == package::kKindDocument) {
      // The path must also be the one this ID maps to; a document stored under another path is a
      // leftover and may go even though the document exists.
      return o.Path == workspaceSyncEntityPath(o.Kind, o.ID) && fileExists(filesys::GetDocumentPath(o.ID));
    }
    if (o.Kind == package::kKindCardDeck) {
      if (o.Path != workspaceSyncEntityPath(o.Kind, o.ID)) return false;
      // The decks are listed at the first deck asked about and reused for the rest, so a pass
      // without missing decks never lists them.
      if (!decks_) {
        decks_.emplace();
        // A list that cannot be had keeps every deck file: nothing is known to be gone.
        if (auto listed = cards::ListCardDecks()) {
          for (const auto& d : *listed) decks_->insert(d.Deck.ID);
        } else {
          all_decks_held_ = true;
        }
      }
      return all_decks_held_ || decks_->contains(o.ID);
    }
    if (o.Kind == "resourceFile") {
      // With resource files switched off they count as not held, so the upload removes those
      // already on the remote.
      if (!p_.Switches.ResourceFiles) return false;
      for (const auto& r : p_.Data.Resources) {
        if (r.Resource.ID != o.ID || r.Resource.FileName.empty()) continue;
        struct stat st {};
        const fs::path file = filesys::GetResourcePath(r.Resource.Kind, r.Resource.FileName);
        if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
        // Over the size limit is left out on purpose, like a switched-off kind.
        return p_.Switches.SizeLimit <= 0 || st.st_size <= p_.Switches.SizeLimit;
      }
      return false;
    }
    // Other kinds have no source to look up here, so being left out of the local objects is enough
    // for deletion.
    return false;
  }

 private:
  const preparedWorkspaceSyncPackage& p_;
  std::optional<std::set<std::string>> decks_;
  bool all_decks_held_ = false;
};

std::vector<workspaceSyncEntity> syncEntities(const package::workspacePackageManifest& m) {
  std::vector<workspaceSyncEntity> out;
  out.reserve(m.Entities.size());
  for (const auto& e : m.Entities) out.push_back({e.Key, e.Kind, e.ID, e.Hash, e.SyncHash});
  return out;
}

// The agreed state after a pass; a failure to keep it costs the next download only a
// conflict it could have resolved, so it does not fail the pass.
void saveBase(const filesys::SyncSettings& s, const std::vector<workspaceSyncObject>& objects) {
  (void)saveWorkspaceSyncStateFromObjects(workspaceFileSyncVaultKey(s), "", objects, {});
}

// A conflict of the plan where one side still holds exactly what both sides last agreed
// on is no conflict: the other side's change wins. Without this, a device that
// downloads its own upload after editing would take its stale copy for a rival edit.
void resolveConflictsAgainstBase(package::workspacePackageImportReport& report, const workspaceSyncState& base,
                                 const workspaceSyncManifest& manifest,
                                 const std::map<std::string, workspaceSyncLocalObject>& local) {
  // Without a base, for instance before the first sync, nothing shows which side changed, so the
  // conflicts stay as the plan has them.
  if (base.BaseObjects.empty()) return;
  std::map<std::string_view, std::string_view> remote;
  for (const auto& o : manifest.Objects) remote.emplace(o.Path, o.Hash);
  bool changed = false;
  for (auto& item : report.Items) {
    if (item.Status != package::kStatusConflict) continue;
    const std::string path = workspaceSyncEntityPath(item.Kind, item.ID);
    auto agreed = base.BaseObjects.find(path);
    auto theirs = remote.find(path);
    // An entity missing from the base was never agreed on, and one missing from the manifest has
    // no remote hash to compare, so both stay conflicts.
    if (agreed == base.BaseObjects.end() || theirs == remote.end()) continue;
    // With an agreed hash of A, remote A and local B means only this side changed, so the import
    // skips the item. Remote B and local A takes the update. Remote B and local C stays a
    // conflict.
    if (theirs->second == agreed->second.Hash) {
      item.Status = std::string(package::kStatusSkip);
      item.Reason = "remote_unchanged_since_last_sync";
      changed = true;
    } else if (auto mine = local.find(path); mine != local.end() && mine->second.Object.Hash == agreed->second.Hash) {
      item.Status = std::string(package::kStatusUpdate);
      item.Reason = "local_unchanged_since_last_sync";
      changed = true;
    }
  }
  if (!changed) return;
  // The counts are tallied by status, so they are rebuilt to match the statuses changed above.
  report.Counts.clear();
  for (const auto& item : report.Items) ++report.Counts[item.Status];
}

}  // namespace

// The provider and the workspace ID are left out when empty; the other fields are written even
// then.
core::OrderedJson ToJSON(const workspaceSyncResumeManifest& m) {
  core::OrderedJson j;
  j["format"] = m.Format;
  j["version"] = m.Version;
  core::PutNonEmpty(j, "provider", m.Provider);
  core::PutNonEmpty(j, "sourceWorkspaceId", m.SourceWorkspaceID);
  j["updatedAt"] = m.UpdatedAt;
  core::OrderedJson objects = core::OrderedJson::array();
  for (const auto& o : m.Objects) objects.push_back(ToJSON(o));
  j["objects"] = std::move(objects);
  return j;
}

// The prefix gives file sync a state key of its own, distinct from the bare vault key of the same
// settings.
std::string workspaceFileSyncVaultKey(const filesys::SyncSettings& s) {
  return "files|" + workspaceSyncVaultKeyFromSettings(s);
}

// Resuming only saves work, so a resume file that is absent, unreadable, of another format or
// version, or from another workspace gives an empty map instead of an error. The upload then
// simply sends those files again.
std::map<std::string, workspaceSyncObject> downloadWorkspaceSyncResumeObjectMap(const core::Context& ctx,
                                                                                workspaceSyncRemoteStore& store,
                                                                                std::string_view workspace_id) {
  std::map<std::string, workspaceSyncObject> out;
  auto object = store.Download(ctx, kResumeKey);
  if (!object) return out;
  const workspaceSyncCleanup cleanup = workspaceSyncCleanup::Adopt(object->Path);
  auto json = readWorkspaceSyncJSONFile(object->Path);
  if (!json || !json->is_object()) return out;
  std::string format, source;
  int64_t version = 0;
  if (!core::ReadText(*json, "format", format) || !core::ReadInt(*json, "version", version) ||
      !core::ReadText(*json, "sourceWorkspaceId", source)) {
    return out;
  }
  if (format != kResumeFormat || version != kResumeVersion) return out;
  const std::string_view want = core::TrimSpace(workspace_id);
  // A blank workspace ID accepts a resume file from whichever workspace wrote it.
  if (!want.empty() && want != core::TrimSpace(source)) return out;
  const core::Json* objects = core::FindKeyFold(*json, "objects");
  if (objects == nullptr || !objects->is_array()) return out;
  for (const core::Json& e : *objects) {
    workspaceSyncObject o;
    // One bad entry is dropped and the rest stay usable; the file it named is just uploaded again.
    if (!FromJSON(e, o) || !validateWorkspaceSyncObject(o)) continue;
    // The key is copied out before the object is moved into the map. When a path is listed twice,
    // the last entry wins.
    std::string path = o.Path;
    out.insert_or_assign(std::move(path), std::move(o));
  }
  return out;
}

void persistWorkspaceSyncResumeManifest(workspaceSyncRemoteStore& store, std::string_view provider,
                                        std::string_view workspace_id, std::vector<workspaceSyncObject> objects) {
  // With nothing uploaded there is nothing to resume, and a resume file already on the remote is
  // left as it is.
  if (objects.empty()) return;
  // Uploads may finish in varying order; sorting by path makes the list independent of it.
  std::sort(objects.begin(), objects.end(),
            [](const workspaceSyncObject& a, const workspaceSyncObject& b) { return a.Path < b.Path; });
  workspaceSyncResumeManifest m;
  m.Format = std::string(kResumeFormat);
  m.Version = kResumeVersion;
  m.Provider = std::string(provider);
  m.SourceWorkspaceID = std::string(core::TrimSpace(workspace_id));
  m.UpdatedAt = workspaceSyncTime();
  m.Objects = std::move(objects);
  auto file = writeWorkspaceSyncJSONTemp("resume", ToJSON(m));
  if (!file) return;
  // The sync's own context is already cancelled when this runs, so the upload gets a fresh one,
  // with a time limit so that it cannot hold up the end of the sync for long.
  const core::Context ctx = core::Context::Background().WithTimeout(kResumeUploadTimeout);
  (void)store.Upload(ctx, kResumeKey, file->Path, kJSONContentType);
}

// The order matters: uploads first, then deletes, then the manifest, then the base. A failure on
// the way returns before the manifest is replaced, so a new manifest never lists a file whose
// upload failed.
core::Status uploadWorkspaceSyncFiles(workspaceSyncContext& sc) {
  auto snap = sc.Local.Snapshot();
  if (!snap) return core::Fail(snap.error());
  const package::workspacePackageData& data = snap->Prepared.Data;
  workspaceSyncResponse& reply = sc.Tally.Reply();
  reply.SkippedLargeFiles = snap->Prepared.SkippedLarge.Files;
  reply.SkippedLargeBytes = snap->Prepared.SkippedLarge.Bytes;

  std::optional<workspaceSyncManifest> remote;
  if (auto got = downloadWorkspaceSyncManifest(sc.Ctx, sc.Store)) {
    // Only "not found" means a first upload, which leaves `remote` unset. Other errors end the
    // pass, because what the remote holds is then unknown.
    remote = std::move(*got);
  } else if (!IsWorkspaceSyncRemoteNotFound(got.error())) {
    return core::Fail(got.error());
  }
  const std::string& workspace_id = data.Manifest.SourceWorkspaceID;
  const auto resume = downloadWorkspaceSyncResumeObjectMap(sc.Ctx, sc.Store, workspace_id);
  std::map<std::string_view, std::string_view> remote_hashes;
  if (remote) {
    for (const auto& o : remote->Objects) remote_hashes.emplace(o.Path, o.Hash);
  }

  // What reached the remote in this upload (and the resumed upload before it).
  std::mutex uploaded_mu;
  std::vector<workspaceSyncObject> uploaded;  // guarded by uploaded_mu
  // The views point into the snapshot, not into `objects`, so they stay valid when `objects` is
  // moved into the manifest below.
  std::set<std::string_view> local_paths;
  std::vector<workspaceSyncObject> objects;
  objects.reserve(snap->Objects.Objects.size());
  std::vector<workspaceSyncTask> tasks;
  int64_t resumed = 0;
  int64_t sent = 0, deleted = 0;  // this pass's, changed under the tally's lock
  for (const workspaceSyncLocalObject& lo : snap->Objects.Objects) {
    const workspaceSyncObject& o = lo.Object;
    local_paths.insert(o.Path);
    objects.push_back(o);
    // The manifest's hash is taken as proof that the remote has this content; the file itself is
    // not looked up.
    if (auto r = remote_hashes.find(o.Path); r != remote_hashes.end() && r->second == o.Hash) {
      ++reply.SkippedFiles;
      continue;
    }
    // Kind, hash and size must all match, since the file may have been edited after the cancelled
    // upload.
    if (auto r = resume.find(o.Path);
        r != resume.end() && r->second.Kind == o.Kind && r->second.Hash == o.Hash && r->second.Size == o.Size) {
      // Recorded again so that a second cancellation keeps it in the next resume file. No lock is
      // needed, as no task is running yet.
      uploaded.push_back(o);
      ++reply.SkippedFiles;
      ++resumed;
      continue;
    }
    // The task holds references to locals of this function and to an element of the snapshot, so
    // it must have ended before either goes away.
    tasks.push_back({o.Path, [&sc, &uploaded_mu, &uploaded, &sent, &lo](const core::Context& ctx) -> core::Status {
                       auto n = sc.Store.Upload(ctx, lo.Object.Path, lo.LocalPath, lo.Object.ContentType);
                       if (!n) return core::Fail(n.error());
                       sc.Tally.Update([&](workspaceSyncResponse& r) {
                         ++r.UploadedFiles;
                         r.BytesUploaded += *n;
                         ++sent;
                       });
                       std::lock_guard lock(uploaded_mu);
                       uploaded.push_back(lo.Object);
                       return {};
                     }});
  }
  if (auto st = sc.RunTasks(std::move(tasks)); !st) {
    // Only a cancellation writes the resume file; other errors are returned without one.
    if (IsWorkspaceSyncCancelled(st.error())) {
      std::vector<workspaceSyncObject> copy;
      {
        std::lock_guard lock(uploaded_mu);
        copy = uploaded;
      }
      persistWorkspaceSyncResumeManifest(sc.Store, sc.Settings.Provider, workspace_id, std::move(copy));
    }
    return st;
  }

  if (remote) {
    LocalSources sources(snap->Prepared);
    std::vector<workspaceSyncTask> deletes;
    for (const auto& o : remote->Objects) {
      // Files with a local object stay, and so do those whose source is still here but could not
      // be packed.
      if (local_paths.contains(o.Path) || sources.StillHeld(o)) continue;
      deletes.push_back({o.Path, [&sc, &deleted, path = o.Path](const core::Context& ctx) -> core::Status {
                           if (auto st = sc.Store.Delete(ctx, path); !st) return st;
                           sc.Tally.Update([&](workspaceSyncResponse& r) {
                             ++r.DeletedFiles;
                             ++deleted;
                           });
                           return {};
                         }});
    }
    if (auto st = sc.RunTasks(std::move(deletes)); !st) return st;
  }

  const std::string uploaded_at = workspaceSyncTime();
  workspaceSyncManifest m;
  m.Format = std::string(kFilesManifestFormat);
  m.Version = kFilesManifestVersion;
  m.Provider = sc.Settings.Provider;
  m.SourceWorkspaceID = workspace_id;
  m.CreatedAt = data.Manifest.CreatedAt;
  m.UploadedAt = uploaded_at;
  m.IncludePdf = data.Manifest.IncludePDF;
  m.Entities = syncEntities(data.Manifest);
  m.Counts = data.Manifest.Counts;
  m.Objects = std::move(objects);
  int64_t total = 0;
  for (const auto& o : m.Objects) total += o.Size;
  reply.PackageSize = total;

  // The manifest is rewritten only when the remote changed or has none. Resumed files count too:
  // they are on the remote, but its manifest does not list them yet.
  if (sent > 0 || deleted > 0 || !remote || resumed > 0) {
    auto file = writeWorkspaceSyncJSONTemp("manifest", ToJSON(m));
    if (!file) return core::Fail(file.error());
    auto n = sc.Store.Upload(sc.Ctx, kFilesManifestKey, file->Path, kJSONContentType);
    if (!n) return core::Fail(core::Wrap(n.error(), kFilesManifestKey));
    // The manifest counts as a file as well: three objects sent are reported as four uploaded
    // files, and its bytes are added to both sizes.
    ++reply.UploadedFiles;
    reply.BytesUploaded += *n;
    reply.PackageSize += *n;
    reply.Uploaded = true;
    reply.UploadedAt = uploaded_at;
    (void)sc.Store.Delete(sc.Ctx, kResumeKey);
  } else {
    // `remote` is set here, because its absence takes the branch above. Nothing was written, so
    // the reply gives the time of the earlier upload.
    reply.UploadedAt = remote->UploadedAt;
    reply.RemoteUpdatedAt = remote->UploadedAt;
  }
  saveBase(sc.Settings, m.Objects);
  return {};
}

// Nothing is imported until every wanted file is at hand and its hash agrees, so a failed or
// cancelled transfer returns before the import starts.
core::Status downloadWorkspaceSyncFiles(workspaceSyncContext& sc) {
  auto downloaded = downloadWorkspaceSyncManifestWithObject(sc.Ctx, sc.Store);
  if (!downloaded) return core::Fail(downloaded.error());
  const workspaceSyncCleanup manifest_file = workspaceSyncCleanup::Adopt(downloaded->Object.Path);
  const workspaceSyncManifest& manifest = downloaded->Manifest;
  const workspaceSyncSwitches& sw = sc.Local.Switches();
  // Without local objects every listed file is fetched.
  const workspaceSyncLocalObjectMap local = sc.Local.Map();

  std::mutex files_mu;
  workspaceSyncFileMap files;                  // guarded by files_mu while the batch runs
  std::vector<workspaceSyncCleanup> fetched;   // guarded by files_mu
  std::vector<workspaceSyncTask> tasks;
  workspaceSyncResponse& reply = sc.Tally.Reply();
  for (const workspaceSyncObject& o : manifest.Objects) {
    // One invalid entry fails the whole download, and does so before a single file is fetched, as
    // the tasks run only after this loop.
    if (auto st = validateWorkspaceSyncObject(o); !st) return st;
    if ((o.Kind == "historyFile" && !sw.HistoryFiles) || (o.Kind == "resourceFile" && !sw.ResourceFiles)) continue;
    if (auto l = local.ByPath.find(o.Path); l != local.ByPath.end() && l->second.Object.Hash == o.Hash) {
      // The import reads the local file in place of a download. The map needs no lock here, since
      // the tasks have not started.
      files[o.Path] = l->second.LocalPath;
      ++reply.SkippedFiles;
      continue;
    }
    tasks.push_back({o.Path, [&sc, &files_mu, &files, &fetched, &o](const core::Context& ctx) -> core::Status {
                       auto got = sc.Store.Download(ctx, o.Path);
                       // A file the manifest lists and the remote lacks means a damaged
                       // remote, never an empty one.
                       if (!got) return core::Fail(ListedObjectError(got.error(), o.Path));
                       // Adopted before the hash check, so that a file failing it is covered by
                       // the cleanup too.
                       workspaceSyncCleanup file = workspaceSyncCleanup::Adopt(got->Path);
                       auto hash = package::hashFile(got->Path);
                       if (!hash) return core::Fail(hash.error());
                       if (!o.Hash.empty() && *hash != o.Hash) return core::Fail("同步文件校验失败：" + o.Path);
                       std::lock_guard lock(files_mu);
                       files[o.Path] = got->Path;
                       // The cleanups are kept until this function returns, because the import
                       // still has to read the files.
                       fetched.push_back(std::move(file));
                       sc.Tally.Update([&](workspaceSyncResponse& r) {
                         ++r.DownloadedFiles;
                         r.BytesDownloaded += got->Size;
                       });
                       return {};
                     }});
  }
  if (auto st = sc.RunTasks(std::move(tasks)); !st) return st;

  // Loaded before the import and before the save below, which replaces this base with the new one.
  const workspaceSyncState base = loadWorkspaceSyncState(workspaceFileSyncVaultKey(sc.Settings));
  if (auto st = importWorkspaceSyncDownload(sc, files, manifest, downloaded->Object.ModifiedAt,
                                            [&](package::workspacePackageImportReport& report,
                                                package::workspacePackageData&) {
                                              resolveConflictsAgainstBase(report, base, manifest, local.ByPath);
                                            });
      !st) {
    return st;
  }
  // The manifest's hashes become the base. An entity skipped with local B against remote A keeps A
  // as its base, so its local edit still shows as a one-sided change next time.
  saveBase(sc.Settings, manifest.Objects);
  return {};
}

// Hands over both passes; which of them run, and in what order, is decided by the called function.
core::Status runWorkspaceFileSync(workspaceSyncContext& sc) {
  return runWorkspaceSyncDirections(sc, uploadWorkspaceSyncFiles, downloadWorkspaceSyncFiles);
}

}  // namespace tarnwick::sync
