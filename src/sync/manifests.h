// Downloading and checking the manifests of both strategies. A "WithObject" call leaves
// the manifest's temporary file to the caller on success; every failure removes it.
#pragma once

#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "sync/records.h"
#include "sync/remote_store.h"

namespace tarnwick::sync {

struct DownloadedManifest {
  workspaceSyncManifest Manifest;
  workspaceSyncRemoteObject Object;
};

// "manifest.json" of the strategy "package".
core::Result<DownloadedManifest> downloadWorkspaceSyncManifestWithObject(const core::Context& ctx,
                                                                         workspaceSyncRemoteStore& store);
core::Result<workspaceSyncManifest> downloadWorkspaceSyncManifest(const core::Context& ctx,
                                                                  workspaceSyncRemoteStore& store);

// "latest.json" and the manifest it points to, of the strategy "hash". Every object's
// "objectKey" comes back filled (from its hash when it had none) and trimmed, and only the
// content-addressed form is accepted.
core::Result<DownloadedManifest> downloadWorkspaceHashSyncManifestWithObject(const core::Context& ctx,
                                                                             workspaceSyncRemoteStore& store);
core::Result<workspaceSyncManifest> downloadWorkspaceHashSyncManifest(const core::Context& ctx,
                                                                      workspaceSyncRemoteStore& store);
// One hash manifest by its key (manifests/<id>.json), with the same checks. The key is
// listed by someone (the pointer, a sync state), so a missing one is a broken remote.
core::Result<DownloadedManifest> downloadWorkspaceHashSyncManifestAt(const core::Context& ctx,
                                                                     workspaceSyncRemoteStore& store,
                                                                     std::string_view key);

}  // namespace tarnwick::sync
