// The local sync state ("storage/workspace-sync-state.json", one vault per remote target)
// and the tombstones a downloaded manifest brings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sync/records.h"

namespace tarnwick::sync {

inline constexpr std::string_view kSyncStateFileName = "workspace-sync-state.json";
std::filesystem::path workspaceSyncStatePath();

// Never fails: a missing, unreadable or undecodable file gives a fresh state.
workspaceSyncState loadWorkspaceSyncState(std::string_view vault_key);
// Replaces only this state's vault; every other vault of the file stays as it was.
core::Status saveWorkspaceSyncState(const workspaceSyncState& state);
core::Status saveWorkspaceSyncStateFromObjects(std::string_view vault_key, std::string_view last_manifest_id,
                                               const std::vector<workspaceSyncObject>& objects,
                                               const std::vector<workspaceSyncTombstone>& tombstones);
core::Status saveWorkspaceSyncStateFromLocalMap(std::string_view vault_key, std::string_view last_manifest_id,
                                                const std::vector<workspaceSyncTombstone>& tombstones,
                                                const std::map<std::string, workspaceSyncLocalObject>& local);

std::vector<workspaceSyncTombstone> workspaceSyncSortedTombstones(
    const std::map<std::string, workspaceSyncTombstone>& tombstones);

// Moves one document into the trash; the default is the trash's own move.
using DeleteSyncDocumentFn = std::function<core::Status(std::string_view doc_id)>;
core::Status trashSyncDocument(std::string_view doc_id);

// Applies a downloaded manifest's tombstones before its import. A tombstone deletes only
// a document, and only when the local object at its path is that document (same kind and
// id), its "previousHash" (when given) is the local hash, and this vault's base object at
// that path has the local hash too: the file is exactly what this device last synced.
// The document goes into the trash, never for good. The first invalid tombstone stops
// the step (deletions made stay); a failed deletion is passed over and not counted.
core::Status applyWorkspaceSyncTombstones(const std::vector<workspaceSyncTombstone>& tombstones,
                                          const std::map<std::string, workspaceSyncLocalObject>& local,
                                          int64_t& deleted_files, const workspaceSyncState& state,
                                          const DeleteSyncDocumentFn& delete_document = trashSyncDocument);

}  // namespace tarnwick::sync
