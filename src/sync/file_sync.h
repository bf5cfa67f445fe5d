// The strategy "package": the workspace's package layout mirrored file by file on the
// remote, one "manifest.json" listing every file, written last. An interrupted upload
// leaves "resume.json" with what already reached the remote, so that the next upload
// does not send it again; a download fetches what differs from the local files and
// applies it through the package import.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "sync/records.h"
#include "sync/remote_store.h"
#include "sync/strategy.h"

namespace tarnwick::sync {

inline constexpr std::string_view kResumeFormat = "vzq.workspace.resume";
inline constexpr int64_t kResumeVersion = 1;

// "resume.json".
struct workspaceSyncResumeManifest {
  std::string Format;
  int64_t Version = 0;
  std::string Provider;           // omitted when empty
  std::string SourceWorkspaceID;  // omitted when empty
  std::string UpdatedAt;
  std::vector<workspaceSyncObject> Objects;  // sorted by path
};
core::OrderedJson ToJSON(const workspaceSyncResumeManifest& m);

core::Status uploadWorkspaceSyncFiles(workspaceSyncContext& sc);
core::Status downloadWorkspaceSyncFiles(workspaceSyncContext& sc);

// The objects an interrupted upload of this workspace already sent, by path; empty when
// there is no usable resume file. Never fails.
std::map<std::string, workspaceSyncObject> downloadWorkspaceSyncResumeObjectMap(const core::Context& ctx,
                                                                                workspaceSyncRemoteStore& store,
                                                                                std::string_view workspace_id);
// Sends "resume.json" under a time limit of its own (the sync's context has ended by
// then); nothing for an empty list. Never fails.
void persistWorkspaceSyncResumeManifest(workspaceSyncRemoteStore& store, std::string_view provider,
                                        std::string_view workspace_id, std::vector<workspaceSyncObject> objects);

// The state vault of this strategy for the settings' remote: what this device and the
// remote last agreed on, path by path (kept apart from the "hash" strategy's vault).
std::string workspaceFileSyncVaultKey(const filesys::SyncSettings& s);

}  // namespace tarnwick::sync
