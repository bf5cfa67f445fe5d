// The strategy "hash": the remote as a content-addressed store. Every file lives once
// under objects/sha256/<2 hex>/<hash>; each upload adds a manifest listing every file
// (and the deletions known then) that names its parent, and then replaces "latest.json",
// the pointer to the newest manifest. Nothing on the remote is ever deleted.
//
// Each pass runs on the request's thread; only its object transfers run on the workers of
// the task batches, and they share one lock per pass (the tally's, and the pass's own for
// its file map and temporary files).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/block.h"
#include "sync/local_objects.h"
#include "sync/records.h"
#include "sync/remote_store.h"
#include "sync/strategy.h"

namespace tarnwick::sync {

// Sends the objects the remote manifest does not hold yet, then a new manifest whose
// parent is the remote's current one, then "latest.json"; records local deletions as
// tombstones and saves the vault's state.
core::Status uploadWorkspaceHashSyncFiles(workspaceSyncContext& sc);
// Fetches the objects whose content differs from the local copy (each checked against its
// hash), carries out the remote deletions, merges documents changed on both sides, and
// imports the result under the conflict mode.
core::Status downloadWorkspaceHashSyncFiles(workspaceSyncContext& sc);

// Downloads an object and checks its bytes against the manifest's hash: a mismatch fails
// with "同步文件校验失败：%s" (the object's path) and leaves no file behind.
core::Result<workspaceSyncRemoteObject> downloadCheckedWorkspaceSyncObject(const core::Context& ctx,
                                                                           workspaceSyncRemoteStore& store,
                                                                           const workspaceSyncObject& o);

// The id the manifests of this workspace carry: the package's source workspace id,
// trimmed, or "workspace-" and 16 hex digits of the data directory's path.
std::string workspaceHashSyncWorkspaceID(std::string_view source_workspace_id);

}  // namespace tarnwick::sync
