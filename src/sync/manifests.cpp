/*
 * Fetches a sync manifest from the remote store, parses it and hands it over only once its format,
 * ids and objects have passed their checks. The package strategy reads one fixed key, while the
 * hash strategy first reads a pointer at a fixed key and then the manifest whose key the pointer
 * holds. Downloads land in temporary files held by a guard, which deletes them on an early return.
 * The variants that return the manifest alone take the same route and then drop the file.
 */
#include "sync/manifests.h"

#include <set>
#include <system_error>

#include "core/unicode.h"
#include "sync/checks.h"
#include "sync/keys.h"

namespace tarnwick::sync {

namespace {

// Removes the downloaded file when it goes out of scope, unless released.
struct RemoveUnlessKept {
  std::filesystem::path path;
  bool keep = false;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program during unwinding.
  ~RemoveUnlessKept() {
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// T cannot be deduced from the path, so callers name it, and it selects the FromJSON overload.
// Only the JSON's shape is checked here; the callers check format, version and contents.
template <class T>
core::Result<T> ReadRecord(const std::filesystem::path& path) {
  auto json = readWorkspaceSyncJSONFile(path);
  if (!json) return core::Fail(json.error());
  T record;
  if (auto st = FromJSON(*json, record); !st) return core::Fail(st.error());
  return record;
}

// The manifest of a download, its file removed.
core::Result<workspaceSyncManifest> ManifestAlone(core::Result<DownloadedManifest> got) {
  if (!got) return core::Fail(got.error());
  // Never released, so the file goes on return, after the manifest has been moved into the result.
  RemoveUnlessKept guard{got->Object.Path};
  return std::move(got->Manifest);
}

}  // namespace

core::Result<DownloadedManifest> downloadWorkspaceSyncManifestWithObject(const core::Context& ctx,
                                                                         workspaceSyncRemoteStore& store) {
  auto object = store.Download(ctx, kFilesManifestKey);
  if (!object) return core::Fail(object.error());
  // The guard holds its own copy of the path, so moving the object out at the end does not disturb
  // it.
  RemoveUnlessKept guard{object->Path};
  auto manifest = ReadRecord<workspaceSyncManifest>(object->Path);
  if (!manifest) return core::Fail(manifest.error());
  // Both must match exactly, so a newer version is refused just like an older one.
  if (manifest->Format != kFilesManifestFormat || manifest->Version != kFilesManifestVersion) {
    return core::Fail("不支持的同步清单");
  }
  if (core::TrimSpace(manifest->SourceWorkspaceID).empty()) return core::Fail("同步清单缺少工作区 ID");
  // Paths are compared byte for byte, so "a.json" and "A.json" count as two files. Later steps key
  // files by path, where two entries with one path could not both be kept.
  std::set<std::string> seen;
  for (const workspaceSyncObject& o : manifest->Objects) {
    if (auto st = validateWorkspaceSyncObject(o); !st) return core::Fail(st.error());
    if (!seen.insert(o.Path).second) return core::Fail("同步清单存在重复文件：" + o.Path);
  }
  // Set after the last check, because from here on the caller owns the file.
  guard.keep = true;
  return DownloadedManifest{std::move(*manifest), std::move(*object)};
}

core::Result<workspaceSyncManifest> downloadWorkspaceSyncManifest(const core::Context& ctx,
                                                                  workspaceSyncRemoteStore& store) {
  return ManifestAlone(downloadWorkspaceSyncManifestWithObject(ctx, store));
}

core::Result<DownloadedManifest> downloadWorkspaceHashSyncManifestWithObject(const core::Context& ctx,
                                                                             workspaceSyncRemoteStore& store) {
  auto pointer_object = store.Download(ctx, kLatestKey);
  if (!pointer_object) return core::Fail(pointer_object.error());
  workspaceSyncLatestManifest pointer;
  {
    // This block ends the guard's life early, so the pointer's file is gone before the manifest is
    // downloaded; only the parsed pointer outlives it.
    RemoveUnlessKept pointer_guard{pointer_object->Path};
    auto read = ReadRecord<workspaceSyncLatestManifest>(pointer_object->Path);
    if (!read) return core::Fail(read.error());
    pointer = std::move(*read);
  }
  if (pointer.Format != kLatestFormat || pointer.Version != kLatestVersion ||
      core::TrimSpace(pointer.ManifestKey).empty()) {
    return core::Fail("不支持的哈希同步指针");
  }
  // The key comes from remote data and is checked before it is used for a download:
  // "objects/x.json" is refused for its prefix alone.
  if (!isSafeSyncName(pointer.ManifestKey) || !pointer.ManifestKey.starts_with("manifests/")) {
    return core::Fail("invalid hash sync manifest key: " + pointer.ManifestKey, std::string(core::kInvalid));
  }
  // The pointer names it, so a missing manifest is a broken remote, not an empty one.
  return downloadWorkspaceHashSyncManifestAt(ctx, store, pointer.ManifestKey);
}

core::Result<DownloadedManifest> downloadWorkspaceHashSyncManifestAt(const core::Context& ctx,
                                                                     workspaceSyncRemoteStore& store,
                                                                     std::string_view key) {
  auto object = store.Download(ctx, key);
  if (!object) return core::Fail(ListedObjectError(object.error(), key));
  RemoveUnlessKept guard{object->Path};
  auto manifest = ReadRecord<workspaceSyncManifest>(object->Path);
  if (!manifest) return core::Fail(manifest.error());
  if (manifest->Format != kHashManifestFormat || manifest->Version != kHashManifestVersion) {
    return core::Fail("不支持的哈希同步清单");
  }
  if (core::TrimSpace(manifest->ManifestID).empty() || core::TrimSpace(manifest->SourceWorkspaceID).empty()) {
    return core::Fail("哈希同步清单缺少工作区或清单 ID");
  }
  std::set<std::string> seen;
  for (workspaceSyncObject& o : manifest->Objects) {
    // Written back into the manifest, and done first, so that the two checks below and the caller
    // all see the final key rather than the one in the file.
    o.ObjectKey = workspaceSyncObjectRemoteName(o);
    // Content lives only under its own hash's folder; any other key would make the
    // download fetch (with our credentials) whatever the manifest's writer chose.
    if (!IsContentAddressedKey(o.ObjectKey)) {
      return core::Fail("invalid hash sync object key: " + o.ObjectKey, std::string(core::kInvalid));
    }
    if (auto st = validateWorkspaceSyncObject(o); !st) return core::Fail(st.error());
    if (!seen.insert(o.Path).second) return core::Fail("哈希同步清单存在重复文件：" + o.Path);
  }
  // Tombstones are validated one by one; the duplicate check above covers objects only.
  for (const workspaceSyncTombstone& t : manifest->Tombstones) {
    if (auto st = validateWorkspaceSyncTombstone(t); !st) return core::Fail(st.error());
  }
  guard.keep = true;
  return DownloadedManifest{std::move(*manifest), std::move(*object)};
}

core::Result<workspaceSyncManifest> downloadWorkspaceHashSyncManifest(const core::Context& ctx,
                                                                      workspaceSyncRemoteStore& store) {
  return ManifestAlone(downloadWorkspaceHashSyncManifestWithObject(ctx, store));
}

}  // namespace tarnwick::sync
