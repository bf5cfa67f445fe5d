// Unique sibling names. Documents, notebooks and resources that share a place (a
// notebook, or the top level, which "notebook-1" shares) share one name space compared
// trimmed and lower-cased; a clash gets "(1)", "(2)" ... before the extension.
//
// workspaceNamingMutex() is held from choosing a name until the item is stored under it,
// so two requests cannot pick the same name. It also guards the repair marker.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/lock_order.h"

namespace tarnwick::api {

using WorkspaceNamingMutex = core::RankedMutex<core::LockRank::kWorkspaceNaming>;
WorkspaceNamingMutex& workspaceNamingMutex();

std::string normalizedWorkspaceSiblingName(std::string_view name);
std::string normalizedWorkspaceFolderID(std::string_view folder_id);

// Name keys used in a folder, leaving out the item of that kind and id.
std::set<std::string> workspaceSiblingNames(std::string_view folder_id, std::string_view skip_kind,
                                            std::string_view skip_id);
std::string uniqueWorkspaceSiblingNameFromUsed(const std::set<std::string>& used,
                                               std::string_view wanted);
// The caller holds workspaceNamingMutex() until the item is stored.
std::string allocateUniqueWorkspaceSiblingNameLocked(std::string_view folder_id,
                                                     std::string_view wanted,
                                                     std::string_view skip_kind,
                                                     std::string_view skip_id);

// Once per data directory: later duplicates of a folder are renamed. Takes the lock.
void repairDuplicateWorkspaceSiblingNames();
bool renameWorkspaceSibling(std::string_view kind, std::string_view id, std::string_view name);

// Forgets the repaired data directory (tests start each workspace afresh).
void ResetWorkspaceNameRepairForTest();

}  // namespace tarnwick::api
