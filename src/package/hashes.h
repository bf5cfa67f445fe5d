// How each record of a package is keyed and compared. Two installations must compute the
// same hash for the same record, so the hashes are taken over the one JSON writer's compact
// form: record members in declared order, free maps in byte order, its escaping and
// number forms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "package/records.h"

namespace tarnwick::package {

// SHA-256 of the value's compact JSON, 64 lower-case hexadecimal digits. A value the
// writer cannot encode (a number that is not finite) hashes its plain text dump instead.
std::string canonicalHash(const core::OrderedJson& value);
std::string canonicalHash(const workspacePackageRecord& record);

// The hash a sync compares: for a "resource" and the "settings" the fields that change
// without the user changing anything are left out; every other kind is canonicalHash.
std::string canonicalWorkspaceEntityHash(std::string_view kind, const workspacePackageRecord& record);

// The copy of a resource record that its sync hash is taken over: the catalogue record
// without "fileName", "createdAt", "updatedAt" and "url", and the state records without
// their revisions and times.
workspacePackageResourceData stableWorkspacePackageResourceForSync(const workspacePackageResourceData& r);
// The settings without the client's layout ("workbench"), the pomodoro section and the
// sync status fields.
core::OrderedJson stableWorkspaceSettingsForSync(const filesys::WorkspaceSettings& s);

// SHA-256 of a file's content, read in pieces; the open or read error otherwise.
core::Result<std::string> hashFile(const std::filesystem::path& path);

// kind ":" id, each trimmed of white space.
std::string workspaceEntityKey(std::string_view kind, std::string_view id);
// sourceWorkspaceId "|" entityKey, each trimmed: the key of the last import's record.
std::string syncStateKey(std::string_view source_workspace_id, std::string_view entity_key);

}  // namespace tarnwick::package
