// Names of sync: remote keys of content and manifests, manifest ids, the device id, the
// vault key, upload content types, the sync time, and which paths are history files.
// All pure but the device id (the host name) and the history walk (the data directory).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesys/workspace_settings.h"
#include "sync/records.h"

namespace tarnwick::sync {

// Lexical clean of a "/"-separated path: repeated "/" and "." dropped, "x/.." folded,
// "" gives ".".
std::string CleanSlashPath(std::string_view path);
// The path trimmed of white space, every "\" turned into "/".
std::string NormalizeSyncPath(std::string_view path);
// A relative name that stays inside the folder it is joined to: not empty, not absolute,
// no ".." segment anywhere (a remote could otherwise steer a key or a file outside the
// sync folder), not cleaning to ".", no NUL byte.
bool isSafeSyncName(std::string_view path);
// True when some "/"-separated segment of `path` is exactly "..".
bool HasDotDotSegment(std::string_view path);

std::string workspaceSyncObjectKey(std::string_view hash);
std::string workspaceSyncObjectRemoteName(const workspaceSyncObject& o);
std::string workspaceSyncManifestKey(std::string_view manifest_id);
// True for objects/sha256/<2 hex>/<64 hex> where the folder is the hash's first two
// digits: the one objectKey form a manifest may carry.
bool IsContentAddressedKey(std::string_view key);
std::string generateWorkspaceSyncManifestID(std::string_view workspace_id, std::string_view uploaded_at);
std::string generateWorkspaceSyncManifestID(std::string_view workspace_id, std::string_view uploaded_at,
                                            std::string_view device_id);
std::string workspaceSyncDeviceID();

// The parts of the sync settings that name a remote target (after normalisation).
struct SyncTarget {
  std::string Provider;
  std::string S3Endpoint, S3Region, S3Bucket, S3Prefix, S3AccessKeyID;
  std::string WebDAVURL, WebDAVUsername, WebDAVRemotePath;
};
std::string workspaceSyncVaultKey(const SyncTarget& t);
// The same for the target of normalised sync settings.
std::string workspaceSyncVaultKeyFromSettings(const filesys::SyncSettings& s);

std::string workspaceSyncContentType(std::string_view path);
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The current time in UTC, RFC 3339 with up to nine fractional digits and "Z".
std::string workspaceSyncTime();

bool isWorkspaceSyncHistoryPath(std::string_view path);
// Every history file under the data directory, relative with "/" separators, sorted.
std::vector<std::string> collectWorkspaceSyncHistoryPaths(const std::filesystem::path& data_dir);

}  // namespace tarnwick::sync
